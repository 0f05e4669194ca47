// The demo, the throughput run and the script runner.
#include "tools/host/workloads.h"

#include <fmt/format.h>

#include "tools/host/safe_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace korvid::host {
namespace {

// Drives a host_session with one of three loads and reports through the console. The demo and the
// throughput run write known bytes and hand the same bytes to the read for checking; the script
// runner takes commands from a stream one at a time. Requests complete while the session is polled
// or waited on, so each load alternates issuing with waiting. Silence longer than the deadline
// marks the session as cut short, except in a script's own wait, which just reports it.
std::string board_ms(std::uint64_t us) { return fmt::format("{}.{:03} ms", us / 1000, us % 1000); }

// ERR_REQUEST is spelled out because it means the request was not issued; other results are shown
// as plain decimals.
std::string slot_result(std::uint16_t result) {
    if (result == ERR_REQUEST) return "0xFFF2 (ERR_REQUEST: not issued)";
    return std::to_string(result);
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Called after each poll of the demo; progress_due decides whether this call prints, so the text
// is not built for the others.
void show_waiting(host_session& session, console& out, const char* what) {
    if (!out.progress_due()) return;
    out.progress(fmt::format("{}: {} outstanding, board time {}", what, session.outstanding(),
                             board_ms(session.now_us())));
}

// ---- Throughput --------------------------------------------------------------------------------

// A pattern that differs from request to request and channel to channel, so
// that data which went to the wrong place does not pass the check.
std::vector<std::uint8_t> throughput_data(int request, int channel, int size) {
    // The sum is cut to its low 8 bits. Request 2, channel 1, byte 3 gives 62 + 21 + 101 = 184;
    // request 9, channel 1, byte 0 gives 279 + 101 = 380, stored as 124.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    for (int j = 0; j < size; ++j)
        bytes[static_cast<std::size_t>(j)] =
            static_cast<std::uint8_t>(request * 31 + j * 7 + channel * 101);
    return bytes;
}

// One channel's place in the write and read cycle. next_is_read is true only after an accepted
// write, and written then holds the bytes its read must return.
struct lane {
    int channel = 0;
    bool next_is_read = false;
    std::vector<std::uint8_t> written;
};

// ---- Script ----------------------------------------------------------------------------------

bool needs_channel(script_op op) {
    // An operation not listed here counts as needing a channel, so a new one is held to the
    // registration check by default.
    switch (op) {
        case script_op::poll:
        case script_op::wait:
        case script_op::slot2:
        case script_op::slot5:
        case script_op::slot6: return false;
        default: return true;
    }
}

// The caller's request has already been made when this body runs, so a result of 0 means there is
// a pending tag to ask the session for.
std::string pending_text(host_session& session, int channel, request_kind kind,
                         std::uint16_t result) {
    if (result != 0) return slot_result(result);
    return fmt::format("0, pending as tag {}", session.pending_tag(channel, kind));
}

// Runs one command on an accepted channel (or none); the text of its result.
std::string run_command(host_session& session, const host_options& options,
                        const script_command& c) {
    int const ch = c.channel;
    const auto& a = c.args;
    switch (c.op) {
        case script_op::read:
            // The script gives no expected bytes, so nullopt stands where the demo passes the data
            // it wrote.
            return pending_text(session, ch, request_kind::read,
                                session.read(ch, a[0], c.first, c.second, std::nullopt));
        case script_op::write:
            return pending_text(
                session, ch, request_kind::write,
                session.write(ch, c.bytes, static_cast<std::int32_t>(c.bytes.size())));
        case script_op::r30: return slot_result(session.request_30(ch, a[0], a[1], a[2], a[3]));
        case script_op::r3d: return slot_result(session.request_3d(ch));
        case script_op::r3f: return slot_result(session.request_3f(ch, a[0], a[1]));
        case script_op::r36: return slot_result(session.request_36(ch, a[0]));
        case script_op::cancel: return slot_result(session.cancel(ch));
        case script_op::set_param: return slot_result(session.set_param(ch, a[0], a[1]));
        case script_op::poll: return std::to_string(session.poll());
        case script_op::wait: {
            // A wait without its own time uses the run's deadline. Running out is only a result to
            // show here: the session is not marked as cut short.
            bool const idle = session.wait_idle(c.wait_ms.value_or(options.deadline_ms));
            return idle ? "nothing outstanding"
                        : fmt::format("{} still outstanding", session.outstanding());
        }
        case script_op::slot2: return slot_result(session.slot2());
        case script_op::slot5: return slot_result(session.slot5());
        case script_op::slot6: return std::to_string(session.slot6());
    }
    return {};
}

// Shows the line, runs it and shows its result. False when it could not run.
bool run_line(host_session& session, console& out, const host_options& options,
              const script_command& c) {
    std::string const head = fmt::format("[{}] {}", c.line, shown_safely(c.text));
    // Checked before the call, so a declined channel never reaches the session. Operations without
    // a channel skip the check, as c.channel means nothing for them.
    if (needs_channel(c.op) && !session.accepted(c.channel)) {
        out.error_line(fmt::format("{}  ! channel {} was declined at registration; not called",
                                   head, c.channel));
        return false;
    }
    // The line goes out first: the completions a poll delivers follow it.
    out.line(head);
    out.line("    = " + run_command(session, options, c));
    // True means the command was called, not that it was accepted: a refusal is shown as the
    // result and still counts as run.
    return true;
}

// A wait for what is outstanding, bounded by --deadline; a wait that runs
// out cuts the run short.
bool deadline_wait(host_session& session, const host_options& options) {
    if (session.wait_idle(options.deadline_ms)) return true;
    session.mark_cut_short();
    return false;
}

}  // namespace

std::int32_t unit_of(std::int32_t first_unit, int channel) {
    // The sum is done unsigned because signed overflow is undefined. First unit 2147483647 with
    // channel 1 gives -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(first_unit) +
                                     static_cast<std::uint32_t>(channel));
}

