// Port access, the link lock with its priority raise, the wait for attention,
// and the send and receive handshakes.
#include "link/board_link.h"

#include "host/host_services.h"
#include "platform/platform.h"

namespace korvid {

std::uint16_t port_base = 0;
std::atomic<bool> attention_pending{false};

namespace {

// What the board still owes from an exchange whose last window closed first.
std::atomic<late_close> owed_close{late_close::none};

platform::lock link_lock;
platform::handle link_process = nullptr;
platform::handle link_thread = nullptr;
// Single copies, written only by the holder of the link.
std::uint32_t saved_priority_class = 0;
std::int32_t saved_thread_priority = 0;

constexpr std::size_t TEXT_SIZE = 256;

// Texts of an exchange made while its thread also holds the link's mutual
// exclusion alone (link_lock_enter) wait until that hold ends, so that no
// text reaches the host while the lock is held. One exchange reports at most
// two texts; only the holder touches these.
constexpr int DEFERRED_TEXTS_MAX = 2;
int plain_holds = 0;
char deferred_texts[DEFERRED_TEXTS_MAX][TEXT_SIZE];
int deferred_count = 0;

// Reports a text of an exchange after link_release: at once, or when the
// thread's plain hold of the lock ends. nested is whether that hold existed
// when the exchange began (read under the lock).
void report_exchange_text(bool nested, const char* text) {
    if (!nested) {
        report(text);
        return;
    }
    if (deferred_count < DEFERRED_TEXTS_MAX)
        platform::format_text(deferred_texts[deferred_count++], TEXT_SIZE, "%s", text);
}

std::uint16_t port(port_offset offset) { return static_cast<std::uint16_t>(port_base + offset); }

void write_header(const msg_header& h) {
    std::uint16_t const data_port = port(PORT_DATA);
    port_write(data_port, h.mnum);
    port_write(data_port, h.cs);
    port_write(data_port, static_cast<std::uint8_t>(h.magic & 0xFF));
    port_write(data_port, static_cast<std::uint8_t>(h.magic >> 8));
    port_write(data_port, static_cast<std::uint8_t>(h.len >> 8));
    port_write(data_port, static_cast<std::uint8_t>(h.len & 0xFF));
}

void read_header(msg_header& h) {
    std::uint16_t const data_port = port(PORT_DATA);
    h.mnum = port_read(data_port);
    h.cs = port_read(data_port);
    std::uint8_t const magic_low = port_read(data_port);
    std::uint8_t const magic_high = port_read(data_port);
    h.magic = static_cast<std::uint16_t>(magic_low | (magic_high << 8));
    std::uint8_t const len_high = port_read(data_port);
    std::uint8_t const len_low = port_read(data_port);
    h.len = static_cast<std::uint16_t>((len_high << 8) | len_low);
}

// One send attempt: CMD_MSG_WRITTEN, then status windows until a status other
// than ST_MSG_READY arrives. Returns true with that status, false when the
// attempt failed (no attention, or too many fresh windows).
bool send_attempt(std::uint8_t& send_status) {
    write_command(CMD_MSG_WRITTEN);
    for (int window = 0; window < SEND_MAX_FRESH_WINDOWS; ++window) {
        if (wait_attention(SEND_STATUS_WINDOW_MS, wait_kind::attention_only) ==
            wait_result::timed_out)
            return false;
        std::uint8_t const value = read_status();
        if (value != ST_MSG_READY) {
            send_status = value;
            return true;
        }
    }
    return false;
}

// What the look after the third attempt's CMD_END found.
enum class late_answer : std::uint8_t { none, closed, status };

// After the third attempt's CMD_END: a board whose status came just as the
// window closed shows it still, or has already taken the CMD_END as the end
// of the exchange and acknowledged it (ST_END). The status goes on to the
// acknowledgement window as a timely one does. A message of the board's own
// announced instead is left pending, as after an acknowledgement.
late_answer look_for_late_answer(std::uint8_t& send_status) {
    if (wait_attention(SEND_CLOSE_LOOK_MS, wait_kind::attention_only) == wait_result::timed_out)
        return late_answer::none;
    std::uint8_t const value = read_status();
    if (value == ST_END) return late_answer::closed;
    if (value == ST_MSG_READY) {
        attention_pending.store(true);
        return late_answer::none;
    }
    send_status = value;
    return late_answer::status;
}

// A send's first look: a close the board shows by now for an earlier
// exchange is taken before the new frame goes out, as that exchange's
// handshake would have taken it. The look is made only when a close is
// owed, so a board that always answers in time sees the same accesses.
void settle_before_send() {
    if (owed_close.load() == late_close::none) return;
    if (attention_raised()) take_late_close(read_status());
    owed_close.store(late_close::none);
}

}  // namespace

bool take_late_close(std::uint8_t status) {
    late_close const owed = owed_close.exchange(late_close::none);
    if (owed == late_close::none || status != ST_END) return false;
    if (owed == late_close::end) write_command(CMD_END);
    return true;
}

void forget_late_close() { owed_close.store(late_close::none); }

std::uint8_t port_read(std::uint16_t p) {
    host_entry_hook();
    return static_cast<std::uint8_t>(platform::port_in(p) & 0xFF);
}

void port_write(std::uint16_t p, std::uint8_t value) { platform::port_out(p, value); }

void write_command(command c) { port_write(port(PORT_CMD_STATUS), c); }

std::uint8_t read_status() { return port_read(port(PORT_CMD_STATUS)); }

bool attention_raised() { return (port_read(port(PORT_FLAGS)) & ATTN) != 0; }

void discard_data(int count) {
    std::uint16_t const data_port = port(PORT_DATA);
    for (int i = 0; i < count; ++i) port_read(data_port);
}

bool board_configured() { return port_base != 0; }

void link_set_handles() {
    // Under the lock: another thread's exchange reads them as it raises.
    platform::lock_enter(link_lock);
    link_process = platform::current_process();
    link_thread = platform::current_thread();
    platform::lock_leave(link_lock);
}

void link_acquire() {
    host_entry_hook();
    platform::lock_enter(link_lock);
    saved_priority_class = platform::get_priority_class(link_process);
    saved_thread_priority = platform::get_thread_priority(link_thread);
    platform::set_priority_class(link_process, platform::HIGH_PRIORITY_CLASS);
    platform::set_thread_priority(link_thread, platform::THREAD_PRIORITY_ABOVE_NORMAL);
}

void link_release() {
    host_entry_hook();
    platform::set_priority_class(link_process, saved_priority_class);
    platform::set_thread_priority(link_thread, saved_thread_priority);
    platform::lock_leave(link_lock);
}

void link_lock_enter() {
    platform::lock_enter(link_lock);
    ++plain_holds;
}

void link_lock_leave() {
    if (--plain_holds > 0 || deferred_count == 0) {
        platform::lock_leave(link_lock);
        return;
    }
    char texts[DEFERRED_TEXTS_MAX][TEXT_SIZE];
    int const count = deferred_count;
    for (int i = 0; i < count; ++i)
        platform::format_text(texts[i], TEXT_SIZE, "%s", deferred_texts[i]);
    deferred_count = 0;
    platform::lock_leave(link_lock);
    for (int i = 0; i < count; ++i) report(texts[i]);
}

wait_result wait_attention(std::uint32_t window_ms, wait_kind kind) {
    bool const pending_counts = kind == wait_kind::attention_or_pending;
    std::uint32_t const start = platform::tick_ms();
    for (;;) {
        // Unsigned difference: a wrap of the tick neither shortens nor stretches the window.
        if (static_cast<std::uint32_t>(platform::tick_ms() - start) >= window_ms)
            return wait_result::timed_out;
        if (pending_counts && attention_pending.load()) return wait_result::pending_flag;
        if (attention_raised()) return wait_result::attention;
    }
}

std::uint8_t frame_checksum(const std::uint8_t* data, std::uint16_t len) {
    std::uint8_t sum = 0;
    for (std::uint16_t i = 0; i < len; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
    return sum == 0xFF ? 0x00 : sum;
}

send_result msg_send(msg_header& header, const std::uint8_t* data) {
    host_entry_hook();
    link_acquire();
    bool const nested = plain_holds > 0;
    settle_before_send();
    attention_pending.store(false);

    header.magic = MSG_MAGIC;
    header.cs = frame_checksum(data, header.len);
    write_header(header);
    std::uint16_t const data_port = port(PORT_DATA);
    const std::uint8_t* const data_end = data + header.len;
    for (const std::uint8_t* byte = data; byte != data_end; ++byte) port_write(data_port, *byte);

    std::uint8_t send_status = 0;
    int attempt = 1;
    bool have_status = send_attempt(send_status);
    while (!have_status && attempt < SEND_ATTEMPTS) {
        write_command(CMD_END);
        platform::sleep_ms(SEND_RETRY_PAUSE_MS);
        ++attempt;
        have_status = send_attempt(send_status);
    }
    if (have_status && attempt > 1 && send_status == ST_END) {
        // The previous attempt's status came just as its window closed, and
        // the board took that attempt's CMD_END as the end of the exchange
        // it had accepted: this ST_END is the acknowledgement. The exchange
        // is over and the board has the message; nothing more is written.
        link_release();
        return send_result::accepted;
    }
    write_command(CMD_END);

    if (!have_status) {
        late_answer const late = look_for_late_answer(send_status);
        if (late == late_answer::closed) {
            link_release();
            return send_result::accepted;
        }
        if (late == late_answer::none) {
            link_release();
            report_exchange_text(nested, "time-out waiting for status");
            return send_result::unanswered;
        }
    }
    if (wait_attention(SEND_ACK_WINDOW_MS, wait_kind::attention_only) == wait_result::timed_out) {
        // The board may still acknowledge: the poll or the next send takes it.
        owed_close.store(late_close::ack);
        link_release();
        report_exchange_text(nested, "time-out waiting for ack");
        return send_status == ST_ACCEPTED ? send_result::unacknowledged : send_result::not_accepted;
    }
    // Only ST_MSG_READY announces a message of the board's own, whose
    // attention and status this read has consumed. Any other value (a
    // floating bus, a garbled status) announces nothing: taking it as an
    // announcement would read a frame the board never sent.
    if (read_status() == ST_MSG_READY) attention_pending.store(true);
    link_release();

    if (send_status == ST_ACCEPTED) return send_result::accepted;
    char text[TEXT_SIZE];
    platform::format_text(text, sizeof text, "ERROR Returned: %d", send_status);
    report_exchange_text(nested, text);
    platform::format_text(text, sizeof text, "ntx: m# %X, cs = %X, magic = %X, len = %d",
                          header.mnum, header.cs, header.magic, header.len);
    report_exchange_text(nested, text);
    return send_result::not_accepted;
}

received msg_receive(msg_header& header, std::uint8_t* data) {
    host_entry_hook();
    link_acquire();
    bool const nested = plain_holds > 0;
    // The caller has read ST_MSG_READY: the board has moved past any close
    // an earlier exchange owed.
    owed_close.store(late_close::none);
    attention_pending.store(false);

    read_header(header);
    std::uint16_t const count = header.len < RX_DATA_MAX ? header.len : RX_DATA_MAX;
    std::uint16_t const data_port = port(PORT_DATA);
    std::uint8_t* const data_end = data + count;
    for (std::uint8_t* byte = data; byte != data_end; ++byte) *byte = port_read(data_port);
    write_command(CMD_MSG_READ);

    if (wait_attention(RECEIVE_IDLE_WINDOW_MS, wait_kind::attention_only) ==
        wait_result::timed_out) {
        // The board may still close: the poll, the boot or the next send
        // answers its ST_END with the CMD_END it is waiting for.
        owed_close.store(late_close::end);
        link_release();
        report_exchange_text(nested, "time-out waiting for idle");
        return {count, false};
    }
    if (read_status() == ST_END) write_command(CMD_END);
    link_release();
    return {count, true};
}

std::uint16_t swap16(std::uint16_t value) {
    host_entry_hook();
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

void reset_link_state() {
    port_base = 0;
    attention_pending.store(false);
    owed_close.store(late_close::none);
    link_process = nullptr;
    link_thread = nullptr;
    plain_holds = 0;
    deferred_count = 0;
}

void create_link_lock() { platform::lock_create(link_lock); }
void destroy_link_lock() { platform::lock_destroy(link_lock); }

}  // namespace korvid
