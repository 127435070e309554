#pragma once
// Shared between the host side of CMetalInterpolate and its kernel text.

/// Adds the demosaic kernels to the program's OpenCL C library (once).
void RegisterMetalInterpolateKernels();
