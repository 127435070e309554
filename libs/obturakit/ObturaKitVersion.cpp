/*
 * Hands C callers the kit's version as a static string, not to be freed.
 */
#include "obturakit/ObturaKit.h"

extern "C" const char* OBKLibraryVersion(void)
{
    return "1.0";
}
