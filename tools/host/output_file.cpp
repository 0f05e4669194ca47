// Outputs that say why they failed.
#include "tools/host/output_file.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "tools/host/host_options.h"
#include "tools/host/safe_text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace korvid::host {

// Deflates what is written into a gzip stream (RFC 1952) on the file, a
// buffer at a time, so that any length takes the same memory. finish()
// writes the end of the stream; a failure of the file makes writes fail.
class gzip_buffer final : public std::streambuf {
public:
    explicit gzip_buffer(std::ostream& file) : file_(file) {
        // 15 + 16: a gzip header and trailer around the deflate stream.
        ok_ = deflateInit2(&z_, GZIP_LEVEL, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        setp(in_.data(), in_.data() + in_.size());
    }
    ~gzip_buffer() override {
        if (ok_) deflateEnd(&z_);
    }
    gzip_buffer(const gzip_buffer&) = delete;
    gzip_buffer& operator=(const gzip_buffer&) = delete;

    // The rest of the input and the stream's end; false when it can't be
    // written.
    bool finish() {
        if (finished_) return ok_;
        finished_ = true;
        return deflate_input(Z_FINISH) && file_.flush();
    }

protected:
    int_type overflow(int_type c) override {
        if (!deflate_input(Z_NO_FLUSH)) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    // A flush hands on what is deflated so far, not the input still held:
    // a sync flush at each one would cost the compression.
    int sync() override { return file_.flush() ? 0 : -1; }

private:
    // Level 6, zlib's default: a pcapng of a long run shrinks some twentyfold.
    static constexpr int GZIP_LEVEL = Z_DEFAULT_COMPRESSION;
    static constexpr std::size_t BUFFER = std::size_t{64} * 1024;

    // Deflates the input held and writes what comes out; empties the input.
    bool deflate_input(int flush) {
        if (!ok_ || finished_ != (flush == Z_FINISH)) return false;
        z_.next_in = reinterpret_cast<Bytef*>(pbase());
        z_.avail_in = static_cast<uInt>(pptr() - pbase());
        int result = Z_OK;
        do {
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            result = deflate(&z_, flush);
            if (result == Z_STREAM_ERROR) return ok_ = false;
            auto const n = static_cast<std::streamsize>(out_.size() - z_.avail_out);
            if (n > 0 && !file_.write(out_.data(), n)) return ok_ = false;
        } while (z_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        setp(in_.data(), in_.data() + in_.size());
        return true;
    }

    std::ostream& file_;
    z_stream z_{};
    bool ok_ = false;
    bool finished_ = false;
    std::array<char, BUFFER> in_{};
    std::array<char, BUFFER> out_{};
};

output_file::output_file(std::string name, const char* what, std::unique_ptr<std::ofstream> file,
                         bool gzip)
    : name_(std::move(name)), what_(what), file_(std::move(file)) {
    stream_ = file_ ? static_cast<std::ostream*>(file_.get()) : &std::cout;
    if (gzip && file_) {
        gzip_ = std::make_unique<gzip_buffer>(*file_);
        gzip_stream_ = std::make_unique<std::ostream>(gzip_.get());
        stream_ = gzip_stream_.get();
    }
}

output_file::~output_file() = default;

std::variant<std::unique_ptr<output_file>, std::string> output_file::open(const std::string& name,
                                                                          const char* what,
                                                                          gzip_by_name gzip) {
    if (name == STANDARD_STREAM) {
#ifdef _WIN32
        // The same bytes as a file: no line ends turned into CR LF.
        ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
        return std::unique_ptr<output_file>(new output_file(name, what, nullptr, false));
    }
    errno = 0;
    auto file = std::make_unique<std::ofstream>(name, std::ios::binary | std::ios::trunc);
    if (!*file) {
        int const reason = errno != 0 ? errno : EIO;
        return fmt::format("can't write the {} to '{}': {}", what, shown_safely(name),
                           std::strerror(reason));
    }
    bool const compressed = gzip == gzip_by_name::yes && name.size() > 3 &&
                            name.compare(name.size() - 3, 3, ".gz") == 0;
    return std::unique_ptr<output_file>(new output_file(name, what, std::move(file), compressed));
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
        if (gzip_ && !gzip_->finish()) stream_->setstate(std::ios::badbit);
        if (file_) file_->close();
        if (file_ && !*file_) stream_->setstate(std::ios::badbit);
    }
    return check();
}

}  // namespace korvid::host
