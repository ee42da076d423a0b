#pragma once
// Helpers shared by the gateway's tests: keys, and environment variables set for one test.

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/test_support/scoped_env.hpp"

namespace quen_mark::testing {

inline const std::string CLIENT_KEY = "client-key-0123456789abcdefghij";
inline const std::string WORKER_KEY = "worker-key-0123456789abcdefghij";
inline const std::string ADMIN_KEY = "admin-key-0123456789abcdefghijk";

}  // namespace quen_mark::testing
