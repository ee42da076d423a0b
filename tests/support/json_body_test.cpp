#include "quen_mark/support/json_body.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support/json_bodies.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The error a body produces, as [position, reason]; fails the test when the body parses, or when
// the check without a document does not refuse it the same way.
JsonBodyInvalid invalid(std::string_view bytes) {
  try {
    check_json_body(bytes);
    ADD_FAILURE() << "checked: " << bytes.substr(0, 80);
  } catch (const JsonBodyInvalid& checked) {
    try {
      (void)parse_json_body(bytes);
    } catch (const JsonBodyInvalid& error) {
      EXPECT_EQ(checked.position(), error.position());
      EXPECT_EQ(checked.reason(), error.reason());
      return error;
    }
  }
  ADD_FAILURE() << "parsed: " << bytes.substr(0, 80);
  return JsonBodyInvalid(0, "");
}

TEST(JsonBodyTest, KeepsMemberOrderAndLastValueOfRepeatedKey) {
  const Json body = parse_json_body(R"({"z": 1, "a": [true, null, 2.5, "\u00e9"], "z": 3})");
  EXPECT_EQ(body.dump(), R"({"z":3,"a":[true,null,2.5,"é"]})");
  EXPECT_EQ(parse_json_body(" 7 "), Json(7));
  EXPECT_EQ(parse_json_body("\"\\ud83d\\ude00\""), Json("\xF0\x9F\x98\x80"));
  EXPECT_EQ(parse_json_body("18446744073709551615"), Json(18446744073709551615ULL));
}

// A repeated key keeps its first place and takes its last value, wherever it repeats: among the
// first few members, as the object grows past them, and deep inside a large object.
TEST(JsonBodyTest, RepeatedKeysKeepFirstPlaceAtEverySize) {
  struct Row {
    const char* name;
    std::size_t members;
    std::vector<std::size_t> repeated;  // positions whose key is sent again, in this order
  };
  const std::vector<Row> rows = {
      {"small", 5, {3, 0}},
      {"just before the object grows", 15, {14, 0}},
      {"as the object grows", 17, {0, 15, 16, 15}},
      {"large", 300'000, {0, 123'456, 299'999, 17}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string body = testing::object_with_members(row.members);
    body.pop_back();
    for (std::size_t i = 0; i < row.repeated.size(); ++i) {
      body += ",\"" + testing::nth_member_key(row.repeated[i]) + "\":" + std::to_string(i + 1);
    }
    const Json parsed = parse_json_body(body + "}");

    ASSERT_EQ(parsed.size(), row.members);
    std::vector<int> expected(row.members, 0);
    for (std::size_t i = 0; i < row.repeated.size(); ++i) expected[row.repeated[i]] = static_cast<int>(i + 1);
    std::size_t position = 0;
    for (const auto& [key, value] : parsed.items()) {
      ASSERT_EQ(key, testing::nth_member_key(position)) << position;
      ASSERT_EQ(value, expected[position]) << key;
      ++position;
    }
  }
}

TEST(JsonBodyTest, BytesThatAreNotUtf8AreNotText) {
  const std::vector<std::string> bodies = {
      "\xFF",
      "{\"a\": \"\xC3\"}",                       // truncated two-byte sequence
      "\"\xC0\xAF\"",                            // overlong slash
      "\"\xE0\x80\xAF\"",                        // overlong three-byte form
      "\"\xED\xA0\x80\"",                        // UTF-16 surrogate
      "\"\xF4\x90\x80\x80\"",                    // above U+10FFFF
      "{\"long ascii run\": \"abcdefgh\x80\"}",  // after an all-ASCII word
      std::string("[1]\0\xFE", 5),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_THROW(parse_json_body(body), BodyNotText);
    EXPECT_THROW(check_json_body(body), BodyNotText);
  }
  EXPECT_STREQ(BodyNotText().what(), "There was an error parsing the body");
}

TEST(JsonBodyTest, ErrorPositionCountsCharactersBeforeTheFault) {
  struct Row {
    std::string body;
    std::size_t position;
    std::string reason_part;
  };
  const std::vector<Row> rows = {
      {"", 0, "unexpected end of input"},
      {"{\"a\": }", 6, "unexpected '}'"},
      {"[1, 2", 5, "expected ']'"},
      {"{\"\xC3\xA9\xC3\xA9\": }", 7, "unexpected '}'"},  // two 2-byte characters count as two
      {"[\"\xF0\x9F\x98\x80\", x]", 6, "invalid literal"},
      {"{\"a\": 1} x", 9, "expected end of input"},
      {"[1e400]", 1, "number overflow"},
      {std::string("{}\0", 3), 2, "null character"},
      {std::string("[1,\0 2]", 7), 3, "unexpected end of input"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const JsonBodyInvalid error = invalid(row.body);
    EXPECT_EQ(error.position(), row.position);
    EXPECT_NE(error.reason().find(row.reason_part), std::string::npos) << error.reason();
    EXPECT_EQ(error.reason().find("json.exception"), std::string::npos) << error.reason();
  }
}

TEST(JsonBodyTest, ReasonIsValidTextEvenWhenTheParserStopsInsideACharacter) {
  const JsonBodyInvalid error = invalid("{\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD}");
  EXPECT_NO_THROW(Json(error.reason()).dump());
}

TEST(JsonBodyTest, NestingIsLimited) {
  EXPECT_NO_THROW(parse_json_body(nested_arrays(MAX_JSON_DEPTH)));
  const JsonBodyInvalid arrays = invalid(nested_arrays(MAX_JSON_DEPTH + 1));
  EXPECT_EQ(arrays.position(), MAX_JSON_DEPTH);

  std::string objects;
  for (std::size_t i = 0; i <= MAX_JSON_DEPTH; ++i) objects += "{\"\xC3\xA9[\": ";
  const JsonBodyInvalid deep_objects = invalid(objects + "1");
  // Each level is 7 characters ({"é[": ) and the bracket inside the key does not count.
  EXPECT_EQ(deep_objects.position(), MAX_JSON_DEPTH * 7);
  EXPECT_NE(deep_objects.reason().find("nesting"), std::string::npos);

  // An earlier syntax error is reported as such, not as depth.
  EXPECT_EQ(invalid("[x" + nested_arrays(MAX_JSON_DEPTH + 1)).position(), 1u);
}

TEST(JsonBodyTest, InvalidBodyErrorListHasOneEntry) {
  const Json errors = json_invalid_errors(JsonBodyInvalid(6, "syntax error"));
  EXPECT_EQ(errors.dump(), R"([{"type":"json_invalid","loc":["body",6],"msg":"JSON decode error","input":{},)"
                           R"("ctx":{"error":"syntax error"}}])");
}

// JSONTestSuite: every y_ file must parse, every n_ file must be refused, i_ files may go either way
// but must not crash.
TEST(JsonBodyTest, FollowsJsonTestSuite) {
  const auto folder = testing::corpora_dir() / "json" / "test_parsing";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string bytes = testing::read_file(entry.path());
    SCOPED_TRACE(name);
    ++seen;
    bool accepted = false;
    try {
      (void)parse_json_body(bytes);
      accepted = true;
    } catch (const BodyNotText&) {
    } catch (const JsonBodyInvalid&) {
    }
    bool checked = false;
    try {
      check_json_body(bytes);
      checked = true;
    } catch (const BodyNotText&) {
    } catch (const JsonBodyInvalid&) {
    }
    EXPECT_EQ(checked, accepted);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(accepted);
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(accepted);
    }
  }
  EXPECT_GT(seen, 0u) << folder;
}

}  // namespace
}  // namespace quen_mark
