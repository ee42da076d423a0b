#pragma once
// Time as seconds since the epoch, from a clock the owner injects (tests drive it by hand).

#include <functional>

namespace quen_mark {

using Clock = std::function<double()>;

// The system wall clock, with sub-second precision.
double wall_clock();

}  // namespace quen_mark
