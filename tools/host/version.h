// korvid-host's version, as --version prints it.
#pragma once

#include <string>

namespace korvid::host {

// "korvid-host 0.1.0 (commit ...)" and a line feed: the project's version and
// the commit the program was built from.
std::string version_text();

}  // namespace korvid::host
