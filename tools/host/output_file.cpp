// Outputs that say why they failed.
#include "tools/host/output_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "tools/host/host_options.h"
#include "tools/host/safe_text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace korvid::host {

output_file::output_file(std::string name, const char* what, std::unique_ptr<std::ofstream> file)
    : name_(std::move(name)), what_(what), file_(std::move(file)) {
    stream_ = file_ ? static_cast<std::ostream*>(file_.get()) : &std::cout;
}

std::variant<std::unique_ptr<output_file>, std::string> output_file::open(const std::string& name,
                                                                          const char* what) {
    if (name == STANDARD_STREAM) {
#ifdef _WIN32
        // The same bytes as a file: no line ends turned into CR LF.
        ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
        return std::unique_ptr<output_file>(new output_file(name, what, nullptr));
    }
    errno = 0;
    auto file = std::make_unique<std::ofstream>(name, std::ios::binary | std::ios::trunc);
    if (!*file) {
        int const reason = errno != 0 ? errno : EIO;
        return fmt::format("can't write the {} to '{}': {}", what, shown_safely(name),
                           std::strerror(reason));
    }
    return std::unique_ptr<output_file>(new output_file(name, what, std::move(file)));
}

void output_file::note_reason() { errno_ = errno != 0 ? errno : EIO; }

std::optional<std::string> output_file::check() {
    note_failure();
    if (errno_ == 0 || reported_) return std::nullopt;
    reported_ = true;
    std::string const where =
        file_ ? fmt::format("to '{}'", shown_safely(name_)) : std::string("to standard output");
    return fmt::format("can't write the {} {}: {}", what_, where, std::strerror(errno_));
}

std::optional<std::string> output_file::close() {
    if (errno_ == 0) {
        errno = 0;
        stream_->flush();
        if (file_) file_->close();
    }
    return check();
}

}  // namespace korvid::host
