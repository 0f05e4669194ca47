/* The public header compiles as plain C, and its slot table holds twelve slots. */
#include "korvid.h"

_Static_assert(sizeof(driver_table) == 12 * sizeof(void (*)(void)), "twelve slots");
_Static_assert(ERR_REQUEST == 0xFFF2u, "ERR_REQUEST");
_Static_assert(OPT_VERBOSE == 1u, "OPT_VERBOSE");
_Static_assert(HOST_ORDINAL_FILE_PREFIX == 12 && HOST_ORDINAL_MESSAGE == 20 &&
                   HOST_ORDINAL_ENTRY_HOOK == 44,
               "service ordinals");

/* ISO C wants at least one definition in a translation unit. */
int korvid_public_header_is_c(void) { return 1; }
