// Writes a capture whose header texts carry terminal escape sequences, as a
// capture made by a hostile hand could: planted_escape.cmake checks that
// korvid-host's --decode and --replay show them escaped.
#include <cstdio>
#include <string>

#include "capture/writer.h"

int main(int argc, char** argv) {
    using namespace korvid::capture;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CAPTURE\n", argv[0]);
        return 2;
    }
    capture_info info;
    info.port_base = 0x2A0;
    info.driver = "\x1b]0;a driver\x07";
    info.host = "\x1b[2Ja host";
    info.clock = "\x1b[31mboard time";
    info.extra = {{"module_file", "KORVID\x1b[5m.dll"},
                  {"module_version", "0.1\r0.0"},
                  {"module_commit",
                   "\x9b"
                   "31m"},
                  {"module_size", "29696"},
                  {"module_sha256", "unknown\x08\x08"}};
    std::string error;
    auto w = capture_writer::create(argv[1], info, error);
    if (!w) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    element e;
    e.kind = element_kind::port_in;
    e.port = 0x2A2;
    w->write(e, 1);
    w->close();
    return w->ok() ? 0 : 1;
}
