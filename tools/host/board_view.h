// What the host needs to know about the board it runs against, whichever way
// the driver reaches it: the board's clock and each port access as it
// happens. Whatever the board keeps of its own accord it may drop between
// two calls into the driver, so that a long run stays in constant memory.
#pragma once

#include <cstdint>
#include <string>

#include "wire/trace_decoder.h"

namespace korvid::host {

// Takes each port access as it happens.
class access_sink {
public:
    virtual ~access_sink() = default;
    virtual void feed(const wire::port_access& a) = 0;
};

class board_view {
public:
    virtual ~board_view() = default;
    // One line on what the board is and how it boots.
    virtual std::string description() const = 0;
    virtual std::uint64_t now_us() const = 0;
    // Hands every port access from now on to sink; nullptr stops it.
    virtual void observe(access_sink* sink) = 0;
    // Drops the board's own records of what the driver did so far.
    virtual void drop_records() = 0;
    // From now on, a boot not over (the board not yet running its channels)
    // by board time until_us is stopped: the board is taken away, as far as
    // the driver can tell, so that every wait of the driver runs out and
    // device_init returns. A real board can't be taken away.
    virtual void limit_boot(std::uint64_t until_us) { (void)until_us; }
    // Whether limit_boot's time came before the boot was over.
    virtual bool boot_stopped() const { return false; }
};

}  // namespace korvid::host
