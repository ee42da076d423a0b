#include <gtest/gtest.h>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark::platform {
namespace {

// How a Windows program splits its command line (the C runtime's rules, as CommandLineToArgvW):
// the program name runs to the next quote or blank without escapes; then 2n backslashes before a
// quote give n and toggle quoting, 2n+1 give n and a literal quote, other backslashes are literal.
std::vector<std::string> split_like_windows(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    const auto close = line.find('"', 1);
    program = line.substr(1, close - 1);
    i = close == std::string::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  args.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++i, ++backslashes;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
}

TEST(WindowsCommandLineTest, EveryArgumentSurvivesTheRoundTrip) {
  const std::vector<std::vector<std::string>> cases{
      {"netstat", "-ano", "-p", "TCP"},
      {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe", "--user-data-dir=C:\\Users\\Jo Li\\p",
       "https://chatgpt.com/#image-gateway-profile=chatgpt-2"},
      {"icacls", "C:\\state dir\\credentials.json", "/inheritance:r", "/grant:r", "Jane Doe:F"},
      {"prog", ""},
      {"prog", "say \"hi\"", "trailing\\", "dir with space\\", "\\\\server\\share", "a\\\\\"b", "tab\there"},
      {"prog", "%PATH% & del x | y > z ^"},  // the shell's characters are plain text without a shell
  };
  for (const auto& args : cases) {
    const std::string line = windows_command_line(args);
    EXPECT_EQ(split_like_windows(line), args) << line;
  }
  EXPECT_EQ(windows_command_line({"taskkill", "/PID", "42", "/T", "/F"}), "taskkill /PID 42 /T /F");
  EXPECT_EQ(windows_command_line({"C:\\Program Files\\a.exe", "x y"}), "\"C:\\Program Files\\a.exe\" \"x y\"");
}

}  // namespace
}  // namespace quen_mark::platform
