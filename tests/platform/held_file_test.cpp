// Another program (an antivirus, the indexer, an image viewer) holding a picture open for a moment
// without sharing its deletion: on Windows the rename and the removal wait for it briefly; a hold
// that outlasts the wait still fails as before. The C runtime opens files that way (sharing reading
// and writing, not deletion), so a plain stream stands in for the other program.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "quen_mark/platform/platform.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark::platform {
namespace {

namespace fs = std::filesystem;
using quen_mark::testing::read_file;
using quen_mark::testing::TempDir;
using quen_mark::testing::write_file;
using namespace std::chrono_literals;

// Holds `path` open from construction until release(), or for `hold` on a thread of its own.
class Holder {
 public:
  explicit Holder(const fs::path& path) : stream_(std::make_unique<std::ifstream>(path, std::ios::binary)) {
    EXPECT_TRUE(stream_->is_open()) << path;
  }
  ~Holder() {
    if (releaser_.joinable()) releaser_.join();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  void release_after(std::chrono::milliseconds hold) {
    releaser_ = std::thread([this, hold] {
      std::this_thread::sleep_for(hold);
      stream_.reset();
    });
  }
  void release() { stream_.reset(); }

 private:
  std::unique_ptr<std::ifstream> stream_;
  std::thread releaser_;
};

void replace_with_new(const fs::path& target) {
  write_file_durably(target.parent_path() / "next.tmp", target, "new", Publish::replace, FileAccess::ordinary);
}

TEST(HeldFileTest, FileHeldForAMomentIsReplacedOrRemovedOnceLetGo) {
  TempDir dir;
  const fs::path target = dir / "picture.png";
  const fs::path aside = dir / "aside.removed";

  write_file(target, "old");
  Holder replaced(target);
  replaced.release_after(300ms);
  replace_with_new(target);
  EXPECT_EQ(read_file(target), "new");

  Holder removed(target);
  removed.release_after(300ms);
  EXPECT_TRUE(remove_file(target, aside));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(dir / "next.tmp"));
}

TEST(HeldFileTest, FileHeldForGoodFailsAsBeforeAfterTheWait) {
#ifndef _WIN32
  GTEST_SKIP() << "only Windows refuses to rename or remove a file that another program holds open";
#endif
  TempDir dir;
  const fs::path target = dir / "picture.png";
  write_file(target, "old");
  Holder holder(target);

  EXPECT_THROW(replace_with_new(target), fs::filesystem_error);
  EXPECT_THROW(remove_file(target, dir / "aside.removed"), fs::filesystem_error);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(dir / "next.tmp"));

  holder.release();
  EXPECT_TRUE(remove_file(target, dir / "aside.removed"));
}

}  // namespace
}  // namespace quen_mark::platform
