// The host session: device_init, the units, the slots and the completions.
#include "tools/host_session.h"

#include <cstdio>
#include <cstring>

namespace korvid::host {
namespace {

constexpr std::size_t PREVIEW_BYTES = 16;
constexpr std::uint32_t OPTION_VERBOSE = OPT_VERBOSE;

// The session that the completion callbacks report to. The driver calls them
// from within device_poll on the polling thread, with no context argument.
host_session* active = nullptr;

// Index into a channel's pair in current_. The completions and the code that issues requests also
// use 0 for the read and 1 for the write as plain numbers, so the order is fixed.
std::size_t side(request_kind kind) { return kind == request_kind::read ? 0 : 1; }

// The count a read or write carries: the low 16 bits, at most 500.
std::uint16_t transfer_count(std::int32_t count) {
    // The cut to 16 bits comes first: 70000 becomes 4464 and is then capped at 500, 65536 becomes
    // 0, and -1 becomes 65535 and so also 500.
    auto const low = static_cast<std::uint16_t>(count);
    return low > MAX_TRANSFER ? static_cast<std::uint16_t>(MAX_TRANSFER) : low;
}

}  // namespace

// Shows up to 16 bytes as hexadecimal in groups of four, then as text with a dot for what is not
// printable ASCII. The five bytes of "KORVI" give: 4b4f5256 49  |KORVI|. A longer input ends in "
// ...".
std::string bytes_preview(const std::uint8_t* bytes, std::size_t count) {
    std::size_t const n = count < PREVIEW_BYTES ? count : PREVIEW_BYTES;
    std::string hex;
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        if (i > 0 && i % 4 == 0) hex += ' ';
        hex += pair;
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    }
    // With a count of zero the loop has not run, so bytes has not been read through.
    if (n == 0) return "(no data)";
    return hex + "  |" + text + "|" + (count > n ? " ..." : "");
}

// Makes this session the one that completions reach. A session built later takes over, and so the
// destructor clears the pointer only if it still points to its own session.
host_session::host_session(const host_options& options, console& out, const board_view& board,
                           device_init_fn device_init)
    : options_(options), out_(out), board_(board), device_init_(device_init) {
    active = this;
}

host_session::~host_session() {
    if (active == this) active = nullptr;
}

// ---- Start-up -----------------------------------------------------------------------------

bool host_session::init() {
    std::string const first_unit = std::to_string(options_.first_unit);
    char port[8];
    std::snprintf(port, sizeof port, "%X", options_.port);
    // Entry 0 is the program's name; the driver reads entries 1 to 3.
    const char* const argv[] = {"korvid-host", first_unit.c_str(), port, "0", nullptr};
    std::uint32_t const opts = options_.verbose ? OPTION_VERBOSE : 0;
    // The session passed first is what on_register gets back as its context and casts to
    // host_session, so the two must stay the same type.
    std::uint16_t const result = device_init_(this, 4, argv, &table_, on_register, opts);
    return result == 1 && table_ != nullptr;
}

std::int32_t KORVID_CALL host_session::on_register(std::int32_t unit, channel_record* record,
                                                   void* context) {
    return static_cast<host_session*>(context)->registered(unit, record);
}

std::int32_t host_session::registered(std::int32_t unit, channel_record* record) {
    // Channels are numbered in the order in which units are offered. Declined ones are counted
    // too: with --decline 1,3 the second and fourth offers are refused, and the third is still
    // channel 2.
    int const channel = offered_++;
    if (channel >= CHANNELS) return 0;
    bool const accept = !options_.declined[static_cast<std::size_t>(channel)];
    char text[96];
    std::snprintf(text, sizeof text, "unit %d  channel %d  %s", unit, channel,
                  accept ? "accepted" : "declined");
    out_.line(text);
    if (accept) records_[static_cast<std::size_t>(channel)] = record;
    return accept ? 1 : 0;
}

