// korvid-host's version, as --version prints it.
#pragma once

#include <string>

namespace korvid::host {

// "korvid-host 0.1.0 (commit ...)" and a line feed: the project's version and
// the commit the program was built from.
std::string version_text();
// The same as a Windows file version, "0.1.0.0", and the commit alone: what
// a capture names for the driver linked into korvid-host.
std::string file_version();
std::string build_commit();

}  // namespace korvid::host
