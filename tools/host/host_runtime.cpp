// The host's side of the three services.
#include "tools/host/host_runtime.h"

namespace korvid::host {

void host_runtime::set_firmware_folder(const std::string& folder) {
    prefix_ = folder;
    // "fw" becomes "fw/", while "fw/" and "fw\" stay as they are.
    if (prefix_.empty() || (prefix_.back() != '/' && prefix_.back() != '\\')) prefix_ += '/';
}

// The message counts even without a console; a null source shows as "?", a null text as nothing.
void host_runtime::message(const char* source, const char* text) {
    ++messages_;
    std::string line = source != nullptr ? source : "?";
    line += ": ";
    line += text != nullptr ? text : "";
    if (console_ != nullptr) console_->error_line(line);
}

}  // namespace korvid::host
