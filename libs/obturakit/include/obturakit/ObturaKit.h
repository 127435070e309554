#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define OBK_EXPORT __attribute__((visibility("default")))

/// Version text of the kit.
OBK_EXPORT const char* OBKLibraryVersion(void);

#ifdef __cplusplus
}
#endif
