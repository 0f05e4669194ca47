// korvid-host's capture flags.
#include "tools/host/capture_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "capture/decode.h"
#include "capture/reader.h"
#include "tools/host/output_file.h"
#include "tools/host/safe_text.h"
#include "wire/access_table.h"
#include "wire/pcapng_writer.h"
#include "wire/timeline_json.h"
#include "wire/trace_text.h"

namespace korvid::host {

using namespace korvid::capture;

namespace {

// Every text of a capture (its header's values, the names in it, the file
// names in its reader's errors) is the capture's maker's, not ours: each line
// goes out with its control bytes escaped, as a board's names are. What is
// ours is printable already, and so are the wire's escaped names.
void put_line(std::FILE* to, std::string_view line) {
    // The newline is added after the escaping, so it stays a real line end while a newline inside
    // the text does not.
    std::string const shown = shown_safely(line) + "\n";
    std::fwrite(shown.data(), 1, shown.size(), to);
}

// A command's report is its result: when standard output can't take it (a
// full disk, a closed pipe), the command fails as a live run does.
int with_output_written(std::FILE* out, std::FILE* err, int status) {
    // Cleared first so that a value left by an earlier call is not reported as the reason. The
    // stream's error flag also counts: a write that failed earlier leaves it set even when this
    // flush succeeds, and with errno still 0 the message then falls back to EIO.
    errno = 0;
    int const flushed = std::fflush(out);
    int const error = errno;
    if (flushed == 0 && std::ferror(out) == 0) return status;
    std::fprintf(err, "korvid-host: can't write to standard output: %s\n",
                 std::strerror(error != 0 ? error : EIO));
    // Only a success is turned into 1; a status of 1 or 2 from the command itself is kept.
    return status == 0 ? 1 : status;
}

}  // namespace

// Members are initialised in the order the class declares them, so writer_ and clock_ have to be
// declared before recorder_: it dereferences writer_, and it takes clock by move after clock_ has
// copied it.
live_capture::live_capture(std::unique_ptr<capture_writer> w, platform::machine& inner,
                           clock_fn clock)
    : writer_(std::move(w)), clock_(clock), recorder_(inner, *writer_, std::move(clock)) {}

std::unique_ptr<live_capture> live_capture::start(const std::string& path, std::uint16_t base,
                                                  const std::string& driver,
                                                  const std::string& host,
                                                  const capture::module_identity& module,
                                                  platform::machine& inner, clock_fn clock,
                                                  std::string& error, bool* opened) {
    capture_info info;
    info.port_base = base;
    info.driver = driver;
    info.host = host;
    // Read from inner itself, before a recorder exists, so this tick read is not part of the
    // capture.
    info.start_tick = inner.tick_ms();
    info.clock = "microseconds of board time";
    add_identity_keys(info, module);
    auto w = capture_writer::create(path, info, error, opened);
    if (!w) return nullptr;
    auto c = std::unique_ptr<live_capture>(new live_capture(std::move(w), inner, std::move(clock)));
    c->path_ = path;
    return c;
}

live_capture::~live_capture() { finish(); }

// The wrapped entry writes to the same writer as the port recorder, so calls and accesses land in
// one capture until finish() ends it.
capture::device_init_fn live_capture::wrap(capture::device_init_fn real) {
    return record_calls(real, *writer_, clock_);
}

// May be called more than once: later calls, the destructor's included, only report the writer's
// state. Call recording stops before the writer closes, so no call is written to a closed capture,
// and ok() is read after close() to include a failure in closing.
bool live_capture::finish() {
    if (finished_) return writer_->ok();
    finished_ = true;
    stop_recording_calls();
    writer_->close();
    return writer_->ok();
}

std::string live_capture::error() const {
    if (writer_->ok()) return {};
    std::string const reason = writer_->failure();
    return "can't write the capture to '" + path_ + "'" + (reason.empty() ? "" : ": " + reason);
}

std::string write_pcap_file(const std::string& path, std::uint16_t base,
                            std::span<const wire::port_access> accesses) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return "can't write the pcap to '" + path + "'";
    wire::write_pcapng(out, base, accesses);
    out.flush();
    // The stream buffers, so a full disk may show only at the flush; an empty string means
    // success.
    if (!out) return "can't write the pcap to '" + path + "'";
    return {};
}

