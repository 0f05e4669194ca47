// The embedded simulated board as korvid-host's default board: at the
// configured port, booting with hello, drain, a query, the two firmware files
// and done, each channel a loopback device.
#pragma once

#include "sim/board.h"
#include "tools/board_view.h"

namespace korvid::host {

class sim_board_view final : public board_view {
public:
    explicit sim_board_view(std::uint16_t base);

    sim::board& board() { return board_; }

    std::string description() const override;
    std::uint64_t now_us() const override { return board_.now_us(); }
    std::uint64_t access_count() const override { return board_.access_count(); }
    std::vector<port_access> access_log() const override;
    std::vector<download_state> downloads() const override;

private:
    sim::board board_;
};

}  // namespace korvid::host
