// Sanitizer settings of the test programs that run pocl.
#include <gtest/gtest.h>

// Memory that the OpenCL loader, pocl and the LLVM inside it keep until exit; none of ours.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions()
{
    return "leak:libpocl.so\n"
           "leak:libLLVM\n"
           "leak:libclang-cpp.so\n"
           "leak:libOpenCL.so\n";
}

// The leak checker's walk of the threads' dynamic thread-local storage (pocl's and LLVM's, and
// that of the codec libraries the image records and the tone stages bring) crashes it now and
// then ("Tracer caught signal 11"). Thread-local storage stays unscanned, and the suppressions
// name what libraries then keep only there.
extern "C" __attribute__((used)) const char* __lsan_default_options()
{
    return "use_tls=0:suppressions=" LG_TEST_SOURCE_DIR "/tests/gpu/filter-tls-leaks.supp";
}

// LLVM puts an alternate signal stack of its own on a thread that compiles a kernel; the
// sanitizer would then fail to unmap its own one when that thread ends.
extern "C" __attribute__((used)) const char* __asan_default_options()
{
    return "use_sigaltstack=0";
}

// Present only in sanitized builds.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace {

// The leak check normally runs at exit, after the static destructors have released the
// OpenCL context: pocl then lets its worker threads end, and a thread that ends while the
// check stops and scans the others leaves a stale stack range behind, which crashes the
// checker now and then. Checking once after the last test, while every pocl thread still
// waits for work, scans the same memory without that race; the check at exit is then skipped.
class LeakCheckBeforeExit : public testing::Environment {
public:
    void TearDown() override
    {
        if (__lsan_do_leak_check != nullptr)
            __lsan_do_leak_check();
    }
};

[[maybe_unused]] testing::Environment* const kLeakCheck = testing::AddGlobalTestEnvironment(new LeakCheckBeforeExit);

} // namespace
