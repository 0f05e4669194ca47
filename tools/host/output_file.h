// An output the run writes as it goes (the trace, the timeline, the pcapng
// file): a file, or standard output for "-"; an output that may be
// compressed is written gzip-compressed when its name ends in ".gz". Every
// failure to write or flush is kept with the system's reason, so that it can
// be said once.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

namespace korvid::host {

class gzip_buffer;

// Whether a name that ends in ".gz" makes the output gzip-compressed.
enum class gzip_by_name : bool { no, yes };

class output_file {
public:
    // Opens name for writing; the error text (with the reason) when it can't.
    // what names the output in messages: "trace", "timeline".
    static std::variant<std::unique_ptr<output_file>, std::string> open(
        const std::string& name, const char* what, gzip_by_name gzip = gzip_by_name::no);
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    std::ostream& stream() { return *stream_; }
    bool to_standard_output() const { return file_ == nullptr; }

    // Notes the system's reason while it is fresh, if the last write failed.
    void note_failure() {
        if (errno_ == 0 && !*stream_) note_reason();
    }
    // The error text the first time a write is seen to have failed; nullopt
    // while all is well and after the failure has been told.
    std::optional<std::string> check();
    // Flushes (and ends the compressed stream); then as check().
    std::optional<std::string> close();
    bool failed() const { return errno_ != 0; }

private:
    output_file(std::string name, const char* what, std::unique_ptr<std::ofstream> file, bool gzip);
    void note_reason();

    std::string name_;
    const char* what_;
    std::unique_ptr<std::ofstream> file_;
    std::unique_ptr<gzip_buffer> gzip_;  // between gzip_stream_ and the file
    std::unique_ptr<std::ostream> gzip_stream_;
    std::ostream* stream_;
    int errno_ = 0;
    bool reported_ = false;
};

}  // namespace korvid::host
