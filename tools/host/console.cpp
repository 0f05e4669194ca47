// The console: plain lines, and a progress line on terminals only.
#include "tools/host/console.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace korvid::host {
namespace {
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);
constexpr auto PROGRESS_DELAY = std::chrono::milliseconds(250);
// Goes back to the first column, then erases to the end of the line with the ANSI sequence ESC [
// K.
constexpr const char* WIPE = "\r\x1b[K";
}  // namespace

bool stderr_is_terminal() {
#ifdef _WIN32
    return ::_isatty(::_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

console::console(std::FILE* out, std::FILE* err, bool progress)
    : out_(out), err_(err), progress_(progress), start_(std::chrono::steady_clock::now()) {}

// At 200 ms into the run nothing is due; from 250 ms the first drawing is. While a line is shown
// the next waits 100 ms after the last, but once line() or error_line() has wiped it, a redraw is
// due at once.
bool console::progress_due() const {
    if (!progress_) return false;
    auto const now = std::chrono::steady_clock::now();
    if (now - start_ < PROGRESS_DELAY) return false;
    return !shown_ || now - last_ >= PROGRESS_INTERVAL;
}

void console::line(std::string_view text) {
    end_progress();
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    check_out();
}

// Keeps the first failure only, as later ones may be mere consequences. EIO stands in when the
// stream's error flag is set but errno is 0.
void console::check_out() {
    if (std::fflush(out_) == 0 && !std::ferror(out_)) return;
    if (out_errno_ == 0) out_errno_ = errno != 0 ? errno : EIO;
}

std::optional<std::string> console::output_error() {
    check_out();
    if (out_errno_ == 0 || out_reported_) return std::nullopt;
    out_reported_ = true;
    return std::string(std::strerror(out_errno_));
}

void console::error_line(std::string_view text) {
    end_progress();
    // Flushes standard output first, so that where both streams share a terminal the error appears
    // after the lines that preceded it.
    std::fflush(out_);
    std::fwrite(text.data(), 1, text.size(), err_);
    std::fputc('\n', err_);
    std::fflush(err_);
}

void console::progress(std::string_view text) {
    if (!progress_due()) return;
    last_ = std::chrono::steady_clock::now();
    std::fflush(out_);
    std::fputs(WIPE, err_);
    std::fwrite(text.data(), 1, text.size(), err_);
    std::fflush(err_);
    shown_ = true;
}

void console::end_progress() {
    if (!shown_) return;
    std::fputs(WIPE, err_);
    std::fflush(err_);
    shown_ = false;
}

}  // namespace korvid::host
