#pragma once
// Export marker of libCordexa, the USB transport library. Everything not marked stays
// inside the library (hidden visibility by default).

#define CORDEXA_EXPORT __attribute__((visibility("default")))

namespace Core {
/// Version text of the library, for the application's log.
CORDEXA_EXPORT const char* library_version();
}  // namespace Core
