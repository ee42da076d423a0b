#include "quen_mark/support/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quen_mark {
namespace {

// The reference vectors of the SipHash paper: key 00 01 ... 0f, message 00 01 ... (n - 1).
TEST(KeyedHashTest, MatchesTheSipHashReferenceVectors) {
  const HashKey key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  for (char c = 0; c < 15; ++c) message += c;
  EXPECT_EQ(siphash24("", key), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(message, key), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash24(message.substr(0, 8), key), 0x93f5f5799a932462ULL);
}

}  // namespace
}  // namespace quen_mark
