// The environment as the process received it, in UTF-8 whatever the ANSI code page is. Windows only:
// elsewhere the environment is bytes, handed on unchanged.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quen_mark/platform/platform.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace quen_mark::platform {
namespace {

#ifdef _WIN32
// The process's own environment block, where a parent's environment arrives: letters outside every
// ANSI code page, an empty value, a value longer than a first guess of its size, and no value at all.
TEST(EnvironmentTest, ValuesAreReadFromTheProcessEnvironmentInUtf16) {
  const wchar_t* name = L"QUEN_MARK_WIDE_VALUE";
  std::wstring longer;
  std::string longer_utf8;
  for (int i = 0; i < 700; ++i) {
    longer += L"\u1EC5";
    longer_utf8 += "ễ";
  }
  const struct {
    const wchar_t* value;
    std::optional<std::string> read;
  } cases[] = {
      {L"C:\\Users\\Nguy\u1EC5n V\u0103n A\\AppData\\Local", "C:\\Users\\Nguyễn Văn A\\AppData\\Local"},
      {L"", ""},
      {longer.c_str(), longer_utf8},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(::SetEnvironmentVariableW(name, c.value));
    EXPECT_EQ(environment("QUEN_MARK_WIDE_VALUE"), c.read);
  }
}
#endif

}  // namespace
}  // namespace quen_mark::platform