// The demo builds this text once for the write and again for the check, so it must depend on
// nothing but its arguments.
std::string demo_text(int channel, std::int32_t unit) {
    return fmt::format("ch {} unit {}: KORVID loopback", channel, unit);
}

bool run_demo(host_session& session, console& out, const host_options& options) {
    std::vector<int> const channels = session.accepted_channels();
    if (channels.empty()) return false;
    // The hook refers to this call's parameters, so it is cleared before the function returns. The
    // return above comes before it is set.
    session.set_after_poll([&] { show_waiting(session, out, "demo"); });
    bool ok = true;
    out.line("demo: a write on each accepted channel");
    for (int ch : channels) {
        std::vector<std::uint8_t> const data =
            bytes_of(demo_text(ch, unit_of(options.first_unit, ch)));
        std::uint16_t const r = session.write(ch, data, static_cast<std::int32_t>(data.size()));
        if (r != 0) {
            out.error_line(fmt::format("write on channel {}: {}", ch, slot_result(r)));
            ok = false;
        }
    }
    // The wait stands left of the && so that it runs even after a refused write; the reads must
    // not start while accepted writes are still in flight.
    ok = deadline_wait(session, options) && ok;
    out.line("demo: a read on each, checked against the write");
    for (int ch : channels) {
        std::vector<std::uint8_t> data = bytes_of(demo_text(ch, unit_of(options.first_unit, ch)));
        // Taken before the call, since data is moved from in the same argument list and the order
        // of evaluating arguments is not fixed.
        auto const count = static_cast<std::int32_t>(data.size());
        std::uint16_t const r = session.read(ch, count, "korvid-host", "demo", std::move(data));
        if (r != 0) {
            out.error_line(fmt::format("read on channel {}: {}", ch, slot_result(r)));
            ok = false;
        }
    }
    ok = deadline_wait(session, options) && ok;
    session.set_after_poll(nullptr);
    return ok && session.stats().checks_failed == 0;
}

