// The host session: device_init, the units, the slots and the completions.
#include "tools/host/host_session.h"

#include <fmt/format.h>

#include <cstring>

namespace korvid::host {
namespace {

constexpr std::size_t PREVIEW_BYTES = 16;
constexpr std::uint32_t OPTION_VERBOSE = OPT_VERBOSE;

// The session that the completion callbacks report to. The driver calls them
// from within device_poll on the polling thread, with no context argument.
host_session* active = nullptr;

// The second index of current_: each channel has one place for a read and one for a write.
std::size_t side(request_kind kind) { return kind == request_kind::read ? 0 : 1; }

// The bytes a write carries: its count, at most 500 and never below 0.
std::size_t transfer_count(std::int32_t count) {
    if (count < 0) return 0;
    return count > MAX_TRANSFER ? static_cast<std::size_t>(MAX_TRANSFER)
                                : static_cast<std::size_t>(count);
}

}  // namespace

// The five bytes of "Hello" give "48656c6c 6f  |Hello|". A longer buffer shows its first 16 bytes
// and ends in " ...".
std::string bytes_preview(const std::uint8_t* bytes, std::size_t count) {
    std::size_t const n = count < PREVIEW_BYTES ? count : PREVIEW_BYTES;
    if (n == 0) return "(no data)";
    std::string hex;
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && i % 4 == 0) hex += ' ';
        hex += fmt::format("{:02x}", bytes[i]);
        // Bytes outside printable ASCII become dots, so data from the board cannot put control
        // characters on the terminal.
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    }
    return hex + "  |" + text + "|" + (count > n ? " ..." : "");
}

host_session::host_session(const host_options& options, console& out, const board_view& board,
                           device_init_fn device_init)
    : options_(options), out_(out), board_(board), device_init_(device_init) {
    // The session constructed last receives the completions, so only one at a time can be driven
    // usefully.
    active = this;
}

host_session::~host_session() {
    // A later session that has taken over keeps its place. Once active is null, the callbacks drop
    // whatever they are given.
    if (active == this) active = nullptr;
}

// ---- Start-up -----------------------------------------------------------------------------

bool host_session::init() {
    // Both strings are named locals because argv holds pointers into them, which must stay valid
    // throughout the device_init call.
    std::string const first_unit = std::to_string(options_.first_unit);
    // Hexadecimal digits without a prefix: 0x2A0 is passed as "2A0".
    std::string const port = fmt::format("{:X}", options_.port);
    // Entry 0 is the program's name; the driver reads entries 1 to 3.
    const char* const argv[] = {"korvid-host", first_unit.c_str(), port.c_str(), "0", nullptr};
    std::uint32_t const opts = options_.verbose ? OPTION_VERBOSE : 0;
    // The count of 4 leaves out the closing null pointer. The session goes in as the first
    // argument, and on_register casts its context back to it.
    std::uint16_t const result = device_init_(this, 4, argv, &table_, on_register, opts);
    return result == 1 && table_ != nullptr;
}

std::int32_t KORVID_CALL host_session::on_register(std::int32_t unit, channel_record* record,
                                                   void* context) {
    return static_cast<host_session*>(context)->registered(unit, record);
}

std::int32_t host_session::registered(std::int32_t unit, channel_record* record) {
    // Channels are numbered by the order of the offers, and a declined offer uses up its number
    // too: with channel 1 declined, the third offer is still channel 2. Offers past the sixth are
    // turned down without a line.
    int const channel = offered_++;
    if (channel >= CHANNELS) return 0;
    bool const accept = !options_.declined[static_cast<std::size_t>(channel)];
    out_.line(
        fmt::format("unit {}  channel {}  {}", unit, channel, accept ? "accepted" : "declined"));
    if (accept) records_[static_cast<std::size_t>(channel)] = record;
    return accept ? 1 : 0;
}

std::vector<int> host_session::accepted_channels() const {
    std::vector<int> channels;
    for (int k = 0; k < CHANNELS; ++k)
        if (accepted(k)) channels.push_back(k);
    return channels;
}

channel_record* host_session::record(int channel) const {
    // The index is not checked here, so callers must pass 0 to CHANNELS - 1.
    return records_[static_cast<std::size_t>(channel)];
}

// ---- Requests -------------------------------------------------------------------------------

std::uint16_t host_session::counted(std::uint16_t result, std::size_t which) {
    // Runs after the driver call, whose result is the argument. Refused requests count as issued
    // too, and only ERR_REQUEST counts as refused; other results pass through to the caller.
    ++stats_.issued[which];
    if (result == ERR_REQUEST) ++stats_.refused;
    return result;
}

std::optional<host_request>& host_session::current(int channel, request_kind kind) {
    return current_[static_cast<std::size_t>(channel)][side(kind)];
}

