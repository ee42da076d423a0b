// Windows only: prints "code page N", N the output code page of the console it runs in, so that a
// check can see what a program run before it in the same console left there.

#include <windows.h>

#include <string>

int main() {
  // One write: the C runtime would hand a console its text one byte at a time.
  const std::string line = "code page " + std::to_string(::GetConsoleOutputCP()) + "\r\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  return 0;
}
