// The `image-gateway` program: the service's own command line (init, serve).

#include <iostream>
#include <string>
#include <vector>

#include "quen_mark/gateway_service/service_cli.hpp"
#include "quen_mark/job_store/db.hpp"
#include "quen_mark/platform/platform.hpp"

int main(int argc, char** argv) {
  // The state folder holds every prompt and picture: nothing in it is for other users' eyes.
  quen_mark::platform::keep_new_files_private();
  // Request bodies of many megabytes would otherwise stay in the allocator's per-thread pools for
  // good. Smaller blocks (the bodies of ordinary uploads) are still reused: a fresh mapping costs a
  // page fault per page on every request. The pools keep some slack because, at glibc's default of
  // 128 KiB, each store operation's connection gave its cache back and faulted it in again, with a
  // cross-core flush each time. The launcher serves the same way and does the same.
  quen_mark::platform::return_large_blocks_to_system();
  quen_mark::stop_sqlite_memory_statistics();
  quen_mark::platform::use_utf8_console();  // its notices and paths are UTF-8
  const std::vector<std::string> args = quen_mark::platform::program_arguments(argc, argv);  // UTF-8
  return quen_mark::service_main(args, std::cout, std::cerr);
}
