// korvid-host on this machine: the driver linked in, the simulated board
// attached to the native platform.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "link/board_link.h"
#include "platform/native/machine.h"
#include "tools/firmware_dir.h"
#include "tools/host_app.h"
#include "tools/sim_board.h"

namespace {

// Puts the message on stderr under the program's name and hands back EXIT_USAGE, so main can
// report and leave in one return.
int usage_failure(const std::string& message) {
    std::fprintf(stderr, "korvid-host: %s\n", message.c_str());
    return korvid::host::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace korvid::host;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = parse_options(args);
    if (auto* e = std::get_if<usage_error>(&parsed)) return usage_failure(e->message);
    host_options options = std::get<host_options>(std::move(parsed));
    if (options.help) {
        std::fputs(help_text().c_str(), stdout);
        return EXIT_OK;
    }
    // options is moved from here, so the code below takes the port from run.options and must not
    // go back to options.
    auto prepared = prepare_run(std::move(options), DEFAULT_FIRMWARE_DIR);
    if (auto* e = std::get_if<std::string>(&prepared)) return usage_failure(*e);
    // run is a reference into prepared, which has to stay alive and unchanged until run_host has
    // returned.
    prepared_run& run = std::get<prepared_run>(prepared);

    console out(stdout, stderr, stderr_is_terminal());
    sim_board_view board(run.options.port);
    korvid::platform::attach_machine(&board.board());
    driver_binding const driver{[] {
                                    korvid::module_load();
                                    return std::string();
                                },
                                korvid::module_unload, device_init};
    int const status = run_host(run, driver, board, out);
    // The platform was given a pointer to the local board, so the pointer is cleared before main
    // returns and the board is destroyed.
    korvid::platform::attach_machine(nullptr);
    return status;
}
