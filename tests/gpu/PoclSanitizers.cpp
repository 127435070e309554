// Sanitizer settings of the test programs that run pocl.
//
// Memory that the OpenCL loader, pocl and the LLVM inside it keep until exit; none of ours.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions()
{
    return "leak:libpocl.so\n"
           "leak:libLLVM\n"
           "leak:libclang-cpp.so\n"
           "leak:libOpenCL.so\n";
}

// LLVM puts an alternate signal stack of its own on a thread that compiles a kernel; the
// sanitizer would then fail to unmap its own one when that thread ends.
extern "C" __attribute__((used)) const char* __asan_default_options()
{
    return "use_sigaltstack=0";
}
