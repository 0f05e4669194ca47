// The module's load and unload: the top of the driver, the one place that
// knows every subsystem. On Windows the loader's notification (DllMain)
// calls these; natively the program that links the driver does.
#pragma once

namespace korvid {

// Creates the link lock and puts the module-wide state of every subsystem
// back to its load values.
void module_load();
// Resets a configured board, without taking the lock, and destroys the lock.
void module_unload();

}  // namespace korvid
