#pragma once

#define CORDEXA_EXPORT __attribute__((visibility("default")))

namespace Core {
/// Version text of the library, for the application's log.
CORDEXA_EXPORT const char* library_version();
}  // namespace Core
