#pragma once
// Native pickers for the browser's requests: a folder picker and a
// multi-file picker on the user's desktop. A picker blocks only its caller
// (run it on the request's or command's own thread); several can be open at
// once. Cancelling the context closes the dialog.

#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace ravik::platform {

// The one error returned when the user closes a picker without a choice:
// "用户已取消".
const Error& pickerCancelled();
// True when e is, or wraps, the picker's cancellation.
bool isPickerCancelled(const Error& e);

// The chosen folder. An empty title means "选择要同步的本地目录".
Result<std::string> pickDirectory(const Context& ctx, const std::string& title);

// Full paths of the chosen files, in the dialog's order. An empty title means
// "选择要上传的文件".
Result<std::vector<std::string>> pickFiles(const Context& ctx, const std::string& title);

// The separator the file picker is asked to put between paths, and the
// parser of its output (exposed for tests). See picker.cpp for the choice.
inline constexpr const char* kPickerSeparator = "//";
std::vector<std::string> parsePickedFiles(const std::string& output);

}  // namespace ravik::platform
