// The replay: one cursor over the capture, shared by the machine (port
// accesses, tick reads, sleeps) and the host (calls and callbacks).
#include "capture/replay.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <memory>

#include "capture/reader.h"
#include "wire/protocol.h"
#include "wire/timeline_json.h"
#include "wire/trace_decoder.h"
#include "wire/trace_text.h"

namespace korvid::capture {
namespace {

constexpr int CHANNELS = 6;
// The argc from which device_init reads its three configuration words.
constexpr std::int64_t CONFIG_ARGC = 4;
// Elements kept behind and read ahead for the decoded context of a divergence.
constexpr std::size_t CONTEXT_BEHIND = 4096;
constexpr std::size_t CONTEXT_AHEAD = 512;
constexpr std::size_t CONTEXT_LINES_BEFORE = 8;
constexpr std::size_t CONTEXT_LINES_AFTER = 4;
// After a divergence every tick read moves the driver's clock on this far,
// so that each of its waits ends at its next reading.
constexpr std::uint32_t FREE_RUN_TICK_STEP_MS = 4000;
// Data bytes of a reply before its payload, plus the frame header.
constexpr std::size_t REPLY_PAYLOAD_OFFSET = wire::HEADER_SIZE + wire::REPLY_PAYLOAD_AT;

std::string ms_text(std::uint64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03llu ms", static_cast<unsigned long long>(us / 1000),
                  static_cast<unsigned long long>(us % 1000));
    return text;
}

std::string hex_port(std::uint16_t port) {
    char text[8];
    std::snprintf(text, sizeof text, "%X", port);
    return text;
}

class replayer final : public platform::machine {
public:
    replayer(capture_reader& reader, const driver_entry& driver)
        : reader_(reader), driver_(driver), base_(reader.info().port_base) {}

    void run();
    replay_outcome outcome() const;

    // ---- The machine --------------------------------------------------------
    std::uint8_t port_in(std::uint16_t port) override;
    void port_out(std::uint16_t port, std::uint8_t value) override;
    std::uint32_t tick_ms() override;
    void sleep_ms(std::uint32_t ms) override;

    // ---- The host's callbacks -------------------------------------------------
    std::int32_t on_register(std::int32_t unit, channel_record* record);
    void on_read_done(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes);
    void on_write_done(std::uint32_t user, std::int32_t zero, std::int32_t five_hundred);

private:
    const element* peek();
    element take();
    const element* machine_element(element_kind kind, std::uint16_t port);
    void diverge(const std::string& driver_did, const std::string& where = {});
    void note_data_run(bool data_read);

    void run_calls(bool inside_callback, call_id callback);
    void perform(const element& call);
    void perform_device_init(const element& call);
    void perform_slot(const element& call);
    void expect_return(call_id id, std::int64_t result);
    void boot_only();
    channel_record* record_of(std::int64_t channel);
    bool channel_known(const element& call);

    std::vector<std::string> context_lines(std::uint64_t at_us);

    capture_reader& reader_;
    const driver_entry& driver_;
    std::uint16_t base_;
    element next_;
    bool have_next_ = false;
    bool ended_ = false;     // the reader has nothing more
    bool finished_ = false;  // replay done: accesses no longer checked
    bool diverged_ = false;
    bool loaded_ = false;
    bool boot_only_ = false;
    std::uint64_t accesses_ = 0;
    std::uint64_t calls_ = 0;
    std::uint64_t not_replayed_ = 0;
    std::uint64_t last_time_us_ = 0;
    std::uint32_t free_tick_ = 0;
    std::deque<element> behind_;  // the capture's machine elements just replayed
    std::vector<std::string> report_;
    std::string current_call_;  // what the host was calling when it departed

