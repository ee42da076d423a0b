#pragma once
// The benchmark process's own memory figures, from Linux's /proc/self.

#include <fstream>
#include <string>

// A kB figure of /proc/self/status ("VmRSS", "VmHWM"); -1 when the field is missing.
inline double own_status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
  }
  return -1;
}

// Starts a new peak: VmHWM becomes the present resident set (Linux 4.0 and later).
inline void reset_own_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
