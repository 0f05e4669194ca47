// The version and commit come from the build's korvid_build.h, which only
// this file includes: a new commit recompiles nothing else of the program.
#include "tools/host/version.h"

#include "korvid_build.h"

namespace korvid::host {

std::string version_text() {
    return "korvid-host " KORVID_BUILD_VERSION " (commit " KORVID_BUILD_COMMIT ")\n";
}

std::string file_version() { return KORVID_BUILD_VERSION ".0"; }

std::string build_commit() { return KORVID_BUILD_COMMIT; }

}  // namespace korvid::host
