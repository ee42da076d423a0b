/*
 * Checks that write_atomically creates, then replaces, a file's whole content, including embedded
 * NUL bytes and empty content, without leaving a temporary entry beside it. It also checks that
 * the new file's permissions follow the process umask. On failure it must throw std::system_error
 * naming the path, keep whatever the target held and remove its temporary file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "quen_mark/support/atomic_file.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;

// Counts only the folder's direct entries, without recursing, so a stray temporary file beside the
// target shows up as an extra entry.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(WriteAtomicallyTest, CreatesThenReplacesLeavingOnlyTheTarget) {
  testing::TempDir dir;
  const fs::path target = dir / "picture.png";
  write_atomically(target, "first");
  EXPECT_EQ(testing::read_file(target), "first");
  // The explicit length 12 keeps the NUL and the bytes after it; a bare literal would stop at the
  // NUL.
  write_atomically(target, std::string("second\0bytes", 12));
  EXPECT_EQ(testing::read_file(target), std::string("second\0bytes", 12));
  write_atomically(target, "");
  EXPECT_EQ(testing::read_file(target), "");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteAtomicallyTest, MakesAnOrdinaryFileRespectingTheUmask) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits and umask; a Windows file inherits its folder's access list";
#endif
  testing::TempDir dir;
  // With mask 027 the expected result is 0640, owner read-write and group read; the old mask is
  // restored before checking so later tests see the usual mask.
  const mode_t old_mask = ::umask(027);
  write_atomically(dir / "a.png", "x");
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir / "a.png").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(WriteAtomicallyTest, FailureLeavesNoTemporaryFileAndKeepsTheTarget) {
  testing::TempDir dir;
  // Replacing a non-empty folder fails at the rename, after the temporary file was written.
  fs::create_directory(dir / "target");
  testing::write_file(dir / "target" / "inside", "keep");
  try {
    write_atomically(dir / "target", "bytes");
    ADD_FAILURE() << "replaced a folder";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("target"), std::string::npos) << error.what();
  }
  // One entry, the folder itself, means the temporary file written before the failed rename was
  // removed.
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_EQ(testing::read_file(dir / "target" / "inside"), "keep");
}

TEST(WriteAtomicallyTest, MissingFolderFails) {
  testing::TempDir dir;
  EXPECT_THROW(write_atomically(dir / "absent" / "a.png", "x"), std::system_error);
  // Zero entries: the failed write created nothing in the parent folder either.
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

}  // namespace
}  // namespace quen_mark
