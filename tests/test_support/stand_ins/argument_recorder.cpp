// A stand-in for a program the tests start (a browser, an opener, icacls), built for the platform under
// test: it writes the name it was started by and its arguments, one per line, into the file that
// QUEN_MARK_RECORD_FILE names (through a temporary name, so a reader never sees half), says so on
// both output streams, and exits with QUEN_MARK_RECORD_STATUS (default 0).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "quen_mark/platform/platform.hpp"

int main(int argc, char** argv) {
  namespace platform = quen_mark::platform;
  const auto record = platform::environment("QUEN_MARK_RECORD_FILE");
  if (!record || argc < 1) return 2;
  std::string text = std::string(argv[0]) + "\n";
  for (const std::string& argument : platform::program_arguments(argc, argv)) text += argument + "\n";
  const std::filesystem::path target = platform::path_from_utf8(*record);
  const std::filesystem::path partial = platform::path_from_utf8(*record + ".partial");
  std::ofstream(partial, std::ios::binary) << text;
  std::filesystem::rename(partial, target);
  std::cout << "recorded" << std::endl;
  std::cerr << "recorded" << std::endl;
  return std::stoi(platform::environment("QUEN_MARK_RECORD_STATUS").value_or("0"));
}
