// The served gateway under pressure on its process: SIGTERM while a handler is stuck behind the
// database lock ends the program promptly with status 0 and a consistent state folder, and running
// out of file descriptors pauses accepting instead of spinning, and serving resumes once they free.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/gateway_process.hpp"
#include "tests/reliability/state_checks.hpp"
#include "tests/reliability/stuck_upload.hpp"
#include "tests/test_support/http_client.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark::testing {
namespace {

TEST(ServeStop, SigtermDuringAStuckUploadEndsPromptlyAndLeavesAConsistentFolder) {
  StuckUpload stuck;
  stuck.stick();
  // Time for the upload to reach its handler, which then waits for the lock (up to 15 s).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const GatewayProcess::Stopped stopped = stuck.gateway.stop_within(std::chrono::seconds(30));
  stuck.unstick();
  EXPECT_TRUE(stopped.in_time) << stuck.gateway.log_tail();
  EXPECT_EQ(stopped.status, 0) << stuck.gateway.log_tail();
  // The grace is 3 s and the handler would wait 15 s for the lock; the bound sits between the two, far
  // enough above the grace for a loaded machine. How fast the stop is, bench/serve_stop_bench measures.
  EXPECT_LT(stopped.seconds, 10.0) << "a stuck handler gets a short grace, not its whole wait";

  const auto problems = check_state_folder(stuck.gateway.state(), StateCheckOptions{});
  EXPECT_EQ(problems, std::vector<std::string>{});
  // The interrupted upload left nothing behind: after a restart it is simply made again.
  stuck.gateway.start();
  HttpClient again(stuck.gateway.port());
  const HttpResponse completed = again.request("POST", stuck.upload.target, stuck.upload.fields, stuck.upload.body);
  EXPECT_EQ(completed.status, 200) << completed.body;
  EXPECT_EQ(completed.json().at("status"), "succeeded");
  EXPECT_EQ(stuck.gateway.stop(), 0) << stuck.gateway.log_tail();
}

std::size_t count_lines_with(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class DescriptorExhaustion : public ::testing::Test {
 protected:
  // Serves under an open-file limit of `soft` (and `hard`) descriptors.
  void start(rlim_t soft, rlim_t hard) {
    gateway.init();
    gateway.limit_descriptors(soft, hard);
    gateway.start();
  }

  TempDir dir;
  GatewayProcess gateway{dir / "state", dir / "gateway.log"};
};

TEST_F(DescriptorExhaustion, AcceptingPausesInsteadOfSpinningAndResumes) {
  start(64, 64);
  // More connections than descriptors: the rest wait in the listen queue, unaccepted.
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<HttpClient>(gateway.port()));
  const double cpu_before = gateway.cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // within the idle connections' 5 s
  const double cpu_used = gateway.cpu_seconds() - cpu_before;
  EXPECT_LT(cpu_used, 0.5) << "a loop retrying accept at once would use the whole 2 s";
  EXPECT_EQ(count_lines_with(gateway.log_tail(1 << 20), "Cannot accept connections"), 1u) << gateway.log_tail();

  idle.clear();
  bool answered = false;
  for (int tries = 0; tries < 100 && !answered; ++tries) {
    try {
      HttpClient client(gateway.port());
      answered = client.request("GET", "/health").status == 200;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(answered) << "serving resumes once descriptors are free";
  EXPECT_EQ(gateway.stop(), 0);
}

TEST_F(DescriptorExhaustion, SoftLimitIsRaisedToTheHardLimitAtStart) {
  start(64, 4096);
  EXPECT_EQ(gateway.soft_descriptor_limit(), 4096);
  EXPECT_EQ(gateway.stop(), 0);
}

}  // namespace
}  // namespace quen_mark::testing
