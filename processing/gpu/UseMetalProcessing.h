#pragma once
// The GPU switch of the processing stages: they run on a pooled device only when the pool has
// one and the user allows it with the application's boolean default "gpuExport" (absent = off).

/// True when the user default "gpuExport" is on and the device pool holds a device. The
/// default is read first, so with it off the pool is not built.
bool UseMetalProcessing();
