#pragma once
// Tests that run on pocl: its kernel cache lives in the build tree, and its CPU device is
// allowed as a GPU device. Call before the first use of the pool.

#include "core/foundation/DebugManager.h"

#include <cstdlib>

namespace lgtest {

inline void UseCpuOpenCL()
{
    static const bool done = [] {
        setenv("POCL_CACHE_DIR", LG_POCL_CACHE_DIR, 1);
        gDebugManager->SetValue("gpuAllowCpuDevice", false, 1);
        return true;
    }();
    (void)done;
}

}  // namespace lgtest
