// The embedded simulated board as korvid-host's default board: at the
// configured port, booting with hello, drain, a query, the two firmware files
// and done, each channel a loopback device. It keeps no log of its port
// accesses: the host follows them as they happen.
#pragma once

#include <limits>
#include <optional>

#include "sim/board.h"
#include "tools/host/board_view.h"

namespace korvid::host {

class sim_board_view final : public board_view {
public:
    explicit sim_board_view(std::uint16_t base);

    sim::board& board() { return board_; }
    // What the driver is to reach: the board, until a boot that outlasts
    // limit_boot takes it away.
    platform::machine& machine() { return gate_; }

    std::string description() const override;
    std::uint64_t now_us() const override { return board_.now_us(); }
    void observe(access_sink* sink) override;
    void drop_records() override { board_.clear_records(); }
    void limit_boot(std::uint64_t until_us) override { gate_.boot_until_us = until_us; }
    bool boot_stopped() const override { return gate_.closed; }

private:
    // Hands the board's accesses on to the sink, in the decoder's form.
    class forward final : public sim::board::access_observer {
    public:
        explicit forward(access_sink& sink) : sink_(sink) {}
        void on_access(const sim::port_access& a) override { sink_.feed(a); }

    private:
        access_sink& sink_;
    };

    // The board, or once closed nothing: no attention, every read 0, and the
    // board's clock moving on as for a board that is not there (to the next
    // millisecond at each flag read). The accesses still go to the sink.
    class gate final : public platform::machine {
    public:
        gate(sim::board& board, std::optional<forward>& sink) : board_(board), sink_(sink) {}
        std::uint8_t port_in(std::uint16_t port) override;
        void port_out(std::uint16_t port, std::uint8_t value) override;
        std::uint32_t tick_ms() override { return board_.tick_ms(); }
        void sleep_ms(std::uint32_t ms) override { board_.sleep_ms(ms); }

        std::uint64_t boot_until_us = std::numeric_limits<std::uint64_t>::max();
        bool closed = false;

    private:
        bool open();
        void seen(std::uint16_t port, bool write, std::uint8_t value);
        sim::board& board_;
        std::optional<forward>& sink_;
    };

    sim::board board_;
    std::optional<forward> forward_;
    gate gate_{board_, forward_};
};

}  // namespace korvid::host
