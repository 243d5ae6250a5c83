/*
 * Turns a request to pause, resume or cancel into the TransferManager call that its name selects,
 * and reports the outcome.
 */
#include "transfers/commands.hpp"

namespace ravik::transfers {

CommandOutcome runTransferCommand(TransferManager& tm, std::string_view name, const json& payload) {
  std::string err;
  std::string id;
  if (payload.is_object()) {
    id = getString(payload, "id", &err);
  } else if (!payload.is_null()) {
    err = decodeTypeError(payload, {}, "object");
  }
  if (!err.empty()) return {false, err, {}};
  bool done = name == "pauseTransfer"    ? tm.Pause(id)
              : name == "resumeTransfer" ? tm.Resume(id)
              : name == "cancelTransfer" ? tm.Cancel(id)
                                         : false;
  // An unknown command name ends here too, with the same error as an ID the manager refuses.
  if (!done) return {false, "传输任务不存在或已结束", {}};
  return {true, {}, ordered_json{{"id", id}}};
}

}  // namespace ravik::transfers
