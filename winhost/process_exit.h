// Whether the process is exiting: ntdll's own answer, true from the moment
// ExitProcess has stopped every other thread where it was and the loader
// runs the modules' detach. A lock such a thread held is never left, so
// code that runs then takes only locks that are free.
#pragma once

namespace korvid::windows {

// Looked up in ntdll on the first call: make one before the exit, so that
// the exit itself does no lookup.
bool process_exiting();

}  // namespace korvid::windows
