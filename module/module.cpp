// The module's load and unload: the link lock's life, the module-wide state
// at its load values, and the reset of a configured board at unload.
#include "module/module.h"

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
    if (board_configured()) write_command(CMD_RESET);
    destroy_link_lock();
}

}  // namespace korvid
