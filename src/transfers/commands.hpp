#pragma once
// The WebSocket commands that control single transfers: "pauseTransfer",
// "resumeTransfer" and "cancelTransfer", each with {"id"}. The server's
// dispatcher adapts the outcome to its reply.

#include <array>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "transfers/transfer_manager.hpp"

namespace ravik::transfers {

inline constexpr std::array<std::string_view, 3> kTransferCommands = {"pauseTransfer", "resumeTransfer",
                                                                      "cancelTransfer"};

struct CommandOutcome {
  bool ok = false;
  std::string error;
  ordered_json payload;  // {"id"} on success
};

CommandOutcome runTransferCommand(TransferManager& tm, std::string_view name, const json& payload);

}  // namespace ravik::transfers
