// Cuts the bytes that the driver moves across the data port into frames, and
// numbers them in the order the driver's exchanges ran.
//
// A machine that sits between the driver and a board feeds the tap every
// data-port byte and every command. A frame the driver writes is complete
// once its header's length of data bytes has followed the header; a frame it
// reads is complete at the CMD_MSG_READ of the thread that read it. Both
// happen inside one hold of the link, so the tap's numbering is the order of
// the holds: a reply read in hold s was matched before any request written
// in a later hold was issued.
//
// The frame a thread read last stays known to that thread, so a completion
// callback (which runs on the poll's thread, right after the receive) can ask
// which reply it came from.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace korvid::test {

struct tapped_frame {
    std::uint64_t seq = 0;            // from 1, in the order of the link's holds; 0: none
    std::vector<std::uint8_t> bytes;  // header and data as they crossed the port
};

class frame_tap {
public:
    using listener = std::function<void(const tapped_frame&)>;

    // Called with each complete frame, under the tap's own lock.
    void on_written(listener l);
    void on_read(listener l);

    void data_out(std::uint8_t value);
    void data_in(std::uint8_t value);
    void command(std::uint8_t value);

    // A number for an event that the caller places in the order of the
    // link's holds (it holds the link's mutual exclusion while asking).
    std::uint64_t next_seq();

    // The frame this thread read last through this tap; seq 0 when none.
    const tapped_frame& last_read_here() const;

private:
    std::mutex mutex_;
    std::uint64_t seq_ = 0;
    std::vector<std::uint8_t> writing_;
    listener written_;
    listener read_;
};

}  // namespace korvid::test
