// The recording stand-ins for device_init, register_unit, the twelve slots and
// the completion callbacks.
#include "capture/host_calls.h"
#include "capture/slots.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::capture {
namespace {

constexpr int CHANNELS = KORVID_CHANNELS;
// A record is written as its channel index; a null one as NULL_RECORD, and a
// pointer to no record the module offered as UNKNOWN_RECORD.
constexpr std::int64_t NULL_RECORD = capture::NULL_RECORD_CHANNEL;
constexpr std::int64_t UNKNOWN_RECORD = -2;

struct recorder_state {
    std::atomic<capture_writer*> out{nullptr};
    clock_fn clock;
    device_init_fn real_init = nullptr;
    register_unit_fn host_register = nullptr;
    const driver_table** host_table_out = nullptr;
    const driver_table* const* real_table_out = nullptr;
    driver_table real{};
    std::array<channel_record*, CHANNELS> records{};
    // The host's callbacks per channel. A new one is put in before its
    // request goes to the module, since on another thread the poll may
    // complete the request before the call returns, and the one before is
    // put back when the request was refused.
    std::array<std::atomic<read_done_fn>, CHANNELS> read_done{};
    std::array<std::atomic<write_done_fn>, CHANNELS> write_done{};
    // The calls each thread is inside, outermost first, whether recorded or
    // not: a capture that starts while a thread is inside one begins with
    // that call marked as begun before it. A call and its record go in
    // under the one lock, so that each is either begun before the capture
    // or recorded in it, never both.
    std::mutex open_mutex;
    std::vector<std::pair<std::uint64_t, std::vector<call_id>>> open_calls;
};

// A function-local static is built on first use, once, even if several threads get here together.
recorder_state& state() {
    static recorder_state s;
    return s;
}

thread_local int call_depth = 0;
// The call whose arguments this thread is copying into its record, or -1: a
// fault meanwhile (a host's pointer that can't be read) is the recorder's.
thread_local int copying = -1;

// The calls the calling thread is inside; the state's open_mutex held.
std::vector<call_id>& open_calls_here(recorder_state& s) {
    std::uint64_t const os = this_thread_os_id();
    for (auto& [thread, calls] : s.open_calls)
        if (thread == os) return calls;
    return s.open_calls.emplace_back(os, std::vector<call_id>{}).second;
}

// The call written with the arguments fill puts into its payload. A call
// into the module goes on the thread's list of calls it is inside, under
// the same lock as its record.
template <class Fill>
void write_call(call_id id, Fill&& fill) {
    recorder_state& s = state();
    copying = static_cast<int>(id);
    payload_writer p;
    fill(p);
    if (id == call_id::module_load || id == call_id::module_unload) {
        if (capture_writer* const out = s.out.load()) out->call(s.clock(), id, p.data());
        copying = -1;
        return;
    }
    ++call_depth;
    std::lock_guard lock(s.open_mutex);
    open_calls_here(s).push_back(id);
    if (capture_writer* const out = s.out.load()) out->call(s.clock(), id, p.data());
    copying = -1;
}

void write_call(call_id id) {
    write_call(id, [](payload_writer&) {});
}

void write_ret(call_id id, std::int64_t result) {
    recorder_state& s = state();
    {
        std::lock_guard lock(s.open_mutex);
        std::vector<call_id>& calls = open_calls_here(s);
        if (!calls.empty()) calls.pop_back();
        if (calls.empty())
            std::erase_if(s.open_calls, [](const auto& t) { return t.second.empty(); });
        if (capture_writer* const out = s.out.load()) out->ret(s.clock(), id, result);
    }
    --call_depth;
}

std::int64_t channel_of(const channel_record* record) {
    if (record == nullptr) return NULL_RECORD;
    const auto& r = state().records;
    auto const it = std::find(r.begin(), r.end(), record);
    return it == r.end() ? UNKNOWN_RECORD : it - r.begin();
}

// The slot of the operation korvid.h names name, as the slots' description
// numbers it; a name of none does not compile.
consteval call_id slot_of(std::string_view name) {
    int const n = slot_index(name);
    if (n >= KORVID_TABLE_SLOTS) throw "no slot of that name";
    return static_cast<call_id>(n);
}

// ---- Completion stand-ins, one per channel ---------------------------------------------------
template <int CH>
void KORVID_CALL read_done_stand_in(std::uint32_t user, std::uint16_t count,
                                    const std::uint8_t* bytes) {
    std::size_t const kept = std::min<std::size_t>(count, READ_DONE_BYTES_MAX);
    write_call(call_id::read_done, [&](payload_writer& p) {
        p.number(CH).number(user).number(count).bytes(
            {bytes, bytes != nullptr ? kept : std::size_t{0}});
    });
    if (read_done_fn const f = state().read_done[CH]) f(user, count, bytes);
    write_ret(call_id::read_done, 0);
}

template <int CH>
void KORVID_CALL write_done_stand_in(std::uint32_t user, std::int32_t zero,
                                     std::int32_t five_hundred) {
    write_call(call_id::write_done, [&](payload_writer& p) {
        p.number(CH).number(user).number(zero).number(five_hundred);
    });
    if (write_done_fn const f = state().write_done[CH]) f(user, zero, five_hundred);
    write_ret(call_id::write_done, 0);
}

// Expands to one function per channel, so that the array index is the channel number.
template <int... CH>
constexpr std::array<read_done_fn, CHANNELS> read_stand_ins(std::integer_sequence<int, CH...>) {
    return {read_done_stand_in<CH>...};
}
template <int... CH>
constexpr std::array<write_done_fn, CHANNELS> write_stand_ins(std::integer_sequence<int, CH...>) {
    return {write_done_stand_in<CH>...};
}
constexpr auto READ_STAND_INS = read_stand_ins(std::make_integer_sequence<int, CHANNELS>{});
constexpr auto WRITE_STAND_INS = write_stand_ins(std::make_integer_sequence<int, CHANNELS>{});

// ---- The table's stand-ins ----------------------------------------------------------------------
std::int32_t KORVID_CALL poll_slot(void* unused) {
    write_call(slot_of("device_poll"));
    std::int32_t const r = state().real.device_poll(unused);
    write_ret(slot_of("device_poll"), r);
    return r;
}

std::uint16_t KORVID_CALL request_30_slot(channel_record* rec, std::int32_t a2, std::int32_t a3,
                                          std::int32_t a4, std::int32_t a5) {
    write_call(slot_of("channel_request_30"), [&](payload_writer& p) {
        p.number(channel_of(rec)).number(a2).number(a3).number(a4).number(a5);
    });
    std::uint16_t const r = state().real.channel_request_30(rec, a2, a3, a4, a5);
    write_ret(slot_of("channel_request_30"), r);
    return r;
}

std::uint16_t KORVID_CALL slot_2(void) {
    write_call(slot_of("driver_slot_2"));
    std::uint16_t const r = state().real.driver_slot_2();
    write_ret(slot_of("driver_slot_2"), r);
    return r;
}

std::uint16_t KORVID_CALL cancel_slot(channel_record* rec) {
    write_call(slot_of("channel_cancel"), [&](payload_writer& p) { p.number(channel_of(rec)); });
    std::uint16_t const r = state().real.channel_cancel(rec);
    write_ret(slot_of("channel_cancel"), r);
    return r;
}

std::uint16_t KORVID_CALL set_param_slot(channel_record* rec, std::int32_t value,
                                         std::int32_t selector) {
    write_call(slot_of("channel_set_param"), [&](payload_writer& p) {
        p.number(channel_of(rec)).number(value).number(selector);
    });
    std::uint16_t const r = state().real.channel_set_param(rec, value, selector);
    write_ret(slot_of("channel_set_param"), r);
    return r;
}

std::uint16_t KORVID_CALL slot_5(void) {
    write_call(slot_of("driver_slot_5"));
    std::uint16_t const r = state().real.driver_slot_5();
    write_ret(slot_of("driver_slot_5"), r);
    return r;
}

std::int32_t KORVID_CALL slot_6(void) {
    write_call(slot_of("driver_slot_6"));
    std::int32_t const r = state().real.driver_slot_6();
    write_ret(slot_of("driver_slot_6"), r);
    return r;
}

std::uint16_t KORVID_CALL request_3d_slot(channel_record* rec) {
    write_call(slot_of("channel_request_3d"),
               [&](payload_writer& p) { p.number(channel_of(rec)); });
    std::uint16_t const r = state().real.channel_request_3d(rec);
    write_ret(slot_of("channel_request_3d"), r);
    return r;
}

std::uint16_t KORVID_CALL read_slot(channel_record* rec, std::uint32_t user, std::int32_t count,
                                    const char* first, const char* second, read_done_fn done) {
    std::int64_t const ch = channel_of(rec);
    write_call(slot_of("channel_read"), [&](payload_writer& p) {
        p.number(ch).number(user).number(count).text(first).text(second).number(
            done != nullptr ? 1 : 0);
    });
    // A record the recorder doesn't know gets the host's callback itself.
    read_done_fn const passed =
        ch >= 0 && done != nullptr ? READ_STAND_INS[static_cast<std::size_t>(ch)] : done;
    read_done_fn const before =
        ch >= 0 ? state().read_done[static_cast<std::size_t>(ch)].exchange(done) : nullptr;
    std::uint16_t const r = state().real.channel_read(rec, user, count, first, second, passed);
    if (r != 0 && ch >= 0) state().read_done[static_cast<std::size_t>(ch)].store(before);
    write_ret(slot_of("channel_read"), r);
    return r;
}

std::uint16_t KORVID_CALL request_3f_slot(channel_record* rec, std::int32_t a2, std::int32_t a3) {
    write_call(slot_of("channel_request_3f"),
               [&](payload_writer& p) { p.number(channel_of(rec)).number(a2).number(a3); });
    std::uint16_t const r = state().real.channel_request_3f(rec, a2, a3);
    write_ret(slot_of("channel_request_3f"), r);
    return r;
}

std::uint16_t KORVID_CALL request_36_slot(channel_record* rec, std::int32_t a2) {
    write_call(slot_of("channel_request_36"),
               [&](payload_writer& p) { p.number(channel_of(rec)).number(a2); });
    std::uint16_t const r = state().real.channel_request_36(rec, a2);
    write_ret(slot_of("channel_request_36"), r);
    return r;
}

std::uint16_t KORVID_CALL write_slot(channel_record* rec, std::uint32_t user, std::int32_t count,
                                     const void* source, write_done_fn done) {
    std::int64_t const ch = channel_of(rec);
    // Exactly what the driver reads of the source; a null source is kept
    // as null (the driver refuses it when there are bytes to send).
    write_call(slot_of("channel_write"), [&](payload_writer& p) {
        p.number(ch)
            .number(user)
            .number(count)
            .optional_bytes(static_cast<const std::uint8_t*>(source), write_bytes_of(count))
            .number(done != nullptr ? 1 : 0);
    });
    write_done_fn const passed =
        ch >= 0 && done != nullptr ? WRITE_STAND_INS[static_cast<std::size_t>(ch)] : done;
    write_done_fn const before =
        ch >= 0 ? state().write_done[static_cast<std::size_t>(ch)].exchange(done) : nullptr;
    std::uint16_t const r = state().real.channel_write(rec, user, count, source, passed);
    if (r != 0 && ch >= 0) state().write_done[static_cast<std::size_t>(ch)].store(before);
    write_ret(slot_of("channel_write"), r);
    return r;
}

// The entries are matched to driver_table's members by position, so their order must follow that
// type's.
constexpr driver_table RECORDING_TABLE = {
    poll_slot, request_30_slot, slot_2,    cancel_slot,     set_param_slot,  slot_5,
    slot_6,    request_3d_slot, read_slot, request_3f_slot, request_36_slot, write_slot,
};

// ---- device_init and register_unit
// ---------------------------------------------------------------- The module stores its table
// before it offers the units, so the host's out-parameter is set from the module's as soon as it is
// there.
void hand_over_table() {
    // Runs from register_stand_in as well as after the real device_init, so the host can use the
    // table from inside its register_unit. It does nothing until the module has stored a table.
    recorder_state& s = state();
    if (s.real_table_out == nullptr || *s.real_table_out == nullptr) return;
    s.real = **s.real_table_out;
    if (s.host_table_out != nullptr) *s.host_table_out = &RECORDING_TABLE;
}

std::int32_t KORVID_CALL register_stand_in(std::int32_t unit, channel_record* record,
                                           void* context) {
    recorder_state& s = state();
    hand_over_table();
    std::int64_t const ch = record != nullptr ? record->channel_index : NULL_RECORD;
    if (ch >= 0 && ch < CHANNELS) s.records[static_cast<std::size_t>(ch)] = record;
    write_call(call_id::register_unit, [&](payload_writer& p) { p.number(unit).number(ch); });
    std::int32_t const r = s.host_register != nullptr ? s.host_register(unit, record, context) : 0;
    write_ret(call_id::register_unit, r);
    return r;
}

std::uint16_t KORVID_CALL device_init_stand_in(void* context, std::int32_t argc,
                                               const char* const* argv,
                                               const driver_table** table_out,
                                               register_unit_fn register_unit,
                                               std::uint32_t options) {
    recorder_state& s = state();
    // record_calls was handed no device_init: there is nothing to call, and
    // device_init's own answer for "no board" is 0.
    if (s.real_init == nullptr) return 0;
    write_call(call_id::device_init, [&](payload_writer& p) {
        p.number(options).number(argc);
        for (std::int32_t i = 0; argv != nullptr && i < argc; ++i) p.text(argv[i]);
    });
    const driver_table* module_table = nullptr;
    s.host_register = register_unit;
    s.host_table_out = table_out;
    s.real_table_out = &module_table;
    std::uint16_t const r =
        s.real_init(context, argc, argv, &module_table,
                    register_unit != nullptr ? register_stand_in : nullptr, options);
    hand_over_table();
    s.real_table_out = nullptr;
    write_ret(call_id::device_init, r);
    return r;
}

}  // namespace

device_init_fn record_calls(device_init_fn real, capture_writer& out, clock_fn clock) {
    recorder_state& s = state();
    s.out.store(nullptr);
    s.clock = std::move(clock);
    s.real_init = real;
    s.records = {};
    for (auto& f : s.read_done) f.store(nullptr);
    for (auto& f : s.write_done) f.store(nullptr);
    // A thread inside a call through the stand-ins (of a capture before
    // this one) returns into this capture: its calls come first, as begun.
    std::lock_guard lock(s.open_mutex);
    for (const auto& [thread, calls] : s.open_calls)
        for (call_id const id : calls) out.call_begun(s.clock(), id, thread);
    s.out.store(&out);
    return device_init_stand_in;
}

void record_module_load() { write_call(call_id::module_load); }
void record_module_unload() { write_call(call_id::module_unload); }

void stop_recording_calls() { state().out.store(nullptr); }

// Speaks for the calling thread only, and is also true inside a callback to the host or when no
// writer is set.
bool in_recorded_call() { return call_depth > 0; }

std::optional<call_id> call_being_copied() {
    if (copying < 0) return std::nullopt;
    return static_cast<call_id>(copying);
}

}  // namespace korvid::capture
