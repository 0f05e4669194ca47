# The 32-bit Windows build: KORVID.dll and its Wine tests. (Filled in by the
# Windows build work.)
message(FATAL_ERROR "The Windows build is not there yet")