host_request host_session::new_request(request_kind kind, int channel) {
    host_request r;
    r.kind = kind;
    r.channel = channel;
    // The number is how take() finds the request again. It is used up even when the driver then
    // refuses the request, so a later request does not share it.
    r.user = next_user_++;
    if (next_user_ == 0) next_user_ = 1;  // 0 is no request
    r.issued_us = board_.now_us();
    return r;
}

// A read (write) that succeeds replaces the channel's pending one: the driver
// forgets the older tag, and its reply will call nothing.
void host_session::supersede(int channel, request_kind kind) {
    // Must run only once the driver has accepted the new request; after a refusal the older one is
    // still pending.
    std::optional<host_request>& slot = current(channel, kind);
    if (!slot) return;
    slot.reset();
    ++stats_.replaced;
    --pending_;
}

// The request the driver took, as the channel's pending one.
void host_session::hold(host_request r) {
    int const channel = r.channel;
    request_kind const kind = r.kind;
    // Clears the old request before the new one is stored, or it would drop the new one. On a
    // replacement pending_ goes down and up again, so it ends unchanged.
    supersede(channel, kind);
    channel_record const* rec = record(channel);
    // The tag is read from the channel's record right after the successful call, before another
    // request on the same side can change it.
    r.tag = kind == request_kind::read ? rec->read_tag : rec->write_tag;
    current(channel, kind) = std::move(r);
    ++pending_;
}

// The pending request a completion names, taken off its channel; nullopt
// for a request that was replaced, cancelled or completed already.
std::optional<host_request> host_session::take(std::uint32_t user, request_kind kind) {
    if (user == 0) return std::nullopt;
    for (int ch = 0; ch < CHANNELS; ++ch) {
        std::optional<host_request>& slot = current(ch, kind);
        if (slot && slot->user == user) {
            std::optional<host_request> r;
            r.swap(slot);  // the slot is left empty
            --pending_;
            return r;
        }
    }
    return std::nullopt;
}

std::uint16_t host_session::read(int channel, std::int32_t count, const std::string& first,
                                 const std::string& second,
                                 std::optional<std::vector<std::uint8_t>> expect) {
    host_request r = new_request(request_kind::read, channel);
    // The flag is kept apart from the data so that an expectation of zero bytes is still checked.
    r.check = expect.has_value();
    if (expect) r.data = std::move(*expect);
    std::uint16_t const result =
        counted(table_->channel_read(record(channel), r.user, count, first.c_str(), second.c_str(),
                                     on_read_done),
                STAT_READ);
    // Storing the request after the call is early enough, because completions arrive only from
    // within device_poll.
    if (result == 0) hold(std::move(r));
    return result;
}

