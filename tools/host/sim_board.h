// The embedded simulated board as korvid-host's default board: at the
// configured port, booting with hello, drain, a query, the two firmware files
// and done, each channel a loopback device. It keeps no log of its port
// accesses: the host follows them as they happen.
#pragma once

#include <optional>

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
    // Hands the board's accesses on to the sink, in the decoder's form.
    class forward final : public sim::board::access_observer {
    public:
        explicit forward(access_sink& sink) : sink_(sink) {}
        void on_access(const sim::port_access& a) override { sink_.feed(a); }

    private:
        access_sink& sink_;
    };

    sim::board board_;
    std::optional<forward> forward_;
};

}  // namespace korvid::host
