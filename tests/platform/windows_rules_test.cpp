// The decisions the Windows layer takes over numbers from the system, as tables: Wine cannot make a
// junction or a cloud placeholder, nor a console shared with Explorer, so these are proven here.

#include <gtest/gtest.h>

#include <cstdint>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark::platform {
namespace {

TEST(HeldFileErrorTest, OnlyAnotherProgramsPassingHoldIsWaitedFor) {
  struct Case {
    const char* name;
    std::uint32_t error;
    bool lasting_denial;
    bool retried;
  };
  const Case cases[] = {
      {"ERROR_SHARING_VIOLATION", 32, false, true},
      {"ERROR_SHARING_VIOLATION on a folder", 32, true, true},
      {"ERROR_LOCK_VIOLATION", 33, false, true},
      {"ERROR_ACCESS_DENIED on a held file", 5, false, true},
      {"ERROR_ACCESS_DENIED on a folder or read-only file", 5, true, false},
      {"ERROR_FILE_NOT_FOUND", 2, false, false},
      {"ERROR_PATH_NOT_FOUND", 3, false, false},
      {"ERROR_FILE_EXISTS", 80, false, false},
      {"ERROR_ALREADY_EXISTS", 183, false, false},
      {"ERROR_DISK_FULL", 112, false, false},
      {"ERROR_NOT_SAME_DEVICE", 17, false, false},
      {"no error", 0, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_held_file_error(c.error, c.lasting_denial), c.retried) << c.name;
  }
}

TEST(LinkReparseTagTest, SymbolicLinksAndJunctionsAloneAreLinks) {
  struct Case {
    const char* name;
    std::uint32_t tag;
    bool link;
  };
  const Case cases[] = {
      {"IO_REPARSE_TAG_SYMLINK", 0xA000000C, true},
      {"IO_REPARSE_TAG_MOUNT_POINT (junction)", 0xA0000003, true},
      {"IO_REPARSE_TAG_CLOUD (OneDrive placeholder)", 0x9000001A, false},
      {"IO_REPARSE_TAG_CLOUD_3", 0x9000301A, false},
      {"IO_REPARSE_TAG_CLOUD_F", 0x9000F01A, false},
      {"IO_REPARSE_TAG_DEDUP", 0x80000013, false},
      {"IO_REPARSE_TAG_WOF (compressed system file)", 0x80000017, false},
      {"IO_REPARSE_TAG_APPEXECLINK", 0x8000001B, false},
      {"IO_REPARSE_TAG_LX_SYMLINK (WSL's own, which Windows does not follow)", 0xA000001D, false},
      {"no tag", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_link_reparse_tag(c.tag), c.link) << c.name;
  }
}

TEST(OwnConsoleTest, OnlyAConsoleServingThisProcessAloneOnStandardInputIsItsOwn) {
  struct Case {
    const char* name;
    std::uint32_t processes;
    bool input_is_console;
    bool own;
  };
  const Case cases[] = {
      {"double-clicked: its own console", 1, true, true},
      {"double-clicked, standard input redirected to a file", 1, false, false},
      {"from cmd or PowerShell, which share the console", 2, true, false},
      {"from a terminal through a further shell", 3, true, false},
      {"no console at all", 0, false, false},
      {"no console, input handle of a console kind regardless", 0, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_own_console(c.processes, c.input_is_console), c.own) << c.name;
  }
}

}  // namespace
}  // namespace quen_mark::platform
