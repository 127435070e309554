/*
 * Returns the library version as a string literal, which callers must not free.
 */
#include "cordexa/Cordexa.h"

namespace Core {
const char* library_version()
{
    return "1.0";
}
}  // namespace Core
