// korvid-host on this machine: the driver linked in, the simulated board
// attached to the native platform.
#include <cstdio>
#include <string>

#include "link/board_link.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "tools/firmware_dir.h"
#include "tools/host/host_app.h"
#include "tools/host/sim_board.h"

int main(int argc, char** argv) {
    using namespace korvid::host;
    auto started = start_from_command_line(argc, argv, DEFAULT_FIRMWARE_DIR);
    if (auto* status = std::get_if<int>(&started)) return *status;
    prepared_run& run = std::get<prepared_run>(started);

    std::FILE* const lines = run.lines_to_stderr() ? stderr : stdout;
    console out(lines, stderr, stderr_is_terminal());
    sim_board_view board(run.options.port);
    korvid::platform::attach_machine(&board.board());
    driver_binding const driver{[] {
                                    korvid::module_load();
                                    return std::string();
                                },
                                korvid::module_unload, device_init};
    int const status = run_host(run, driver, board, out);
    korvid::platform::attach_machine(nullptr);
    return status;
}
