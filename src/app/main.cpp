// The tavix executable: hands the process to run_app.
#include <malloc.h>

#include <cstdlib>

#include "app/run_app.hpp"
#include "base/thread.hpp"

namespace {

// glibc gives each thread that finds the arenas busy an arena of its own,
// up to eight per core, and an arena keeps what was freed in it. This
// process runs about a hundred threads and starts and ends more with every
// rejoin of a meeting, so its memory grew with each rejoin until every
// arena had been made: over rounds of 40 metadata changes and a rejoin, the
// sharer grew by about 950 KiB a round with the default, 300 to 700 KiB
// with four arenas and 215 KiB with two, the arenas' own part of it then
// staying put. Four keep it bounded without making a hundred threads queue
// on two locks; the threads' own caches take small allocations without
// them. MALLOC_ARENA_MAX, when set, has the last word.
void bound_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, 4);  // NOLINT(concurrency-mt-unsafe): called first in main, before any thread
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// A sanitized build checks for leaks when the user quits. The toolkits open
// libraries and close them again (Qt's GL probe, the web engine's), and what
// such a library left behind is then reported from an address no longer
// mapped, which no suppression can name. In that build a library once opened
// stays mapped, so each report names its library. Other builds leave
// dlclose alone.
extern "C" int dlclose(void*) { return 0; }
#endif

int main(int argc, char** argv) {
  bound_malloc_arenas();  // before any thread starts
  tavix::set_current_thread_name("tavix-main");
  return tavix::app::run_app(argc, argv);
}
