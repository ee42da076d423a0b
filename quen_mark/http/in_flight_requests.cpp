#include "quen_mark/http/in_flight_requests.hpp"

#include <cassert>

namespace quen_mark::http {

bool InFlightRequests::begin_request() {
  if (stopping_) return false;
  ++count_;
  return true;
}

bool InFlightRequests::end_request() {
  assert(count_ > 0);  // every end has its begin, which answered true
  return --count_ == 0 && stopping_;
}

bool InFlightRequests::begin_stop() {
  stopping_ = true;
  return count_ == 0;
}

}  // namespace quen_mark::http
