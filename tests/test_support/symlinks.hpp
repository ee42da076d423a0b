#pragma once
// Tests of how links are resolved make symbolic links. MinGW's std::filesystem cannot create them
// (create_symlink fails with "Function not implemented"), so on Windows those tests skip themselves.

#include <gtest/gtest.h>

#ifdef _WIN32
#define QUEN_MARK_SKIP_WITHOUT_SYMLINKS() \
  GTEST_SKIP() << "needs symbolic links, which MinGW's std::filesystem cannot create"
#else
#define QUEN_MARK_SKIP_WITHOUT_SYMLINKS() static_cast<void>(0)
#endif
