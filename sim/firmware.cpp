// Messages the board took, to the boot or to the channels.
#include "sim/firmware.h"

namespace korvid::sim {

void firmware::delivered(const received_frame& frame) {
    if (boot_.running())
        channels_.deliver(frame);
    else
        boot_.deliver(frame);
}

}  // namespace korvid::sim
