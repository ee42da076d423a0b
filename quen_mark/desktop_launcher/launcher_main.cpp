// The program file OVPlotweaveImageGateway: always the desktop launcher; it reads no arguments.

#include "quen_mark/desktop_launcher/gateway_main.hpp"
#include "quen_mark/job_store/db.hpp"
#include "quen_mark/platform/platform.hpp"

int main() {
  quen_mark::platform::use_utf8_console();  // first: the earliest error's closing prompt is Vietnamese
  quen_mark::platform::keep_new_files_private();  // as image-gateway does, before anything is created
  quen_mark::platform::return_large_blocks_to_system();  // as image-gateway does, for the same reasons
  quen_mark::stop_sqlite_memory_statistics();
  return quen_mark::launcher_main(quen_mark::system_host());
}
