#include "quen_mark/support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quen_mark {
namespace {

TEST(Utf8Test, AcceptsEveryWellFormedBoundary) {
  for (const std::string& text :
       {std::string(""), std::string("plain ascii beyond eight bytes"), std::string("\0", 1), std::string("\x7f"),
        std::string("\xC2\x80"), std::string("\xDF\xBF"), std::string("\xE0\xA0\x80"), std::string("\xED\x9F\xBF"),
        std::string("\xEE\x80\x80"), std::string("\xEF\xBF\xBF"), std::string("\xF0\x90\x80\x80"),
        std::string("\xF4\x8F\xBF\xBF"), std::string("12345678\xC3\xA9")}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(to_valid_utf8(text), text);
  }
}

TEST(Utf8Test, RefusesMalformedSequences) {
  struct Row {
    std::string bytes;
    std::string replaced;
  };
  const std::string R = "\xEF\xBF\xBD";
  for (const Row& row :
       {Row{"\x80", R}, Row{"\xC1\xBF", R + R}, Row{"\xC3", R}, Row{"a\xE0\x9F\xBF", "a" + R + R + R},
        Row{"\xED\xA0\x80", R + R + R}, Row{"\xF4\x90\x80\x80", R + R + R + R}, Row{"\xF5\x80\x80\x80", R + R + R + R},
        Row{"\xE6\x97", R + R}, Row{"\xFF", R}, Row{"abcdefgh\xC3(", "abcdefgh" + R + "("}}) {
    SCOPED_TRACE(row.bytes);
    EXPECT_FALSE(is_valid_utf8(row.bytes));
    EXPECT_EQ(to_valid_utf8(row.bytes), row.replaced);
  }
}

TEST(Utf8Test, CountsCodePoints) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("abc"), 3u);
  EXPECT_EQ(count_code_points("caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80"), 7u);
}

TEST(Utf8Test, DecodesCodePointsAndReplacesMalformedBytesOneAtATime) {
  const std::string text = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xFF\xE6\x97";
  std::vector<char32_t> decoded;
  for (std::size_t at = 0; at < text.size();) decoded.push_back(next_code_point(text, at));
  EXPECT_EQ(decoded, (std::vector<char32_t>{U'a', 0xE9, 0x65E5, 0x1F600, 0xFFFD, 0xFFFD, 0xFFFD}));
}

}  // namespace
}  // namespace quen_mark
