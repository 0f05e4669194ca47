// Channel requests and their replies, each channel a loopback.
#include "sim/channel_behaviour.h"

#include <algorithm>

namespace korvid::sim {
namespace {

// Records each delivered message as a request and answers reads and writes from the channel's
// loopback. A write appends to the loopback and a read takes from its front. The reply is first
// built correct, then changed by the fault chosen for it, and handed to the link on a timer.
// Faults are chosen at delivery, so one queued later can't touch a reply already scheduled.
std::uint16_t be16(const std::vector<std::uint8_t>& data, std::size_t at) {
    if (data.size() < at + 2) return 0;
    return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
}

}  // namespace

void channel_behaviour::deliver(const received_frame& frame) {
    channel_request r;
    r.time_us = link_.clock_us();
    r.mnum = frame.mnum();
    r.data = frame.data;
    if (!r.data.empty()) r.code = r.data[0];
    if (r.data.size() > 1) r.channel = r.data[1];
    // Recorded before the code is looked at, so a request that gets no reply still shows in
    // requests().
    requests_.push_back(r);
    if (r.code != REQ_READ && r.code != REQ_WRITE) return;
    reply(r, fault_for(r));
}

// The queued fault first, then the policy's; otherwise none.
reply_fault channel_behaviour::fault_for(const channel_request& request) {
    if (!faults_.empty()) {
        reply_fault const fault = faults_.front();
        faults_.pop_front();
        return fault;
    }
    if (policy_) return policy_(request);
    return {};
}

void channel_behaviour::reply(const channel_request& r, const reply_fault& fault) {
    std::uint16_t const n = be16(r.data, REQUEST_COUNT_AT);
    std::deque<std::uint8_t>& lane = loopback_[r.channel];
    // A read takes k bytes of the loopback. The reply is sized once for
    // them: a 4-byte vector grown by an insert is what GCC 12 misreads as an
    // access past its end.
    std::size_t const k = r.code == REQ_READ ? std::min<std::size_t>(n, lane.size()) : 0;
    std::vector<std::uint8_t> data(REPLY_PAYLOAD_AT + k);
    data[0] = r.code;
    data[1] = r.channel;
    if (r.code == REQ_WRITE) {
        std::size_t const have =
            r.data.size() > WRITE_PAYLOAD_AT ? r.data.size() - WRITE_PAYLOAD_AT : 0;
        // set_loopback does not cap what it loads, so a lane may exceed LOOPBACK_MAX; the inner
        // min then makes room 0 instead of wrapping.
        std::size_t const room = LOOPBACK_MAX - std::min(LOOPBACK_MAX, lane.size());
        std::size_t const take = std::min<std::size_t>({n, have, room});
        if (fault.apply_loopback)
            lane.insert(lane.end(), r.data.begin() + WRITE_PAYLOAD_AT,
                        r.data.begin() + static_cast<std::ptrdiff_t>(WRITE_PAYLOAD_AT + take));
    } else {
        auto const end = lane.begin() + static_cast<std::ptrdiff_t>(k);
        std::copy(lane.begin(), end, data.begin() + REPLY_PAYLOAD_AT);
        if (fault.apply_loopback) lane.erase(lane.begin(), end);
        // The announced count is twice the bytes taken, high byte first: 3 bytes give 00 06.
        data[2] = static_cast<std::uint8_t>((2 * k) >> 8);
        data[3] = static_cast<std::uint8_t>((2 * k) & 0xFF);
    }
    if (fault.announced) {
        data[2] = static_cast<std::uint8_t>(*fault.announced >> 8);
        data[3] = static_cast<std::uint8_t>(*fault.announced & 0xFF);
    }
    // Applied last, so it can cut into the head as well: 2 leaves just code and channel. A longer
    // length pads with zeros.
    if (fault.data_len) data.resize(*fault.data_len);
    // The loopback has changed by now, so a withheld read reply still uses up its bytes unless
    // apply_loopback is off.
    if (fault.never) return;
    board_frame const f =
        make_frame(fault.mnum.value_or(static_cast<std::uint8_t>(r.mnum | ANSWER_BIT)), data);
    std::uint32_t const delay = fault.delay_us.value_or(reply_us_);
    for (int i = 0; i < fault.copies; ++i) link_.schedule(delay, [this, f] { link_.offer(f); });
}

void channel_behaviour::set_loopback(std::uint8_t channel, std::vector<std::uint8_t> bytes) {
    loopback_[channel] = std::deque<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> channel_behaviour::loopback(std::uint8_t channel) const {
    auto const it = loopback_.find(channel);
    if (it == loopback_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

}  // namespace korvid::sim