std::uint16_t host_session::write(int channel, std::vector<std::uint8_t> bytes,
                                  std::int32_t count) {
    host_request r = new_request(request_kind::write, channel);
    // The limit applies to the session's own copy; the driver still gets count as the caller gave
    // it. A count of 600 with 600 bytes keeps 500 in r.data and passes 600 on.
    std::size_t const n = transfer_count(count);
    r.data.assign(bytes.begin(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(n < bytes.size() ? n : bytes.size()));
    // The driver copies n bytes from the source; the script and the
    // workloads always give at least that many.
    if (bytes.size() < n) bytes.resize(n);
    std::uint16_t const result =
        counted(table_->channel_write(record(channel), r.user, count, bytes.data(), on_write_done),
                STAT_WRITE);
    if (result != 0) return result;
    // Must come before hold(), which moves r and its data away.
    stats_.bytes_written += r.data.size();
    hold(std::move(r));
    return result;
}

std::uint16_t host_session::request_30(int channel, std::int32_t a2, std::int32_t a3,
                                       std::int32_t a4, std::int32_t a5) {
    // This request and the three below are counted but not held, so wait_idle() does not wait for
    // them.
    return counted(table_->channel_request_30(record(channel), a2, a3, a4, a5), STAT_30);
}

std::uint16_t host_session::request_3d(int channel) {
    return counted(table_->channel_request_3d(record(channel)), STAT_3D);
}

std::uint16_t host_session::request_3f(int channel, std::int32_t a2, std::int32_t a3) {
    return counted(table_->channel_request_3f(record(channel), a2, a3), STAT_3F);
}

std::uint16_t host_session::request_36(int channel, std::int32_t a2) {
    return counted(table_->channel_request_36(record(channel), a2), STAT_36);
}

std::uint16_t host_session::cancel(int channel) {
    ++stats_.other_calls;
    std::uint16_t const result = table_->channel_cancel(record(channel));
    // Both the read and the write are dropped whatever the driver returned. A completion that
    // still names one of them finds no match in take() and is ignored.
    for (std::optional<host_request>& slot : current_[static_cast<std::size_t>(channel)]) {
        if (!slot) continue;
        slot.reset();
        ++stats_.cancelled;
        --pending_;
    }
    return result;
}

std::uint16_t host_session::set_param(int channel, std::int32_t value, std::int32_t selector) {
    ++stats_.other_calls;
    return table_->channel_set_param(record(channel), value, selector);
}

std::uint16_t host_session::slot2() {
    ++stats_.other_calls;
    return table_->driver_slot_2();
}

std::uint16_t host_session::slot5() {
    ++stats_.other_calls;
    return table_->driver_slot_5();
}

std::int32_t host_session::slot6() {
    ++stats_.other_calls;
    return table_->driver_slot_6();
}

// ---- Completions ------------------------------------------------------------------------------

std::int32_t host_session::poll() {
    ++stats_.polls;
    std::int32_t const result = table_->device_poll(nullptr);
    // The completion callbacks have already run by now, so the hook sees up-to-date pending
    // requests and statistics.
    if (after_poll_) after_poll_();
    return result;
}

// The limit is on board time without a change in the number pending, not on the whole wait. With
// 10000 ms, three requests completing 9 seconds apart take 27 seconds and still return true. With
// nothing pending it returns true without polling.
bool host_session::wait_idle(std::uint32_t ms) {
    // Widened before multiplying, since 32 bits would overflow above 4294967 ms.
    std::uint64_t const window_us = static_cast<std::uint64_t>(ms) * 1000;
    std::uint64_t last_change = board_.now_us();
    std::size_t last_pending = pending_;
    while (pending_ > 0) {
        poll();
        std::uint64_t const now = board_.now_us();
        if (pending_ != last_pending) {
            last_pending = pending_;
            last_change = now;
        } else if (now - last_change >= window_us) {
            return false;
        }
    }
    return true;
}

std::size_t host_session::outstanding() const { return pending_; }

std::size_t host_session::outstanding_on(int channel) const {
    const auto& sides = current_[static_cast<std::size_t>(channel)];
    return (sides[0] ? 1 : 0) + (sides[1] ? 1 : 0);
}

std::uint8_t host_session::pending_tag(int channel, request_kind kind) const {
    const std::optional<host_request>& slot =
        current_[static_cast<std::size_t>(channel)][side(kind)];
    // 0 stands for nothing pending on that side.
    return slot ? slot->tag : 0;
}

// Returns copies, by channel and with the read before the write, so they stay valid when the
// originals complete.
std::vector<host_request> host_session::outstanding_requests() const {
    std::vector<host_request> left;
    for (const auto& sides : current_)
        for (const std::optional<host_request>& slot : sides)
            if (slot) left.push_back(*slot);
    return left;
}

void KORVID_CALL host_session::on_read_done(std::uint32_t user, std::uint16_t count,
                                            const std::uint8_t* bytes) {
    // The driver takes a plain function, so this static one passes the call on to the active
    // session.
    if (active != nullptr) active->read_done(user, count, bytes);
}

void KORVID_CALL host_session::on_write_done(std::uint32_t user, std::int32_t, std::int32_t) {
    if (active != nullptr) active->write_done(user);
}

void host_session::read_done(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes) {
    std::optional<host_request> const r = take(user, request_kind::read);
    // A replaced or cancelled request ends here, before any count or line.
    if (!r) return;
    ++stats_.reads_done;
    stats_.bytes_read += count;
    bool wrong = false;
    std::string verdict;
    if (r->check) {
        // The lengths are compared first, so memcmp runs only when they agree and does not read
        // past the bytes received.
        bool const same =
            count == r->data.size() && std::memcmp(bytes, r->data.data(), r->data.size()) == 0;
        ++(same ? stats_.checks_ok : stats_.checks_failed);
        wrong = !same;
        verdict = same ? "  data ok"
                       : fmt::format("  DATA WRONG: expected {} bytes {}", r->data.size(),
                                     bytes_preview(r->data.data(), r->data.size()));
    }
    // A failed check is reported even when completions are hidden, and goes out as an error line.
    if (!show_completions_ && !wrong) return;
    std::string const line =
        fmt::format("completion  ch {}  tag {:3}  read   count {:3}  {}{}", r->channel, r->tag,
                    count, bytes_preview(bytes, count), verdict);
    if (wrong)
        out_.error_line(line);
    else
        out_.line(line);
}

void host_session::write_done(std::uint32_t user) {
    std::optional<host_request> const r = take(user, request_kind::write);
    if (!r) return;
    ++stats_.writes_done;
    if (!show_completions_) return;
    // The count and bytes shown come from the copy kept by write(), as the callback's other two
    // arguments are not used.
    out_.line(fmt::format("completion  ch {}  tag {:3}  write  count {:3}  {}", r->channel, r->tag,
                          r->data.size(), bytes_preview(r->data.data(), r->data.size())));
}

}  // namespace korvid::host
