// device_init: configuration, the board's boot with resets and retries, the
// download of the files the board asks for, and registration of the units.
#include <cstring>

#include "channels/channels.h"
#include "host/host_services.h"
#include "korvid.h"
#include "link/board_link.h"
#include "platform/platform.h"
#include "startup/startup.h"

namespace korvid {

std::uint16_t options = 0;

void reset_startup_state() { options = 0; }

namespace {

// Working state of one device_init call.
struct boot_context {
    msg_header header;
    std::uint8_t data[MSG_AREA_SIZE];  // never cleared
    char text[TEXT_BUFFER_SIZE];
    std::uint8_t boot_state;
    std::uint32_t attempt_start;  // tick at the attempt's start
};

// Whether the attempt's board time is up (BOOT_ATTEMPT_MAX_MS).
bool attempt_time_up(const boot_context& b) {
    return static_cast<std::uint32_t>(platform::tick_ms() - b.attempt_start) >= BOOT_ATTEMPT_MAX_MS;
}

// The text "can't open file '%s'", with the name cut to what fits; "can't
// send file '%s'" is built as long as it.
constexpr char CANT_OPEN_FORMAT[] = "can't open file '%.*s'";
// Characters of a name that still fit either text, with the text's own.
constexpr std::size_t NAME_SHOWN_MAX = TEXT_BUFFER_SIZE - 1 - (sizeof CANT_OPEN_FORMAT - 1 - 4);

// How serving a file request ended.
enum class download_result {
    sent,         // every block and the end of file accepted
    not_served,   // nothing sent: the name refused or the file not opened
    eof_refused,  // the file went down whole; the board refused its end of file
    broken,       // a block refused or a read failed: the board has part of the file
};

bool verbose() { return (options & OPT_VERBOSE_BIT) != 0; }

// Whether a byte of the board's is shown as it is in a text: control bytes,
// DEL and the C1 range (0x9B is a terminal's escape introducer) are not.
bool shown_as_is(unsigned char c) { return c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F); }

// Replaces, in a text, each byte that is not shown as it is by '?'.
void show_safely(char* text) {
    for (char* c = text; *c != '\0'; ++c)
        if (!shown_as_is(static_cast<unsigned char>(*c))) *c = '?';
}

// "can't open file '%s'" naming the board's file, shown as one line: the name
// is cut so that the text fits its buffer, and bytes that are not shown as
// they are become '?', in the text itself, so that no second buffer of a
// text's size lies on the stack. Only with OPT_VERBOSE.
void report_cant_open(boot_context& b, const char* name) {
    if (!verbose()) return;
    platform::format_text(b.text, sizeof b.text, CANT_OPEN_FORMAT, static_cast<int>(NAME_SHOWN_MAX),
                          name);
    show_safely(b.text);
    report(b.text);
}

// "can't send file '%s'" with the name that ends the composed path in the
// text buffer (from name_at), built around it in place: the name moves to
// its place in the text, as much of it as fits, and no second buffer of a
// text's size lies on the stack during a download.
// Only with OPT_VERBOSE.
void report_not_sent(boot_context& b, std::size_t name_at) {
    if (!verbose()) return;
    constexpr char LEAD[] = "can't send file '";
    constexpr std::size_t LEAD_LEN = sizeof LEAD - 1;
    std::size_t len = std::strlen(b.text + name_at);
    if (len > NAME_SHOWN_MAX) len = NAME_SHOWN_MAX;
    std::memmove(b.text + LEAD_LEN, b.text + name_at, len);
    std::memcpy(b.text, LEAD, LEAD_LEN);
    b.text[LEAD_LEN + len] = '\'';
    b.text[LEAD_LEN + len + 1] = '\0';
    show_safely(b.text);
    report(b.text);
}

// Composes prefix and name in the text buffer; false when the name may not
// be served or the path does not fit.
bool compose_path(boot_context& b, const char* name) {
    if (!board_file_name_allowed(name)) return false;
    const char* const prefix = host_file_prefix();
    if (prefix == nullptr) return false;
    std::size_t const prefix_len = std::strlen(prefix);
    std::size_t const name_len = std::strlen(name);
    if (prefix_len + name_len > TEXT_BUFFER_SIZE - 1) return false;
    std::memcpy(b.text, prefix, prefix_len);
    std::memcpy(b.text + prefix_len, name, name_len + 1);
    return true;
}

// Sends the open file in numbered blocks, then the end-of-file message. A
// block the board refuses or never answers, a read that fails, or the
// attempt's time running out ends the download without the end-of-file
// message: the board must never take part of a file for all of it. A block
// the board accepted counts as sent also when its acknowledgement was late
// or missing: the board has it.
download_result send_file(boot_context& b, int fd) {
    b.header.mnum = 0;
    b.data[FILE_MARK_AT] = MSG_FILE_DATA;
    b.data[FILE_KIND_AT] = FILE_KIND_BLOCK;
    b.data[FILE_BLOCK_NUMBER_AT] = 0;
    b.data[FILE_ZERO_AT] = 0;
    for (;;) {
        int const got = platform::file_read(fd, &b.data[FILE_BYTES_AT], FILE_BLOCK_MAX);
        if (got == 0) break;  // the end of the file
        b.header.len = static_cast<std::uint16_t>(got + FILE_BYTES_AT);
        if (got < 0 || attempt_time_up(b) || !board_took(msg_send(b.header, b.data))) {
            platform::file_close(fd);
            return download_result::broken;
        }
        b.data[FILE_BLOCK_NUMBER_AT] = static_cast<std::uint8_t>(b.data[FILE_BLOCK_NUMBER_AT] + 1);
    }
    platform::file_close(fd);
    b.data[FILE_KIND_AT] = FILE_KIND_END;
    b.data[FILE_BLOCK_NUMBER_AT] = 0;
    b.data[FILE_ZERO_AT] = 0;
    b.data[FILE_BYTES_AT] = 0;
    b.header.len = END_OF_FILE_LEN;
    return board_took(msg_send(b.header, b.data)) ? download_result::sent
                                                  : download_result::eof_refused;
}

// Serves a file request. A request that is not served sends nothing.
download_result download(boot_context& b, std::uint16_t stored) {
    // The name ends at its zero byte or at the end of the message's data.
    b.data[stored] = 0;
    const char* const name = reinterpret_cast<const char*>(&b.data[FILE_NAME_AT]);
    int const fd = compose_path(b, name) ? platform::file_open_read(b.text) : -1;
    if (fd < 0) {
        report_cant_open(b, name);
        return download_result::not_served;
    }
    // The file's first block overwrites the name in the data buffer; the
    // composed path in the text buffer keeps it, at its end.
    std::size_t const name_at = std::strlen(b.text) - std::strlen(name);
    download_result const result = send_file(b, fd);
    if (result == download_result::broken) report_not_sent(b, name_at);
    return result;
}

void answer_query(boot_context& b) {
    b.header.mnum = static_cast<std::uint8_t>(b.header.mnum | MNUM_ANSWER_BIT);
    b.header.len = ANSWER_LEN;
    b.data[ANSWER_CODE_AT] = MSG_ANSWER;
    if (board_took(msg_send(b.header, b.data))) b.boot_state |= BOOT_QUERY_ANSWERED;
}

// Receives the board's message and acts on it; false when the attempt has
// failed (a file that did not go down whole).
bool receive_and_dispatch(boot_context& b) {
    // Acted on even when its closing handshake failed.
    std::uint16_t const stored = msg_receive(b.header, b.data).stored;
    if (stored == 0) return true;  // no code byte: nothing to act on
    switch (b.data[BOOT_CODE_AT]) {
        case MSG_FILE_REQ_A:
        case MSG_FILE_REQ_B: {
            boot_level const level =
                b.data[BOOT_CODE_AT] == MSG_FILE_REQ_A ? BOOT_FILE_A : BOOT_FILE_B;
            download_result const result = download(b, stored);
            if (result == download_result::broken) return false;
            if (result == download_result::sent) b.boot_state |= level;
            break;
        }
        case MSG_QUERY: answer_query(b); break;
        case MSG_BOOT_DONE: b.boot_state |= BOOT_COMPLETE; break;
        default: break;  // MSG_BOOT_NOTE and unknown codes
    }
    return true;
}

void drain() {
    write_command(CMD_BOOT_DRAIN);
    discard_data(DRAIN_READS);
    write_command(CMD_DRAIN_DONE);
}

// One boot attempt; true once the board reported its boot complete, false
// when it failed: no attention within the wait, a status the boot does not
// know, a file that did not go down whole, or BOOT_ATTEMPT_MAX_MS of board
// time gone without the boot completing (each event restarts the wait, so
// without the bound a board that keeps talking would hold device_init for
// ever). A status that is the close an earlier exchange owed (a receive's
// ST_END after its idle window, a late acknowledgement) is taken, answered
// as that exchange would have answered it, and the wait begins again.
bool boot_attempt(boot_context& b) {
    attention_pending.store(false);
    b.boot_state = BOOT_STARTED;
    b.attempt_start = platform::tick_ms();
    for (;;) {
        if (attempt_time_up(b)) return false;
        link_acquire();
        wait_result const waited = wait_attention(BOOT_WAIT_MS, wait_kind::attention_or_pending);
        link_release();
        if (waited == wait_result::timed_out) return false;
        std::uint8_t const value = read_status();
        // The flag stood for an attention already served; this status read
        // answers it, so the next wait needs the board's attention again.
        if (waited == wait_result::pending_flag) attention_pending.store(false);
        if (take_late_close(value)) continue;
        switch (value) {
            case ST_MSG_READY:
                if (!receive_and_dispatch(b)) return false;
                break;
            case ST_BOOT_DRAIN:
                b.boot_state |= BOOT_DRAINED;
                drain();
                break;
            case ST_BOOT_HELLO:
                b.boot_state |= BOOT_HELLO;
                write_command(CMD_BOOT_HELLO);
                break;
            default:
                read_status();  // read once more; the value plays no part
                return false;
        }
        if (b.boot_state == BOOT_COMPLETE) return true;
    }
}

bool boot(boot_context& b) {
    for (int attempt = 0; attempt < BOOT_ATTEMPTS; ++attempt) {
        if (boot_attempt(b)) return true;
        write_command(CMD_RESET);
        forget_late_close();  // the reset ends every exchange
        platform::sleep_ms(BOOT_FAILED_PAUSE_MS);
    }
    return false;
}

// Offers each channel to the host. An accepted record's parameters and tags
// go back to 0 once register_unit has returned, except those that a request
// or set_param made inside any of the callbacks has written, on whichever
// record: those hold, as they would a moment later. The marks are cleared
// once, before the first offer, so that a later offer cannot forget them.
void register_units(std::int32_t first_unit, register_unit_fn register_unit, void* context) {
    record_writes_clear();
    for (int k = 0; k < CHANNEL_COUNT; ++k) {
        auto const unit = static_cast<std::int32_t>(static_cast<std::uint32_t>(first_unit) +
                                                    static_cast<std::uint32_t>(k));
        channel_record& record = channel_records[k];
        if (register_unit(unit, &record, context) == 0) continue;
        std::uint8_t const written = record_writes(&record);
        link_lock_enter();
        record.unit = unit;
        if ((written & RECORD_READ_PARAM) == 0) record.read_param = 0;
        if ((written & RECORD_READ_TAG) == 0) record.read_tag = 0;
        if ((written & RECORD_WRITE_PARAM) == 0) record.write_param = 0;
        if ((written & RECORD_WRITE_TAG) == 0) record.write_tag = 0;
        link_lock_leave();
    }
}

// Whether the call has what a boot uses: argv and its three configuration
// words (entries 1 to 3), the table's slot and the registration callback.
bool pointers_present(const char* const* argv, const ::driver_table* const* table_out,
                      register_unit_fn register_unit) {
    if (argv == nullptr || table_out == nullptr || register_unit == nullptr) return false;
    for (int i = 1; i < CONFIG_ENTRIES; ++i)
        if (argv[i] == nullptr) return false;
    return true;
}

// Stores the port block and keeps other threads' polls and requests off the
// board from now until the boot has ended (end_boot), under the link's
// mutual exclusion: another thread's exchange that is under way ends first,
// on the block it began on. False, with nothing stored, while another
// device_init has the board.
bool configure(std::uint16_t base) {
    link_lock_enter();
    bool const free = !board_booting;
    if (free) {
        port_base = base;
        board_booting = true;
    }
    link_lock_leave();
    return free;
}

void begin_boot() {
    link_lock_enter();
    tag_table_clear();
    link_lock_leave();
}

void end_boot() {
    link_lock_enter();
    board_booting = false;
    link_lock_leave();
}

}  // namespace
}  // namespace korvid

