// Where korvid-host's text goes: lines on standard output, the driver's texts
// and errors on standard error, and, on a terminal only, one progress line
// that is rewritten in place and wiped before any other text is written.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::host {

class console {
public:
    // progress: whether to draw the progress line (standard error is a terminal).
    console(std::FILE* out, std::FILE* err, bool progress);

    void line(std::string_view text);        // standard output
    void error_line(std::string_view text);  // standard error

    // Redraws the progress line, at most ten times a second and not in the
    // first quarter second of the run, so that a short run shows none;
    // nothing when progress is off.
    void progress(std::string_view text);
    // Whether progress() would draw now; lets a caller skip building the text.
    bool progress_due() const;
    // Wipes the progress line, if one is shown.
    void end_progress();
    bool progress_on() const { return progress_; }

    // The system's reason, once, if a line could not be written to standard
    // output or flushed there.
    std::optional<std::string> output_error();

private:
    void check_out();

    std::FILE* out_;
    std::FILE* err_;
    bool progress_;
    bool shown_ = false;
    int out_errno_ = 0;  // of the first failed write to out_
    bool out_reported_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_{};
};

// Whether standard error is a terminal.
bool stderr_is_terminal();

}  // namespace korvid::host
