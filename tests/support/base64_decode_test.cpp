/*
 * Exercises strict_base64_decode three ways. A case table fixes which texts are accepted and the
 * exact bytes they yield. A round trip through base64_encode covers every byte value and every
 * tail length. A sweep plants each character outside the standard alphabet in the first, second
 * and last group of a valid text. Refusal shows as an absent bytes value together with a non-empty
 * error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quen_mark/support/base64.hpp"

namespace quen_mark {
namespace {

struct DecodeCase {
  const char* name;
  std::string text;
  std::optional<std::string> bytes;  // nullopt: must be refused
};

// All 256 byte values, 0 to 255, in order.
std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TEST(StrictBase64DecodeTest, FollowsTheStrictRules) {
  const DecodeCase cases[] = {
      {"empty text is nothing", "", std::string()},
      {"bare padding is nothing", "==", std::string()},
      {"single padding is nothing", "=", std::string()},
      {"full group", "TWFu", std::string("Man")},
      {"two padding", "TQ==", std::string("M")},
      {"one padding", "TWE=", std::string("Ma")},
      {"plus and slash", "+/+/", std::string("\xfb\xff\xbf", 3)},
      {"nonzero trailing bits accepted", "TR==", std::string("M")},
      {"padding after a complete group", "TWFu==", std::string("Man")},
      {"unpadded incomplete group", "TWE", std::nullopt},
      {"unpadded two-character group", "TQ", std::nullopt},
      {"one padding short", "TQ=", std::nullopt},
      {"three padding", "T===", std::nullopt},
      {"three padding after a group", "TWFu===", std::nullopt},
      {"lone character", "T", std::nullopt},
      {"five characters", "TWFuT", std::nullopt},
      {"padding in the middle", "TQ==TWFu", std::nullopt},
      {"padding inside a group", "T=Fu", std::nullopt},
      {"line break", "TWFu\nTWFu", std::nullopt},
      {"trailing line break", "TWFu\n", std::nullopt},
      {"space", "TW Fu", std::nullopt},
      {"tab", "TWF\t", std::nullopt},
      {"url-safe minus", "-_-_", std::nullopt},
      {"url-safe in the tail", "TW-=", std::nullopt},
      {"non-ASCII", "TWF\xc3\xa9", std::nullopt},
      {"NUL", std::string("TW\0u", 4), std::nullopt},
      {"high byte in last full group", "AAAAAAA\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Base64Result result = strict_base64_decode(c.text);
    EXPECT_EQ(result.bytes, c.bytes);
    // A success carries no error message and a refusal always carries one, so the two must agree.
    EXPECT_EQ(result.error.empty(), c.bytes.has_value());
  }
}

TEST(StrictBase64DecodeTest, RoundTripsEveryByteAndEveryTailLength) {
  // 512 bytes; taking suffixes of every length from 0 to 512 covers each length modulo 3, and so
  // every padding form, with every byte value.
  const std::string bytes = all_bytes() + all_bytes();
  for (std::size_t length = 0; length <= bytes.size(); length += 1) {
    const std::string original = bytes.substr(bytes.size() - length);
    Base64Result result = strict_base64_decode(base64_encode(original));
    ASSERT_TRUE(result.bytes.has_value()) << length;
    ASSERT_EQ(*result.bytes, original) << length;
  }
}

TEST(StrictBase64DecodeTest, RefusesEveryCharacterOutsideTheAlphabetAnywhere) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int c = 0; c < 256; ++c) {
    if (alphabet.find(static_cast<char>(c)) != std::string::npos) continue;
    // Positions 0, 5 and 11 land in the first, second and last four-character group.
    for (std::size_t at : {0u, 5u, 11u}) {
      // A final = in a full group is one-padding, which is a valid form, so it is not tested as a
      // refusal.
      if (c == '=' && at == 11) continue;  // that is padding
      std::string text = "QUJDREVGR0hJ";  // 12 characters, three groups
      text[at] = static_cast<char>(c);
      EXPECT_FALSE(strict_base64_decode(text).bytes.has_value()) << "character " << c << " at " << at;
    }
  }
}

}  // namespace
}  // namespace quen_mark