bool run_throughput(host_session& session, console& out, const host_options& options) {
    std::vector<lane> lanes;
    for (int ch : session.accepted_channels())
        if (static_cast<int>(lanes.size()) < options.channels) lanes.push_back({ch, false, {}});
    if (lanes.empty()) return false;
    out.line(fmt::format("throughput: {} requests of {} bytes over {} channel{}", options.requests,
                         options.size, lanes.size(), lanes.size() == 1 ? "" : "s"));
    // Turned back on after the loop. The loop is left only by break, so each way out passes that
    // line.
    session.set_show_completions(false);

    int issued = 0;
    // Widened to 64 bits before the multiplication. The window measures board time without a
    // completion, not the length of the whole run.
    std::uint64_t const window_us = static_cast<std::uint64_t>(options.deadline_ms) * 1000;
    std::uint64_t last_change = session.now_us();
    std::uint64_t last_done = 0;
    bool ok = true;
    auto const done = [&] { return session.stats().reads_done + session.stats().writes_done; };
    while (true) {
        for (lane& l : lanes) {
            // Keeps one request in flight per channel, so a read is issued only after the write
            // before it has completed.
            if (session.outstanding_on(l.channel) > 0) continue;
            // Every accepted write is owed its read; a new write starts only
            // in what is left after those (an odd count ends with a lone write).
            int owed = 0;
            // With 4 requests on two lanes, both writes and the first lane's read make 3 issued.
            // If the first lane is free again before the second has read, left is 1 and owed is 1,
            // so it starts no write and the last request goes to the second lane's read.
            for (const lane& other : lanes) owed += other.next_is_read ? 1 : 0;
            int const left = options.requests - issued;
            if (l.next_is_read ? left < 1 : left - owed < 1) continue;
            // Counted before the result is known, so refused requests use up the total too and the
            // loop still reaches its end. The number also seeds the write's pattern.
            ++issued;
            if (l.next_is_read) {
                session.read(l.channel, options.size, "", "", l.written);
                l.next_is_read = false;
            } else {
                l.written = throughput_data(issued, l.channel, options.size);
                // A refused write leaves this false, so the lane tries a fresh write next instead
                // of reading data that was not accepted.
                l.next_is_read = session.write(l.channel, l.written, options.size) == 0;
            }
        }
        if (issued >= options.requests && session.outstanding() == 0) break;
        session.poll();
        std::uint64_t const now = session.now_us();
        // A completed read or write restarts the window, so a slow run goes on as long as
        // something finishes within each window.
        if (done() != last_done) {
            last_done = done();
            last_change = now;
        } else if (now - last_change >= window_us) {
            session.mark_cut_short();
            ok = false;
            break;
        }
        if (out.progress_due())
            out.progress(fmt::format("throughput: {}/{} issued, {} completed, board time {}",
                                     issued, options.requests, done(), board_ms(now)));
    }
    out.end_progress();
    session.set_show_completions(true);
    // The results of single requests are not kept in the loop; refusals show up here through the
    // session's count.
    return ok && session.stats().checks_failed == 0 && session.stats().refused == 0;
}

script_outcome run_script(host_session& session, console& out, const host_options& options,
                          std::istream& in, const std::string& name, bool interactive) {
    if (interactive) out.line("reading commands from the terminal, one per line; end with Ctrl-D");
    script_outcome outcome;
    int line = 0;
    parsed_line parsed;
    // Cleared before each read so that an error reported after the loop is the read's own and not
    // one left by an earlier command.
    errno = 0;
    while (next_script_line(in, line, parsed)) {
        if (auto* e = std::get_if<script_error>(&parsed)) {
            out.error_line(fmt::format("korvid-host: {}:{}: {}", name, e->line, e->message));
            outcome.bad_line = true;
            // At a terminal a mistyped line is passed over, unless the error itself ends the
            // script.
            if (!interactive || e->ends_script) {
                out.error_line(
                    fmt::format("korvid-host: {}: the script stops at line {}", name, e->line));
                break;
            }
        } else if (auto* c = std::get_if<script_command>(&parsed)) {
            // run_line stands first so that it runs whatever came before; one failed line does not
            // stop the script but keeps ok false.
            outcome.ok = run_line(session, out, options, *c) && outcome.ok;
        }
        errno = 0;
    }
    // An ordinary end of input sets neither flag. Standard input is also asked through C stdio, as
    // a read error there can look like an end of file to std::cin. EIO stands in when errno says
    // nothing.
    if (in.bad() || (&in == &std::cin && std::ferror(stdin))) {
        out.error_line(fmt::format("korvid-host: can't read the script from {}: {}", name,
                                   std::strerror(errno != 0 ? errno : EIO)));
        outcome.ok = false;
    }
    return outcome;
}

}  // namespace korvid::host
