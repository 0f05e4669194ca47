// The host side of the replay: the calls the capture's host made, made
// again with the same arguments, and the module's calls back, each taken in
// its turn through the one way in (enter_callback).
#include <algorithm>

#include "capture/replay_report.h"
#include "capture/replay_state.h"
#include "wire/protocol.h"

namespace korvid::capture::replay_detail {
namespace {

// The argc from which device_init reads its three configuration words.
constexpr std::int64_t CONFIG_ARGC = 4;
// Data bytes of a reply before its payload, plus the frame header.
constexpr std::size_t REPLY_PAYLOAD_OFFSET = wire::HEADER_SIZE + wire::REPLY_PAYLOAD_AT;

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

}  // namespace

// A thread's calls change under the scheduler's lock: a divergence or a
// stall report reads every thread's calls from whichever thread found it.
// The thread itself reads its own without the lock.
void replayer::enter_call(lane& me, const char* call) {
    guard g(*this);
    me.calls.push_back(call);
}

void replayer::leave_call(lane& me) {
    guard g(*this);
    me.calls.pop_back();
}

channel_record* replayer::record_of(std::int64_t channel) {
    if (channel < 0 || channel >= CHANNELS) return nullptr;
    return records_[static_cast<std::size_t>(channel)].load();
}

// The return of the call id that this thread is in, in its turn. With the
// result the driver gave, that must be the capture's; a callback's return
// (no result given) takes the capture's. The capture's result, or nullopt
// at a divergence or when the replay runs free.
std::optional<std::int64_t> replayer::take_return(lane& me, call_id id,
                                                  std::optional<std::int64_t> result) {
    guard g(*this);
    element want;
    want.kind = element_kind::ret;
    want.id = id;
    if (!wait_mine(g, me, want, false)) return std::nullopt;
    std::string const returned =
        result ? "returned " + std::to_string(*result) + " from " + call_name(id)
               : "returned from " + std::string(call_name(id));
    if (head_.kind != element_kind::ret || head_.id != id) {
        diverge(g, me, result ? returned + ", making no further access" : returned);
        return std::nullopt;
    }
    if (result && head_.result != *result) {
        diverge(g, me, returned);
        return std::nullopt;
    }
    return take(g).result;
}

// A callback of the module's, in its turn: the capture's call of it must be
// next on this thread, with what the module passed (mismatch reads the
// capture's arguments and says what the driver did when they differ);
// then the calls the host made inside it, and its return. Every callback
// comes in here. The capture's result, or nullopt when the replay runs free.
std::optional<std::int64_t> replayer::enter_callback(
    lane& me, call_id id, const std::string& did,
    const std::function<std::string(payload_reader&)>& mismatch) {
    guard g(*this);
    element want;
    want.kind = element_kind::call;
    want.id = id;
    if (!wait_mine(g, me, want, false)) return std::nullopt;
    if (head_.kind != element_kind::call || head_.id != id) {
        diverge(g, me, did);
        return std::nullopt;
    }
    payload_reader p(head_.payload);
    if (std::string const differs = mismatch(p); !differs.empty()) {
        diverge(g, me, differs);
        return std::nullopt;
    }
    take(g);
    me.calls.push_back(call_name(id));
    g.unlock();
    run_calls(me, true, id);
    std::optional<std::int64_t> const result = take_return(me, id, std::nullopt);
    leave_call(me);
    return result;
}

std::int32_t replayer::on_register(std::int32_t unit, channel_record* record) {
    std::int32_t const ch = record != nullptr ? record->channel_index : -1;
    if (ch >= 0 && ch < CHANNELS) records_[static_cast<std::size_t>(ch)].store(record);
    lane* const me = this_lane;
    if (boot_only_ || me == nullptr) return 1;
    std::string const did =
        "register_unit(" + std::to_string(unit) + ", channel " + std::to_string(ch) + ")";
    auto const result = enter_callback(*me, call_id::register_unit, did, [&](payload_reader& p) {
        std::int64_t want_unit = 0, want_ch = 0;
        bool const same =
            p.number(want_unit) && p.number(want_ch) && want_unit == unit && want_ch == ch;
        return same ? std::string() : did;
    });
    return result ? static_cast<std::int32_t>(*result) : 1;
}

void replayer::on_read_done(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes) {
    lane* const me = this_lane;
    if (me == nullptr) return;
    std::string const did =
        "read_done(user " + std::to_string(user) + ", count " + std::to_string(count) + ")";
    enter_callback(*me, call_id::read_done, did, [&](payload_reader& p) {
        std::int64_t ch = 0, want_user = 0, want_count = 0;
        std::vector<std::uint8_t> want_bytes;
        if (!p.number(ch) || !p.number(want_user) || !p.number(want_count) ||
            !p.bytes(want_bytes) || want_user != user || want_count != count)
            return std::string(did);
        // Only the bytes the reply brought are compared: the rest of the
        // poll's buffer holds whatever was there before.
        std::size_t const brought =
            me->last_data_run > REPLY_PAYLOAD_OFFSET ? me->last_data_run - REPLY_PAYLOAD_OFFSET : 0;
        std::size_t const n =
            std::min({want_bytes.size(), brought, static_cast<std::size_t>(count)});
        if (n > 0 && (bytes == nullptr ||
                      !std::equal(want_bytes.begin(),
                                  want_bytes.begin() + static_cast<std::ptrdiff_t>(n), bytes)))
            return did + " with other bytes than the capture's";
        return std::string();
    });
}

void replayer::on_write_done(std::uint32_t user, std::int32_t zero, std::int32_t five_hundred) {
    lane* const me = this_lane;
    if (me == nullptr) return;
    std::string const did = "write_done(user " + std::to_string(user) + ", " +
                            std::to_string(zero) + ", " + std::to_string(five_hundred) + ")";
    enter_callback(*me, call_id::write_done, did, [&](payload_reader& p) {
        std::int64_t ch = 0, want_user = 0, want_zero = 0, want_500 = 0;
        bool const same = p.number(ch) && p.number(want_user) && p.number(want_zero) &&
                          p.number(want_500) && want_user == user && want_zero == zero &&
                          want_500 == five_hundred;
        return same ? std::string() : did;
    });
}

// Makes this thread's calls of the capture one after the other. Inside a
// callback it stops at the callback's return, which it leaves for the caller
// to take. True when the thread gave its replay thread up between calls
// (parked): its next call is made by another.
bool replayer::run_calls(lane& me, bool inside_callback, call_id callback) {
    for (;;) {
        guard g(*this);
        element want;
        want.kind = element_kind::call;
        if (!wait_mine(g, me, want, !inside_callback)) {
            if (!me.retire) return false;
            me.retire = false;
            me.parked = true;
            return true;
        }
        const element& e = head_;
        if (inside_callback && e.kind == element_kind::ret && e.id == callback) return false;
        if (e.kind == element_kind::call && e.begun) {
            skip_begun(g, me);
            continue;
        }
        if (e.kind == element_kind::call && !is_callback(e.id)) {
            element const call = take(g);
            g.unlock();
            perform(me, call);
            continue;
        }
        if (!inside_callback && (e.is_machine() || e.kind == element_kind::lock) &&
            calls_.load() == 0 && me.index == 0) {
            g.unlock();
            boot_only(me);
            return false;
        }
        // Outside every call the module makes one access: its unload's
        // reset. A host whose unload wasn't recorded as a call unloaded it.
        if (!inside_callback && loaded_.load() && e.kind == element_kind::port_out &&
            e.port == base_ + wire::PORT_CMD_STATUS && e.value == wire::CMD_RESET) {
            g.unlock();
            element unload;
            unload.kind = element_kind::call;
            unload.id = call_id::module_unload;
            perform(me, unload);
            continue;
        }
        diverge(g, me,
                inside_callback ? "nothing more inside " + std::string(call_name(callback))
                                : "nothing: the host makes no call here");
        return false;
    }
}

void replayer::perform(lane& me, const element& call) {
    switch (call.id) {
        case call_id::module_load:
            if (!loaded_.load()) driver_.load();
            loaded_.store(true);
            return;
        case call_id::module_unload:
            ++calls_;
            enter_call(me, call_name(call.id));
            if (loaded_.load()) driver_.unload();
            loaded_.store(false);
            table_.store(nullptr);
            leave_call(me);
            return;
        case call_id::device_init:
            enter_call(me, call_name(call.id));
            perform_device_init(me, call);
            leave_call(me);
            return;
        default:
            enter_call(me, call_name(call.id));
            perform_slot(me, call);
            leave_call(me);
            return;
    }
}

void replayer::perform_device_init(lane& me, const element& call) {
    ++calls_;
    if (!loaded_.load()) driver_.load();
    loaded_.store(true);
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
        guard g(*this);
        diverge(g, me, "nothing: the capture's device_init call can't be read");
        return;
    }
    // With argc of 4 or more the module reads argv[1] to argv[3] (korvid.h);
    // a capture that gives no text for one holds a call no host could have
    // made without the module failing, so it is not made.
    if (argc >= CONFIG_ARGC) {
        for (std::size_t i = 1; i < static_cast<std::size_t>(CONFIG_ARGC); ++i) {
            if (i >= texts.size() || !present[i]) {
                guard g(*this);
                diverge(g, me,
                        "nothing: the capture's device_init gives no argv[" + std::to_string(i) +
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
    if (table != nullptr) table_.store(table);
    take_return(me, call_id::device_init, r);
}

void replayer::perform_slot(lane& me, const element& call) {
    ++calls_;
    auto const n = static_cast<int>(call.id);
    const driver_table* const table = table_.load();
    if (n >= TABLE_SLOTS || table == nullptr) {
        guard g(*this);
        diverge(g, me,
                table == nullptr ? "nothing: no table was handed out to call"
                                 : "nothing: the capture holds a call this replay doesn't know");
        return;
    }
    if (!channel_known(call)) {
        guard g(*this);
        diverge(g, me,
                "nothing: the capture's call names a channel record the module never offered");
        return;
    }
    slot_arguments a;
    bool const ok = read_slot_call(call, reader_.version(), a);
    const driver_table& t = *table;
    std::int64_t r = 0;
    auto const record = [&] { return record_of(a.numbers[0]); };
    auto const i32 = [&](std::size_t i) { return static_cast<std::int32_t>(a.numbers[i]); };
    auto const user = [&] { return static_cast<std::uint32_t>(a.numbers[1]); };
    if (ok) {
        switch (n) {
            case slot_index("device_poll"): r = t.device_poll(nullptr); break;
            case slot_index("channel_request_30"):
                r = t.channel_request_30(record(), i32(1), i32(2), i32(3), i32(4));
                break;
            case slot_index("driver_slot_2"): r = t.driver_slot_2(); break;
            case slot_index("channel_cancel"): r = t.channel_cancel(record()); break;
            case slot_index("channel_set_param"):
                r = t.channel_set_param(record(), i32(1), i32(2));
                break;
            case slot_index("driver_slot_5"): r = t.driver_slot_5(); break;
            case slot_index("driver_slot_6"): r = t.driver_slot_6(); break;
            case slot_index("channel_request_3d"): r = t.channel_request_3d(record()); break;
            case slot_index("channel_read"):
                r = t.channel_read(record(), user(), i32(2), a.text(3), a.text(4),
                                   a.numbers[5] != 0 ? replay_read_done : nullptr);
                break;
            case slot_index("channel_request_3f"):
                r = t.channel_request_3f(record(), i32(1), i32(2));
                break;
            case slot_index("channel_request_36"):
                r = t.channel_request_36(record(), i32(1));
                break;
            case slot_index("channel_write"):
                r = t.channel_write(record(), user(), i32(2), a.source_bytes(3),
                                    a.numbers[4] != 0 ? replay_write_done : nullptr);
                break;
            default: break;
        }
    }
    if (!ok) {
        guard g(*this);
        diverge(g, me, "nothing: the capture's call can't be read");
        return;
    }
    take_return(me, call.id, r);
}

// A slot that takes a channel record (slots.h) names it in the capture by
// its index, which must be one the module offered in this replay.
// A null record is handed to the driver as null, as the host gave it.
bool replayer::channel_known(const element& call) {
    if (!takes_record(static_cast<int>(call.id))) return true;
    payload_reader p(call.payload);
    std::int64_t ch = -1;
    return p.number(ch) && (ch == NULL_RECORD_CHANNEL || record_of(ch) != nullptr);
}

// A call this thread was inside when the capture began: the replay can't
// make it (its arguments and what the driver did before are not in the
// capture), so the thread starts after its return. Everything of the
// thread's up to that return (its accesses, locks, callbacks and the calls
// nested in them) is handed out in its turn as the capture holds it, and
// checked against nothing.
void replayer::skip_begun(guard& g, lane& me) {
    element want;
    want.kind = element_kind::ret;
    std::size_t depth = 0;
    do {
        if (!wait_mine(g, me, want, false)) return;
        element const e = take(g);
        if (e.kind == element_kind::call) {
            if (e.begun)
                begun_.push_back(std::string(call_name(e.id)) + " on " + thread_name(me.index));
            ++depth;
        } else if (e.kind == element_kind::ret) {
            --depth;
        } else if (e.is_machine()) {
            ++begun_accesses_;
        }
    } while (depth > 0);
}

// A capture without the host's calls: the boot is replayed with the port
// base from the header and a host that accepts every unit.
void replayer::boot_only(lane& me) {
    {
        guard g(*this);
        boot_only_ = true;
    }
    ++calls_;
    enter_call(me, BOOT_ONLY_CALL);
    std::string const port = hex_port(base_);
    const char* const argv[] = {"KORVID", "0", port.c_str(), "0", nullptr};
    const driver_table* table = nullptr;
    driver_.device_init(nullptr, 4, argv, &table, replay_register, 0);
    leave_call(me);
}

}  // namespace korvid::capture::replay_detail
