/*
 * Reads the system clock as fractional seconds since its epoch.
 */
#include "quen_mark/support/clock.hpp"

#include <chrono>

namespace quen_mark {

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quen_mark