std::vector<int> host_session::accepted_channels() const {
    std::vector<int> channels;
    for (int k = 0; k < CHANNELS; ++k)
        if (accepted(k)) channels.push_back(k);
    return channels;
}

// The channel is not checked, so it must be from 0 to CHANNELS - 1. registered fills in no record
// for a declined channel.
channel_record* host_session::record(int channel) const {
    return records_[static_cast<std::size_t>(channel)];
}

// ---- Requests -------------------------------------------------------------------------------

std::uint16_t host_session::counted(std::uint16_t result, std::size_t which) {
    ++stats_.issued[which];
    if (result == ERR_REQUEST) ++stats_.refused;
    return result;
}

// The number returned is the position plus one, so that 0 can mean "no request" in current_.
// Finished requests stay in the list, which keeps the numbers of later ones valid.
std::uint32_t host_session::add_request(host_request r) {
    r.issued_us = board_.now_us();
    requests_.push_back(std::move(r));
    return static_cast<std::uint32_t>(requests_.size());
}

// A read (write) that succeeds replaces the channel's pending one: the driver
// forgets the older tag, and its reply will call nothing.
void host_session::supersede(int channel, request_kind kind) {
    std::uint32_t& current = current_[static_cast<std::size_t>(channel)][side(kind)];
    // No completion will come for the replaced request, so pending_ has to drop here; otherwise
    // wait_idle would run on until its window closed.
    if (current != 0 && requests_[current - 1].state == request_state::pending) {
        requests_[current - 1].state = request_state::replaced;
        ++stats_.replaced;
        --pending_;
    }
    current = 0;
}

std::uint16_t host_session::read(int channel, std::int32_t count, const std::string& first,
                                 const std::string& second,
                                 std::optional<std::vector<std::uint8_t>> expect) {
    host_request r;
    r.kind = request_kind::read;
    r.channel = channel;
    r.check = expect.has_value();
    if (expect) r.data = std::move(*expect);
    // The request is stored before the driver is called because its number goes along as the user
    // value, by which read_done finds it again.
    std::uint32_t const user = add_request(std::move(r));
    std::uint16_t const result =
        counted(table_->channel_read(record(channel), user, count, first.c_str(), second.c_str(),
                                     on_read_done),
                STAT_READ);
    // A refused read leaves an older one pending, so supersede is not reached. The entry just
    // added is the last, and removing it frees its number for the next request.
    if (result != 0) {
        requests_.pop_back();
        return result;
    }
    // Must come before current_ takes the new number, or supersede would mark the new request as
    // replaced.
    supersede(channel, request_kind::read);
    requests_.back().tag = record(channel)->read_tag;
    current_[static_cast<std::size_t>(channel)][0] = user;
    ++pending_;
    return result;
}

std::uint16_t host_session::write(int channel, std::vector<std::uint8_t> bytes,
                                  std::int32_t count) {
    host_request r;
    r.kind = request_kind::write;
    r.channel = channel;
    std::uint16_t const n = transfer_count(count);
    // Keeps the bytes the transfer carries, for the line that write_done prints. The driver gets
    // the count uncut.
    r.data.assign(bytes.begin(), bytes.begin() + (n < bytes.size() ? n : bytes.size()));
    std::uint32_t const user = add_request(std::move(r));
    // The driver copies n bytes from the source; the script and the
    // workloads always give at least that many.
    bytes.resize(bytes.size() < n ? n : bytes.size());
    std::uint16_t const result =
        counted(table_->channel_write(record(channel), user, count, bytes.data(), on_write_done),
                STAT_WRITE);
    if (result != 0) {
        requests_.pop_back();
        return result;
    }
    supersede(channel, request_kind::write);
    requests_.back().tag = record(channel)->write_tag;
    current_[static_cast<std::size_t>(channel)][1] = user;
    ++pending_;
    // Bytes written are counted when the write is issued, bytes read when the read completes. A
    // write later replaced or cancelled stays in the sum.
    stats_.bytes_written += n;
    return result;
}

