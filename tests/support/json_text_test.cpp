#include "quen_mark/support/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quen_mark {
namespace {

TEST(CanonicalJsonTest, JobRequestReadsInSortedOrderWithSpacedSeparators) {
  const Json request = {
      {"prompt", "a cat"},
      {"provider", "gemini"},
      {"project_id", "default"},
      {"scene_id", "s1"},
      {"aspect_ratio", "16:9"},
      {"timeout_seconds", 600},
      {"reference_image", {{"sha256", "ab"}, {"size_bytes", 1234}, {"mime_type", "image/png"}, {"extension", "png"}}}};
  EXPECT_EQ(canonical_json(request),
            R"({"aspect_ratio": "16:9", "project_id": "default", "prompt": "a cat", "provider": "gemini", )"
            R"("reference_image": {"extension": "png", "mime_type": "image/png", "sha256": "ab", "size_bytes": 1234}, )"
            R"("scene_id": "s1", "timeout_seconds": 600})");
}

TEST(CanonicalJsonTest, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  const std::string prompt = "say \"hi\" \\ \b\f\n\r\t \x01\x1f \x7f caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 /";
  EXPECT_EQ(canonical_json({{"prompt", prompt}}),
            "{\"prompt\": \"say \\\"hi\\\" \\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f caf\xC3\xA9 \xE6\x97\xA5 "
            "\xF0\x9F\x98\x80 /\"}");
  EXPECT_EQ(canonical_json(std::string("\0\x0b", 2)), "\"\\u0000\\u000b\"");
}

TEST(CanonicalJsonTest, SortsKeysByCodePointAtEveryLevel) {
  const Json value = Json::parse(R"({"\u00e9": 1, "b": {"z": [], "a": {}}, "a": [{"y": 1, "x": 2}], "ab": true,
                                     "Z": null, "\ud83d\ude00": -5, "\uffff": 0})");
  EXPECT_EQ(canonical_json(value),
            "{\"Z\": null, \"a\": [{\"x\": 2, \"y\": 1}], \"ab\": true, \"b\": {\"a\": {}, \"z\": []}, "
            "\"\xC3\xA9\": 1, \"\xEF\xBF\xBF\": 0, \"\xF0\x9F\x98\x80\": -5}");
}

TEST(CanonicalJsonTest, NumbersInPlainDecimal) {
  EXPECT_EQ(canonical_json(Json::array({0, -1, 1800, 18446744073709551615ULL, -9223372036854775807LL - 1})),
            "[0, -1, 1800, 18446744073709551615, -9223372036854775808]");
}

TEST(JsonTextTest, MalformedUtf8IsReplacedNotFatal) {
  const Json value = {{std::string("k\xFF"), std::string("v\xC3")}};
  EXPECT_EQ(canonical_json(value), "{\"k\xEF\xBF\xBD\": \"v\xEF\xBF\xBD\"}");
  EXPECT_EQ(compact_json(value), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
}

TEST(CompactJsonTest, KeepsOrderAndWritesNoSpaces) {
  const Json value = {
      {"z", "caf\xC3\xA9 \x01\x7f\"\\\n"}, {"a", Json::array({true, nullptr, 3})}, {"m", Json::object()}};
  EXPECT_EQ(compact_json(value), "{\"z\":\"caf\xC3\xA9 \\u0001\x7f\\\"\\\\\\n\",\"a\":[true,null,3],\"m\":{}}");
}

TEST(CompactJsonTest, DoublesUseShortestRoundTripText) {
  struct Row {
    double value;
    const char* text;
  };
  for (const Row row :
       {Row{1765929600.25, "1765929600.25"}, Row{1765929600.0, "1765929600.0"}, Row{0.1, "0.1"}, Row{-2.5, "-2.5"},
        Row{0.0, "0.0"}, Row{1e-05, "1e-05"}, Row{1765929600.123456, "1765929600.123456"}}) {
    EXPECT_EQ(compact_json(row.value), row.text);
    EXPECT_EQ(Json::parse(compact_json(row.value)).get<double>(), row.value);
  }
  EXPECT_EQ(canonical_json(Json::array({1765929600.25, 2.0})), "[1765929600.25, 2.0]");
}

}  // namespace
}  // namespace quen_mark
