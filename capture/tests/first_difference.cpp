// Reads two captures of the same run and prints where their port traffic
// first differs: the number of the first machine element (port access, tick
// read or sleep) that is not the same in both, counted from 1, and each
// side's element described. The planted-change test compares this with what
// the replay reports.
//
// With --first-write CAPTURE: the number of the checksum byte of the first
// write request in the capture (where a driver that changes a byte of a
// write's data first departs), its thread, and the byte described; for a
// capture of several threads, whose run no second capture repeats.
#include <cstdio>
#include <string>
#include <vector>

#include "capture/format.h"
#include "capture/reader.h"

namespace {

using korvid::capture::capture_reader;
using korvid::capture::describe;
using korvid::capture::element;

bool next_machine(capture_reader& r, element& e) {
    while (r.next(e))
        if (e.is_machine()) return true;
    return false;
}

bool same(const element& a, const element& b) {
    return a.kind == b.kind && a.port == b.port && a.value == b.value;
}

}  // namespace

// Frame bytes are counted per thread: another thread's tick read may come
// between two bytes of a frame, never another thread's port access.
int first_write(const char* path) {
    std::string error;
    auto r = capture_reader::open(path, error);
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", path, error.c_str());
        return 2;
    }
    std::uint16_t const data = r->info().port_base;
    struct frame {
        std::size_t at = 0;
        unsigned long long checksum_number = 0;
        element checksum;
    };
    std::vector<frame> frames;
    element e;
    unsigned long long n = 0;
    while (r->next(e)) {
        if (!e.is_machine()) continue;
        ++n;
        if (frames.size() <= e.thread) frames.resize(e.thread + 1u);
        frame& f = frames[e.thread];
        if (e.kind != korvid::capture::element_kind::port_out || e.port != data) {
            f.at = 0;
            continue;
        }
        if (f.at == 1) {
            f.checksum_number = n;
            f.checksum = e;
        }
        if (f.at == 6 && e.value == 0x34) {
            std::printf("%llu\nthread %u\n%s\n", f.checksum_number, e.thread + 1u,
                        describe(f.checksum, data).c_str());
            return 0;
        }
        ++f.at;
    }
    std::printf("no write request\n");
    return 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--first-write") return first_write(argv[2]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FIRST.kcap SECOND.kcap\n", argv[0]);
        return 2;
    }
    std::string error;
    auto first = capture_reader::open(argv[1], error);
    if (!first) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 2;
    }
    auto second = capture_reader::open(argv[2], error);
    if (!second) {
        std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
        return 2;
    }
    std::uint16_t const base = first->info().port_base;
    element a;
    element b;
    for (unsigned long long n = 1;; ++n) {
        bool const more_a = next_machine(*first, a);
        bool const more_b = next_machine(*second, b);
        if (!more_a && !more_b) {
            std::printf("no difference\n");
            return 1;
        }
        if (more_a != more_b || !same(a, b)) {
            std::printf("%llu\n%s\n%s\n", n, more_a ? describe(a, base).c_str() : "(end)",
                        more_b ? describe(b, base).c_str() : "(end)");
            return 0;
        }
    }
}