// Returns 2 when an output or the capture can't be opened, 1 when the capture broke off or an
// output or the report couldn't be written, and 0 otherwise.
int decode_command(const std::string& capture, const std::string& trace,
                   const std::string& timeline, const std::string& pcap, std::FILE* out,
                   std::FILE* err) {
    auto const say = [&](const std::string& text) { put_line(err, "korvid-host: " + text); };
    // The capture's header is read first: nothing is created for a file that
    // is no capture. Then the outputs are opened, and everything is written
    // as the capture is read, in constant memory.
    {
        std::string error;
        if (!capture_reader::open(capture, error)) {
            say(error);
            return 2;
        }
    }
    struct output {
        const std::string& name;
        const char* what;
        std::unique_ptr<output_file> file;
    };
    // The order matters: the code below picks the trace, timeline and pcap by index 0, 1 and 2. A
    // null file means that output was not asked for.
    output outputs[] = {
        {trace, "trace", nullptr}, {timeline, "timeline", nullptr}, {pcap, "pcap", nullptr}};
    for (output& o : outputs) {
        if (o.name.empty()) continue;
        // The pcapng file, named FILE.gz, is written gzip-compressed.
        auto opened = output_file::open(o.name, o.what,
                                        &o == &outputs[2] ? gzip_by_name::yes : gzip_by_name::no);
        if (auto* e = std::get_if<std::string>(&opened)) {
            say(*e);
            return 2;
        }
        o.file = std::get<std::unique_ptr<output_file>>(std::move(opened));
    }
    // One decoder feeds the text and timeline writers through the fan, while the pcapng decoder
    // takes the raw accesses itself. They live out here because both callbacks use them and they
    // are finished after the streaming ends.
    wire::sink_fan fan;
    std::unique_ptr<wire::trace_text_writer> text;
    std::unique_ptr<wire::timeline_writer> json;
    std::unique_ptr<wire::trace_decoder> decoder;
    std::unique_ptr<wire::pcapng_decoder> packets;
    bool opened = false;
    decoded_capture const d = stream_capture(
        capture, opened,
        [&](const wire::port_access& a) {
            if (decoder) decoder->feed(a);
            if (packets) packets->feed(a);
        },
        [&](const capture_info& info) {
            if (outputs[0].file) {
                text = std::make_unique<wire::trace_text_writer>(
                    outputs[0].file->stream(), wire::thread_column::shown, clock_of(info));
                fan.add(*text);
            }
            if (outputs[1].file) {
                json = std::make_unique<wire::timeline_writer>(outputs[1].file->stream(),
                                                               clock_of(info));
                fan.add(*json);
            }
            if (text || json) decoder = std::make_unique<wire::trace_decoder>(info.port_base, fan);
            if (outputs[2].file)
                packets = std::make_unique<wire::pcapng_decoder>(outputs[2].file->stream(),
                                                                 info.port_base, clock_of(info));
        });
    // The check above opened the capture separately, so this second opening can still fail.
    if (!opened) {
        say(d.error);
        return 2;
    }
    // The decoder finishes before the timeline it feeds, and all of them before the files under
    // their streams are closed.
    if (decoder) decoder->finish();
    if (json) json->finish();
    if (packets) packets->finish();
    for (const std::string& line : decode_summary(capture, d)) put_line(out, line);
    bool ok = true;
    // One failed close doesn't stop the others; only files that closed without error are listed.
    for (output& o : outputs) {
        if (!o.file) continue;
        if (auto e = o.file->close()) {
            say(*e);
            ok = false;
            continue;
        }
        put_line(out, std::string("  ") + o.what + ": " + o.name);
    }
    if (!d.error.empty()) {
        say(d.error + "; decoded what came before");
        return with_output_written(out, err, 1);
    }
    return with_output_written(out, err, ok ? 0 : 1);
}

int replay_command(const std::string& capture, const driver_entry& driver, const attach_fn& attach,
                   const capture::module_identity& replaying, std::FILE* out, std::FILE* err,
                   const std::string& module_path) {
    replay_outcome const r = replay_capture(capture, driver, attach, [&](const capture_info& info) {
        std::string const compared = compare_with_capture(info, replaying);
        // Split here because put_line would escape the newlines. For "a\nb" (size 3), end is 1 and
        // then 3, giving "a" and "b", and at = 4 ends the loop. An empty text gives one blank
        // line.
        for (std::size_t at = 0; at <= compared.size();) {
            std::size_t const end = std::min(compared.find('\n', at), compared.size());
            put_line(out, std::string_view(compared).substr(at, end - at));
            at = end + 1;
        }
        if (!module_path.empty()) put_line(out, "  the module replayed: " + module_path);
        std::fflush(out);
    });
    if (!r.opened) {
        std::string line = r.lines.empty() ? std::string() : r.lines[0];
        // Drops the 8 characters of "replay: ", so that the line carries only the program's own
        // prefix.
        if (line.starts_with("replay: ")) line.erase(0, 8);
        put_line(err, "korvid-host: " + line);
        return 2;
    }
    for (const std::string& line : r.lines) put_line(out, line);
    return with_output_written(out, err, r.identical ? 0 : 1);
}

}  // namespace korvid::host