    const driver_table* table_ = nullptr;
    std::array<channel_record*, CHANNELS> records_{};
    std::size_t data_run_ = 0;  // data-port reads in a row, so far
    std::size_t last_data_run_ = 0;
};

replayer* active = nullptr;

std::int32_t KORVID_CALL replay_register(std::int32_t unit, channel_record* record, void*) {
    return active->on_register(unit, record);
}
void KORVID_CALL replay_read_done(std::uint32_t user, std::uint16_t count,
                                  const std::uint8_t* bytes) {
    active->on_read_done(user, count, bytes);
}
void KORVID_CALL replay_write_done(std::uint32_t user, std::int32_t zero,
                                   std::int32_t five_hundred) {
    active->on_write_done(user, zero, five_hundred);
}

// ---- The cursor ------------------------------------------------------------------------------

const element* replayer::peek() {
    if (!have_next_ && !ended_) {
        have_next_ = reader_.next(next_);
        if (!have_next_) ended_ = true;
    }
    return have_next_ ? &next_ : nullptr;
}

element replayer::take() {
    peek();
    have_next_ = false;
    if (next_.is_machine()) {
        ++accesses_;
        behind_.push_back(next_);
        if (behind_.size() > CONTEXT_BEHIND) behind_.pop_front();
    }
    last_time_us_ = next_.time_us;
    return std::move(next_);
}

void replayer::diverge(const std::string& driver_did, const std::string& where) {
    if (diverged_) return;
    diverged_ = true;
    const element* e = peek();
    std::uint64_t const number = accesses_ + 1;
    std::uint64_t const at_us = e != nullptr ? e->time_us : last_time_us_;
    std::string head = "replay: the first divergence is at access " + std::to_string(number) +
                       ", at " + ms_text(at_us) + " of the capture";
    if (!current_call_.empty()) head += ", in " + current_call_;
    report_.push_back(head);
    std::string held;
    if (e != nullptr) {
        held = describe(*e, base_);
    } else if (!reader_.error().empty()) {
        held = "nothing more that can be read: " + reader_.error();
    } else {
        held = describe(element{}, base_);
    }
    report_.push_back("  the capture holds: " + held);
    report_.push_back("  the driver did:    " + driver_did);
    if (!where.empty()) report_.push_back("  " + where);
    std::vector<std::string> const around = context_lines(at_us);
    if (!around.empty()) {
        report_.push_back("  the exchange around it, as the capture has it:");
        for (const std::string& l : around) report_.push_back("    " + l);
    }
    free_tick_ = behind_.empty() ? reader_.info().start_tick : free_tick_;
    for (auto it = behind_.rbegin(); it != behind_.rend(); ++it)
        if (it->kind == element_kind::tick) {
            free_tick_ = it->value;
            break;
        }
}

// The capture's accesses just before the divergence and a little after it,
// decoded; the line where the driver departs is marked.
std::vector<std::string> replayer::context_lines(std::uint64_t at_us) {
    std::vector<wire::port_access> log;
    auto const add = [&](const element& e) {
        if (e.kind != element_kind::port_in && e.kind != element_kind::port_out) return;
        bool const write = e.kind == element_kind::port_out;
        auto const v = static_cast<std::uint8_t>(e.value);
        if (!log.empty() && !write && !log.back().write && log.back().port == e.port &&
            log.back().value == v && e.port == base_ + wire::PORT_FLAGS) {
            ++log.back().repeat;
            return;
        }
        log.push_back({e.time_us, e.port, write, v, 1});
    };
    for (const element& e : behind_) add(e);
    std::size_t ahead = 0;
    if (have_next_) add(next_);
    element e;
    while (ahead++ < CONTEXT_AHEAD && reader_.next(e)) add(e);
    wire::decoded_trace const trace = wire::decode(base_, log);
    std::vector<std::string> lines;
    std::size_t first_after = trace.events.size();
    for (std::size_t i = 0; i < trace.events.size(); ++i)
        if (trace.events[i].time_us >= at_us) {
            first_after = i;
            break;
        }
    std::size_t const from =
        first_after > CONTEXT_LINES_BEFORE ? first_after - CONTEXT_LINES_BEFORE : 0;
    std::size_t const to = std::min(trace.events.size(), first_after + CONTEXT_LINES_AFTER);
    for (std::size_t i = from; i < to; ++i) {
        if (i == first_after) lines.push_back(">> the driver departs here");
        lines.push_back(wire::trace_line(trace.events[i]));
    }
    if (first_after == trace.events.size()) lines.push_back(">> the driver departs here");
    return lines;
}

// ---- The machine ------------------------------------------------------------------------------

void replayer::note_data_run(bool data_read) {
    if (data_read) {
        ++data_run_;
    } else if (data_run_ > 0) {
        last_data_run_ = data_run_;
        data_run_ = 0;
    }
}

const element* replayer::machine_element(element_kind kind, std::uint16_t port) {
    if (diverged_ || finished_) return nullptr;
    const element* e = peek();
    if (e == nullptr || e->kind != kind || e->port != port) return nullptr;
    return e;
}

std::uint8_t replayer::port_in(std::uint16_t port) {
    note_data_run(port == base_ + wire::PORT_DATA);
    if (const element* e = machine_element(element_kind::port_in, port)) {
        auto const v = static_cast<std::uint8_t>(e->value);
        take();
        return v;
    }
    if (!finished_) diverge("in " + hex_port(port));
    return 0x00;
}

void replayer::port_out(std::uint16_t port, std::uint8_t value) {
    note_data_run(false);
    const element* e = machine_element(element_kind::port_out, port);
    if (e != nullptr && e->value == value) {
        take();
        return;
    }
    if (finished_) return;
    element did;
    did.kind = element_kind::port_out;
    did.port = port;
    did.value = value;
    diverge(describe(did, base_));
}

std::uint32_t replayer::tick_ms() {
    note_data_run(false);
    if (const element* e = machine_element(element_kind::tick, 0)) {
        std::uint32_t const v = e->value;
        free_tick_ = v;
        take();
        return v;
    }
    if (!finished_) diverge("tick read");
    free_tick_ += FREE_RUN_TICK_STEP_MS;
    return free_tick_;
}

void replayer::sleep_ms(std::uint32_t ms) {
    note_data_run(false);
    const element* e = machine_element(element_kind::sleep, 0);
    if (e != nullptr && e->value == ms) {
        take();
        return;
    }
    if (!finished_) diverge("sleep " + std::to_string(ms) + " ms");
}

// ---- The host ----------------------------------------------------------------------------------

channel_record* replayer::record_of(std::int64_t channel) {
    if (channel < 0 || channel >= CHANNELS) return nullptr;
    return records_[static_cast<std::size_t>(channel)];
}

void replayer::expect_return(call_id id, std::int64_t result) {
    if (diverged_) return;
    const element* e = peek();
    if (e != nullptr && e->kind == element_kind::ret && e->id == id) {
        if (e->result == result) {
            take();
            return;
        }
        diverge("returned " + std::to_string(result) + " from " + call_name(id));
        return;
    }
    diverge("returned " + std::to_string(result) + " from " + call_name(id) +
            ", making no further access");
}

std::int32_t replayer::on_register(std::int32_t unit, channel_record* record) {
    std::int32_t const ch = record != nullptr ? record->channel_index : -1;
    if (ch >= 0 && ch < CHANNELS) records_[static_cast<std::size_t>(ch)] = record;
    if (boot_only_ || diverged_) return 1;
    std::string const did =
        "register_unit(" + std::to_string(unit) + ", channel " + std::to_string(ch) + ")";
    const element* e = peek();
    if (e == nullptr || e->kind != element_kind::call || e->id != call_id::register_unit) {
        diverge(did);
        return 1;
    }
    payload_reader p(e->payload);
    std::int64_t want_unit = 0, want_ch = 0;
    if (!p.number(want_unit) || !p.number(want_ch) || want_unit != unit || want_ch != ch) {
        diverge(did);
        return 1;
    }
    take();
    run_calls(true, call_id::register_unit);
    if (diverged_) return 1;
    return static_cast<std::int32_t>(take().result);
}

void replayer::on_read_done(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes) {
    if (diverged_ || finished_) return;
    std::string const did =
        "read_done(user " + std::to_string(user) + ", count " + std::to_string(count) + ")";
    const element* e = peek();
    if (e == nullptr || e->kind != element_kind::call || e->id != call_id::read_done) {
        diverge(did);
        return;
    }
    payload_reader p(e->payload);
    std::int64_t ch = 0, want_user = 0, want_count = 0;
    std::vector<std::uint8_t> want;
    if (!p.number(ch) || !p.number(want_user) || !p.number(want_count) || !p.bytes(want) ||
        want_user != user || want_count != count) {
        diverge(did);
        return;
    }
    // Only the bytes the reply brought are compared: the rest of the poll's
    // buffer holds whatever was there before.
    std::size_t const brought =
        last_data_run_ > REPLY_PAYLOAD_OFFSET ? last_data_run_ - REPLY_PAYLOAD_OFFSET : 0;
    std::size_t const n = std::min({want.size(), brought, static_cast<std::size_t>(count)});
    if (n > 0 && (bytes == nullptr || !std::equal(want.begin(), want.begin() + n, bytes))) {
        diverge(did + " with other bytes than the capture's");
        return;
    }
    take();
    run_calls(true, call_id::read_done);
    if (!diverged_) take();
}

void replayer::on_write_done(std::uint32_t user, std::int32_t zero, std::int32_t five_hundred) {
    if (diverged_ || finished_) return;
    std::string const did = "write_done(user " + std::to_string(user) + ", " +
                            std::to_string(zero) + ", " + std::to_string(five_hundred) + ")";
    const element* e = peek();
    if (e == nullptr || e->kind != element_kind::call || e->id != call_id::write_done) {
        diverge(did);
        return;
    }
    payload_reader p(e->payload);
    std::int64_t ch = 0, want_user = 0, want_zero = 0, want_500 = 0;
    if (!p.number(ch) || !p.number(want_user) || !p.number(want_zero) || !p.number(want_500) ||
        want_user != user || want_zero != zero || want_500 != five_hundred) {
        diverge(did);
        return;
    }
    take();
    run_calls(true, call_id::write_done);
    if (!diverged_) take();
}

// Makes the capture's calls one after the other. Inside a callback it stops
// at the callback's return, which it leaves for the caller to take.
void replayer::run_calls(bool inside_callback, call_id callback) {
    while (!diverged_) {
        const element* e = peek();
        if (e == nullptr) {
            if (inside_callback) diverge("returned from " + std::string(call_name(callback)));
            return;
        }
        if (inside_callback && e->kind == element_kind::ret && e->id == callback) return;
        if (e->kind != element_kind::call || is_callback(e->id)) {
            if (!inside_callback && e->is_machine() && calls_ == 0) {
                boot_only();
                return;
            }
            // Outside every call the module makes one access: its unload's
            // reset. A host whose unload wasn't recorded as a call unloaded it.
            if (!inside_callback && loaded_ && e->kind == element_kind::port_out &&
                e->port == base_ + wire::PORT_CMD_STATUS && e->value == wire::CMD_RESET) {
                ++calls_;
                current_call_ = "the module's unload";
                driver_.unload();
                loaded_ = false;
                table_ = nullptr;
                continue;
            }
            diverge(inside_callback ? "nothing more inside " + std::string(call_name(callback))
                                    : "nothing: the host makes no call here");
            return;
        }
        perform(take());
    }
}

void replayer::perform(const element& call) {
    switch (call.id) {
        case call_id::module_load:
            if (!loaded_) driver_.load();
            loaded_ = true;
            return;
        case call_id::module_unload:
            ++calls_;
            current_call_ = call_name(call.id);
            if (loaded_) driver_.unload();
            loaded_ = false;
            table_ = nullptr;
            return;
        case call_id::device_init: perform_device_init(call); return;
        default: perform_slot(call); return;
    }
}

void replayer::perform_device_init(const element& call) {
    ++calls_;
    current_call_ = call_name(call.id);
    if (!loaded_) driver_.load();
    loaded_ = true;
    payload_reader p(call.payload);
    std::int64_t options = 0, argc = 0;
    std::vector<std::string> texts;
    std::vector<bool> present;
    bool ok = p.number(options) && p.number(argc) && argc >= 0 && argc < 1024;
    for (std::int64_t i = 0; ok && i < argc; ++i) {
        std::string s;
        bool here = false;
        if (!p.text(s, here)) break;  // argv shorter than argc: recorded as far as it went
        texts.push_back(std::move(s));
        present.push_back(here);
    }
    if (!ok) {
        diverge("nothing: the capture's device_init call can't be read");
        return;
    }
    // With argc of 4 or more the module reads argv[1] to argv[3] (korvid.h);
    // a capture that gives no text for one holds a call no host could have
    // made without the module failing, so it is not made.
    if (argc >= CONFIG_ARGC) {
        for (std::size_t i = 1; i < static_cast<std::size_t>(CONFIG_ARGC); ++i) {
            if (i >= texts.size() || !present[i]) {
                diverge("nothing: the capture's device_init gives no argv[" + std::to_string(i) +
                        "], which the module reads");
                return;
            }
        }
    }
    // A host that passed no argv left no texts; one that passed fewer
    // texts than argc is given null for the missing ones.
    std::vector<const char*> argv;
    for (std::size_t i = 0; i < texts.size(); ++i)
        argv.push_back(present[i] ? texts[i].c_str() : nullptr);
    argv.resize(static_cast<std::size_t>(argc) + 1, nullptr);
    const char* const* const args = texts.empty() && argc > 0 ? nullptr : argv.data();
    const driver_table* table = nullptr;
    std::uint16_t const r =
        driver_.device_init(nullptr, static_cast<std::int32_t>(argc), args, &table, replay_register,
                            static_cast<std::uint32_t>(options));
    if (table != nullptr) table_ = table;
    expect_return(call_id::device_init, r);
}

void replayer::perform_slot(const element& call) {
    ++calls_;
    current_call_ = call_name(call.id);
    auto const n = static_cast<int>(call.id);
    if (n >= TABLE_SLOTS || table_ == nullptr) {
        diverge(table_ == nullptr ? "nothing: no table was handed out to call"
                                  : "nothing: the capture holds a call this replay doesn't know");
        return;
    }
    if (!channel_known(call)) {
        diverge("nothing: the capture's call names a channel record the module never offered");
        return;
    }
    payload_reader p(call.payload);
    std::int64_t a[5] = {};
    auto const numbers = [&](int count) {
        for (int i = 0; i < count; ++i)
            if (!p.number(a[i])) return false;
        return true;
    };
    auto const i32 = [&](int i) { return static_cast<std::int32_t>(a[i]); };
    const driver_table& t = *table_;
    std::int64_t r = 0;
    bool ok = true;
    switch (n) {
        case 0: r = t.device_poll(nullptr); break;
        case 1:
            ok = numbers(5);
            if (ok) r = t.channel_request_30(record_of(a[0]), i32(1), i32(2), i32(3), i32(4));
            break;
        case 2: r = t.driver_slot_2(); break;
        case 3:
            ok = numbers(1);
            if (ok) r = t.channel_cancel(record_of(a[0]));
            break;
        case 4:
            ok = numbers(3);
            if (ok) r = t.channel_set_param(record_of(a[0]), i32(1), i32(2));
            break;
        case 5: r = t.driver_slot_5(); break;
        case 6: r = t.driver_slot_6(); break;
        case 7:
            ok = numbers(1);
            if (ok) r = t.channel_request_3d(record_of(a[0]));
            break;
        case 8: {
            std::string first, second;
            bool has_first = false, has_second = false;
            ok = numbers(3) && p.text(first, has_first) && p.text(second, has_second);
            if (ok)
                r = t.channel_read(record_of(a[0]), static_cast<std::uint32_t>(a[1]), i32(2),
                                   has_first ? first.c_str() : nullptr,
                                   has_second ? second.c_str() : nullptr, replay_read_done);
            break;
        }
        case 9:
            ok = numbers(3);
            if (ok) r = t.channel_request_3f(record_of(a[0]), i32(1), i32(2));
            break;
        case 10:
            ok = numbers(2);
            if (ok) r = t.channel_request_36(record_of(a[0]), i32(1));
            break;
        case 11: {
            // The module copies up to the count's low 16 bits of bytes from
            // the source: a capture that holds fewer can't be replayed.
            std::vector<std::uint8_t> bytes;
            ok = numbers(3) && p.bytes(bytes) &&
                 bytes.size() >= static_cast<std::size_t>(a[2] & 0xFFFF);
            if (ok)
                r = t.channel_write(record_of(a[0]), static_cast<std::uint32_t>(a[1]), i32(2),
                                    bytes.data(), replay_write_done);
            break;
        }
        default: ok = false;
    }
    if (!ok) {
        diverge("nothing: the capture's call can't be read");
        return;
    }
    expect_return(call.id, r);
}

// Slots 1, 3, 4 and 7 to 11 take a channel record; the capture names it by
// its index, which must be one the module offered in this replay.
bool replayer::channel_known(const element& call) {
    auto const n = static_cast<int>(call.id);
    bool const takes_record = n == 1 || n == 3 || n == 4 || (n >= 7 && n <= 11);
    if (!takes_record) return true;
    payload_reader p(call.payload);
    std::int64_t ch = -1;
    return p.number(ch) && record_of(ch) != nullptr;
}

// A capture without the host's calls: the boot is replayed with the port
// base from the header and a host that accepts every unit.
void replayer::boot_only() {
    boot_only_ = true;
    ++calls_;
    current_call_ = "device_init (the boot only)";
    std::string const port = hex_port(base_);
    const char* const argv[] = {"KORVID", "0", port.c_str(), "0", nullptr};
    const driver_table* table = nullptr;
    driver_.device_init(nullptr, 4, argv, &table, replay_register, 0);
}

void replayer::run() {
    active = this;
    driver_.load();
    loaded_ = true;
    // A capture begins with the load when the recorder was there before it;
    // the module is loaded for the replay either way.
    if (const element* e = peek();
        e != nullptr && e->kind == element_kind::call && e->id == call_id::module_load)
        take();
    run_calls(false, call_id::slot_0);
    finished_ = true;
    if (boot_only_ && !diverged_) {
        while (peek() != nullptr) {
            if (take().is_machine()) ++not_replayed_;
        }
        accesses_ -= not_replayed_;
    }
    if (loaded_) driver_.unload();
    loaded_ = false;
    active = nullptr;
}

replay_outcome replayer::outcome() const {
    replay_outcome o;
    o.opened = true;
    o.accesses = accesses_;
    o.calls = calls_;
    bool const clean_end = reader_.error().empty();
    o.identical = !diverged_ && clean_end;
    if (diverged_) {
        o.lines = report_;
        return o;
    }
    std::string verdict = "replayed " + std::to_string(accesses_) + " accesses, identical";
    if (boot_only_)
        verdict += " (the boot only: the capture holds no host calls; its " +
                   std::to_string(not_replayed_) + " accesses after the boot were not replayed)";
    o.lines.push_back(verdict);
    o.lines.push_back("  " + std::to_string(calls_) + " host calls made from the capture");
    if (!clean_end) {
        o.identical = false;
        o.lines.push_back("replay: identical as far as the capture goes, but " + reader_.error());
    }
    return o;
}

}  // namespace

replay_outcome replay_capture(const std::string& path, const driver_entry& driver,
                              const attach_fn& attach,
                              const std::function<void(const capture_info&)>& header) {
    std::string error;
    std::unique_ptr<capture_reader> reader = capture_reader::open(path, error);
    if (!reader) {
        replay_outcome o;
        o.lines.push_back("replay: " + error);
        return o;
    }
    if (header) header(reader->info());
    replayer r(*reader, driver);
    attach(&r);
    r.run();
    attach(nullptr);
    return r.outcome();
}

}  // namespace korvid::capture
