// The tavix executable: hands the process to run_app.
#include "app/run_app.hpp"
#include "base/thread.hpp"

int main(int argc, char** argv) {
  tavix::set_current_thread_name("tavix-main");
  return tavix::app::run_app(argc, argv);
}
