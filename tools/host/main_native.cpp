// korvid-host on this machine: the driver linked in, the simulated board
// attached to the native platform.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "link/board_link.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "tools/firmware_dir.h"
#include "tools/host/capture_commands.h"
#include "tools/host/file_identity.h"
#include "tools/host/host_app.h"
#include "tools/host/host_runtime.h"
#include "tools/host/report_command.h"
#include "tools/host/safe_text.h"
#include "tools/host/sim_board.h"
#include "tools/host/version.h"

namespace {

// This program's file: the one that runs, else the name it was started by.
std::string program_path(const char* argv0) {
    std::error_code ec;
    // The link names the running binary even when argv[0] is a bare name the shell found through
    // PATH. The error_code overload reports a missing /proc through ec instead of throwing, so the
    // fallback below gets its turn.
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // absolute() only puts the current directory in front of a relative name; it doesn't search
    // PATH.
    if (ec || program.empty()) program = std::filesystem::absolute(argv0 ? argv0 : "", ec);
    return program.string();
}

// The driver is linked in: the module a capture names is this program.
korvid::capture::module_identity this_program(const std::string& path) {
    korvid::capture::module_identity id;
    korvid::capture::identify_file(path, id);
    // Version and commit are set after identify_file, so the build's own values stand whatever it
    // filled in.
    id.version = korvid::host::file_version();
    id.commit = korvid::host::build_commit();
    return id;
}

}  // namespace

static int host_main(int argc, char** argv) {
    using namespace korvid::host;
    std::string const program = program_path(argc > 0 ? argv[0] : nullptr);
    auto started = start_from_command_line(
        argc, argv,
        std::filesystem::path(program).parent_path().string() + "/" + DEFAULT_FIRMWARE_FOLDER);
    if (auto* status = std::get_if<int>(&started)) return *status;
    prepared_run& run = std::get<prepared_run>(started);

    const host_options& o = run.options;
    namespace capture = korvid::capture;
    if (!o.decode.empty()) return decode_with_report(o, stdout, stderr);
    std::FILE* const lines = run.lines_to_stderr() ? stderr : stdout;
    console out(lines, stderr, stderr_is_terminal());
    if (!o.replay.empty()) {
        // The driver is linked in and no other can be loaded: --module may
        // name this program only.
        if (!o.module.empty() && identify(o.module) != identify(program)) {
            std::fprintf(stderr,
                         "korvid-host: --module '%s': natively the replay runs only the driver "
                         "linked into korvid-host ('%s'); another build of the module is "
                         "replayed by korvid-host.exe, which loads the KORVID.dll that --module "
                         "names\n",
                         shown_safely(o.module).c_str(), shown_safely(program).c_str());
            return EXIT_USAGE;
        }
        runtime().set_console(&out);
        runtime().set_firmware_folder(o.firmware);
        return replay_command(o.replay, {korvid::module_load, korvid::module_unload, device_init},
                              korvid::platform::attach_machine, this_program(program), stdout,
                              stderr, o.module);
    }
    sim_board_view board(run.options.port);
    // --capture: the recorder between the driver and the board.
    std::unique_ptr<live_capture> recording;
    if (!o.capture.empty()) {
        std::string error;
        bool opened = false;
        recording = live_capture::start(
            o.capture, o.port, "the driver linked into korvid-host",
            capture::host_description("korvid-host"), this_program(program), board.machine(),
            [&board] { return board.now_us(); }, error, &opened);
        if (!recording) {
            // A capture that can't be made is a usage error; one whose
            // header can't be written (a full disk) fails at run time.
            std::fprintf(stderr, "korvid-host: %s\n", error.c_str());
            return opened ? EXIT_FAILED : EXIT_USAGE;
        }
    }
    korvid::platform::attach_machine(recording ? &recording->machine() : &board.machine());
    driver_binding const driver{[&] {
                                    if (recording) recording->loading();
                                    korvid::module_load();
                                    return std::string();
                                },
                                [&] {
                                    if (recording) recording->unloading();
                                    korvid::module_unload();
                                },
                                recording ? recording->wrap(device_init) : device_init};
    int status = run_host(run, driver, board, out);
    korvid::platform::attach_machine(nullptr);
    if (recording && !recording->finish()) {
        std::fprintf(stderr, "korvid-host: %s; the capture is incomplete\n",
                     recording->error().c_str());
        status = EXIT_FAILED;
    }
    return status;
}

int main(int argc, char** argv) { return korvid::host::run_guarded(host_main, argc, argv); }
