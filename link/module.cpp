// The module's load and unload: the link lock's life, the module-wide state
// at its load values, and the reset of a configured board at unload.
#include "channels/channels.h"
#include "host/host_services.h"
#include "link/board_link.h"
#include "startup/startup.h"

namespace korvid {

void module_load() {
    host_entry_hook();
    create_link_lock();
    reset_link_state();
    reset_channel_state();
    reset_startup_state();
}

void module_unload() {
    host_entry_hook();
    if (port_base != 0)
        port_write(static_cast<std::uint16_t>(port_base + PORT_CMD_STATUS), CMD_RESET);
    destroy_link_lock();
}

}  // namespace korvid
