// A library the panic helper loads only after logging has started, so that
// a crash inside it shows whether the evidence names late-loaded images.

namespace {
volatile int* volatile g_null = nullptr;
}

extern "C" [[gnu::noinline, gnu::visibility("default")]] void tavix_crash_in_late_library() { *g_null = 11; }
