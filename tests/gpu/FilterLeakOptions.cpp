// Leak-checker settings of the programs that link the GPU filter classes: the image records
// and the tone stages bring codec libraries whose dynamic thread-local storage beside pocl's
// crashes the checker's walk of those blocks at the check. Thread-local storage stays
// unscanned, and the suppressions name what libraries then keep only there.

extern "C" __attribute__((used)) const char* __lsan_default_options()
{
    return "use_tls=0:suppressions=" LG_TEST_SOURCE_DIR "/tests/gpu/filter-tls-leaks.supp";
}
