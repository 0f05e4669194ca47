// Reads two captures of the same run and prints where their port traffic
// first differs: the number of the first machine element (port access, tick
// read or sleep) that is not the same in both, counted from 1, and each
// side's element described. The planted-change test compares this with what
// the replay reports.
#include <cstdio>
#include <string>

#include "capture/format.h"
#include "capture/reader.h"

namespace {

using korvid::capture::capture_reader;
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

int main(int argc, char** argv) {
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
