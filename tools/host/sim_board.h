// The embedded simulated board as korvid-host's default board: at the
// configured port, booting with hello, drain, a query, the two firmware files
// and done, each channel a loopback device. It keeps no log of its port
// accesses: the host follows them as they happen.
#pragma once

#include "sim/board.h"
#include "tools/host/board_view.h"

namespace korvid::host {

class sim_board_view final : public board_view {
public:
    explicit sim_board_view(std::uint16_t base);

    sim::board& board() { return board_; }

    std::string description() const override;
    std::uint64_t now_us() const override { return board_.now_us(); }
    void observe(access_sink* sink) override;
    void drop_records() override { board_.clear_records(); }

private:
    sim::board board_;
};

}  // namespace korvid::host