// This call and the three after it add nothing to requests_, so wait_idle does not wait for their
// replies.
std::uint16_t host_session::request_30(int channel, std::int32_t a2, std::int32_t a3,
                                       std::int32_t a4, std::int32_t a5) {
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
    // Gives up both the read and the write of the channel. The loop variable is a reference
    // because the entry itself must be cleared.
    for (std::uint32_t& current : current_[static_cast<std::size_t>(channel)]) {
        if (current != 0 && requests_[current - 1].state == request_state::pending) {
            requests_[current - 1].state = request_state::cancelled;
            ++stats_.cancelled;
            --pending_;
        }
        current = 0;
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
    if (after_poll_) after_poll_();
    return result;
}

// The time limit restarts whenever the number of pending requests changes, so ms bounds the gap
// between changes and not the whole wait. With nothing pending it returns true without a poll.
bool host_session::wait_idle(std::uint32_t ms) {
    // Widened before multiplying, as more than 4294967 ms would not fit 32 bits in microseconds.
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
    std::size_t n = 0;
    for (std::uint32_t current : current_[static_cast<std::size_t>(channel)])
        if (current != 0 && requests_[current - 1].state == request_state::pending) ++n;
    return n;
}

// Returns 0 when the channel has no pending request of this kind.
std::uint8_t host_session::pending_tag(int channel, request_kind kind) const {
    std::uint32_t const current = current_[static_cast<std::size_t>(channel)][side(kind)];
    if (current == 0 || requests_[current - 1].state != request_state::pending) return 0;
    return requests_[current - 1].tag;
}

void KORVID_CALL host_session::on_read_done(std::uint32_t user, std::uint16_t count,
                                            const std::uint8_t* bytes) {
    if (active != nullptr) active->read_done(user, count, bytes);
}

void KORVID_CALL host_session::on_write_done(std::uint32_t user, std::int32_t, std::int32_t) {
    if (active != nullptr) active->write_done(user);
}

void host_session::read_done(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes) {
    if (user == 0 || user > requests_.size()) return;
    host_request& r = requests_[user - 1];
    // A completion for a request already done, replaced or cancelled is dropped; counting it would
    // take pending_ down twice.
    if (r.state != request_state::pending) return;
    r.state = request_state::done;
    --pending_;
    current_[static_cast<std::size_t>(r.channel)][0] = 0;
    ++stats_.reads_done;
    stats_.bytes_read += count;
    std::string verdict;
    if (r.check) {
        // The sizes are compared first, so memcmp does not run past the bytes received.
        bool const same =
            count == r.data.size() && std::memcmp(bytes, r.data.data(), r.data.size()) == 0;
        ++(same ? stats_.checks_ok : stats_.checks_failed);
        verdict = same ? "  data ok"
                       : "  DATA WRONG: expected " + std::to_string(r.data.size()) + " bytes " +
                             bytes_preview(r.data.data(), r.data.size());
    }
    // With completions hidden, a failed check is still printed.
    if (!show_completions_ && (verdict.empty() || verdict == "  data ok")) return;
    char head[80];
    std::snprintf(head, sizeof head, "completion  ch %d  tag %3u  read   count %3u  ", r.channel,
                  r.tag, count);
    out_.line(head + bytes_preview(bytes, count) + verdict);
}

// The callback's two numbers are not passed on, so the count printed is the size of the data that
// write kept.
void host_session::write_done(std::uint32_t user) {
    if (user == 0 || user > requests_.size()) return;
    host_request& r = requests_[user - 1];
    if (r.state != request_state::pending) return;
    r.state = request_state::done;
    --pending_;
    current_[static_cast<std::size_t>(r.channel)][1] = 0;
    ++stats_.writes_done;
    if (!show_completions_) return;
    char head[80];
    std::snprintf(head, sizeof head, "completion  ch %d  tag %3u  write  count %3zu  ", r.channel,
                  r.tag, r.data.size());
    out_.line(head + bytes_preview(r.data.data(), r.data.size()));
}

}  // namespace korvid::host