extern "C" std::uint16_t KORVID_CALL device_init(void* context, std::int32_t argc,
                                                 const char* const* argv,
                                                 const driver_table** table_out,
                                                 register_unit_fn register_unit,
                                                 std::uint32_t options) {
    using namespace korvid;
    host_entry_hook();
    // With its four entries, a call whose pointers are not all there stores
    // nothing and touches no port; with fewer, only the options are stored.
    if (argc >= CONFIG_ENTRIES && !pointers_present(argv, table_out, register_unit)) return 0;
    boot_context b;
    b.header = msg_header{};
    link_set_handles();
    korvid::options = static_cast<std::uint16_t>(options & 0xFFFF);
    if (argc < CONFIG_ENTRIES) return 0;

    std::int32_t first_unit = 0;
    if (!platform::scan_decimal(argv[1], first_unit)) return 0;
    std::uint16_t base = 0;
    if (!platform::scan_hex16(argv[2], base)) return 0;
    // Below 0x100 lie the system board's own ports (on a PC the DMA
    // controller among them), and a block above 0xFFFC would wrap onto them;
    // such a block is refused as a word that does not parse is, and the
    // earlier configuration stays.
    if (base < PORT_BASE_MIN || base > PORT_BASE_MAX) return 0;
    if (!configure(base)) return 0;
    std::int32_t unused = 0;
    if (!platform::scan_decimal(argv[3], unused)) {
        end_boot();
        return 0;
    }

    begin_boot();
    bool const booted = boot(b);
    end_boot();
    if (!booted) {
        if (verbose()) {
            platform::format_text(b.text, sizeof b.text, "68k not found at addr = %X", port_base);
            report(b.text);
        }
        return 0;
    }
    if (verbose()) {
        platform::format_text(b.text, sizeof b.text, "68k board detected @%X", port_base);
        report(b.text);
    }
    *table_out = &korvid::driver_table;
    register_units(first_unit, register_unit, context);
    platform::sleep_ms(INIT_CLOSING_PAUSE_MS);
    return 1;
}
