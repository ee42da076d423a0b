/*
 * Checks how parse_record turns JSON request bodies into records and how it reports refusals.
 * Table cases pair a type-erased parser with a body and the expected [type, loc] pairs; kinds
 * reduces the entries of a ValidationFailed to those pairs. Named tests check the full entries
 * (msg, input, ctx) and their order, then defaults, text-to-number and word-to-boolean
 * conversions, moving the body into the record, and to_mapping's member order. The with and
 * without helpers copy the constant bodies, so every case starts from the same base.
 */
#include "quen_mark/job_store/request_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/json_body.hpp"
#include "tests/test_support/json_bodies.hpp"

namespace quen_mark {
namespace {

using Parser = std::function<void(const Json&)>;

// Wraps parse_record for one record type in a std::function, so that cases for different records
// can share one vector; the parsed record is thrown away.
template <class Record>
Parser parser_of() {
  return [](const Json& body) { (void)parse_record<Record>(body); };
}

// The error list a body produces, or an empty array when it passes.
Json errors_of(const Parser& parse, const Json& body) {
  // Only ValidationFailed is caught; any other exception escapes and fails the test.
  try {
    parse(body);
  } catch (const ValidationFailed& failed) {
    return failed.errors();
  }
  return Json::array();
}

template <class Record>
Json errors_for(const Json& body) {
  return errors_of(parser_of<Record>(), body);
}

// The base is taken by value, so the constant bodies stay untouched while a key is added or
// replaced.
Json with(Json base, const std::string& key, Json value) {
  base[key] = std::move(value);
  return base;
}

Json without(Json base, const std::string& key) {
  base.erase(key);
  return base;
}

// A one-byte unit uses the fill constructor. A longer unit is appended count times, so
// repeat("\xC3\xA9", 20000) gives 40000 bytes but 20000 two-byte characters.
std::string repeat(const std::string& unit, std::size_t count) {
  if (unit.size() == 1) return std::string(count, unit[0]);
  std::string text;
  text.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

const Json NEW_JOB = {{"prompt", "a cat"}, {"provider", "gemini"}, {"scene_id", "s1"}};
const Json REGISTER = {{"provider", "chatgpt"}};
const Json EVENT = {{"attempt_id", "a1"}, {"event", "sending"}};
const Json RESULT = {{"attempt_id", "a1"}, {"data_url", "data:image/png;base64,AAAA"}, {"message_id", "m1"}};
const Json RECOVER = {{"attempt_id", "a1"}, {"message_id", "m1"}};
// Four copies of the sixteen lowercase hex digits give 64 characters, which fits the image_sha256
// pattern; substr(0, 32) gives a 32-character send_request_id.
const std::string SHA = repeat("0123456789abcdef", 4);

// (type, loc) of each entry, in order.
Json kinds(const Json& errors) {
  Json out = Json::array();
  for (const auto& entry : errors) out.push_back(Json::array({entry["type"], entry["loc"]}));
  return out;
}

struct Case {
  std::string name;
  Parser parse;
  Json body;
  Json expected;  // [[type, loc], ...]; empty when the body passes
};

// Every location starts with "body"; loc({"reference_image", "data_base64"}) gives ["body",
// "reference_image", "data_base64"].
Json loc(std::initializer_list<const char*> names) {
  Json path = Json::array({"body"});
  for (const char* name : names) path.push_back(name);
  return path;
}

// Builds the kinds output of a body with exactly one error: an outer array holding a single [type,
// loc].
Json one(const char* type, Json where) { return Json::array({Json::array({type, std::move(where)})}); }

const Json PASSES = Json::array();

// Length bounds count characters, not bytes: 20000 four-byte characters (80000 bytes) pass, and
// 20001 two-byte characters fail. timeout_seconds takes text with surrounding whitespace and a
// sign, and whole floats, but refuses booleans and null. Out-of-range huge values are reported as
// bound errors. NewJob and ReferenceImage refuse undeclared keys. project_id is refused when null
// even though it has a default, while reference_image may be null.
std::vector<Case> new_job_cases() {
  const auto parse = parser_of<NewJob>();
  return {
      {"minimal", parse, NEW_JOB, PASSES},
      {"prompt_20000", parse, with(NEW_JOB, "prompt", repeat("x", 20000)), PASSES},
      {"prompt_20000_two_byte_chars", parse, with(NEW_JOB, "prompt", repeat("\xC3\xA9", 20000)), PASSES},
      {"prompt_20000_four_byte_chars", parse, with(NEW_JOB, "prompt", repeat("\xF0\x9F\x98\x80", 20000)), PASSES},
      {"prompt_20001", parse, with(NEW_JOB, "prompt", repeat("x", 20001)), one("string_too_long", loc({"prompt"}))},
      {"prompt_20001_two_byte_chars", parse, with(NEW_JOB, "prompt", repeat("\xC3\xA9", 20001)),
       one("string_too_long", loc({"prompt"}))},
      {"prompt_empty", parse, with(NEW_JOB, "prompt", ""), one("string_too_short", loc({"prompt"}))},
      {"prompt_spaces_only", parse, with(NEW_JOB, "prompt", "   "), PASSES},
      {"prompt_number", parse, with(NEW_JOB, "prompt", 5), one("string_type", loc({"prompt"}))},
      {"prompt_null", parse, with(NEW_JOB, "prompt", nullptr), one("string_type", loc({"prompt"}))},
      {"prompt_missing", parse, without(NEW_JOB, "prompt"), one("missing", loc({"prompt"}))},
      {"provider_other_case", parse, with(NEW_JOB, "provider", "Gemini"), one("literal_error", loc({"provider"}))},
      {"provider_null", parse, with(NEW_JOB, "provider", nullptr), one("literal_error", loc({"provider"}))},
      {"provider_auto", parse, with(NEW_JOB, "provider", "auto"), PASSES},
      {"project_id_null_despite_default", parse, with(NEW_JOB, "project_id", nullptr),
       one("string_type", loc({"project_id"}))},
      {"project_id_121", parse, with(NEW_JOB, "project_id", repeat("p", 121)),
       one("string_too_long", loc({"project_id"}))},
      {"scene_id_empty", parse, with(NEW_JOB, "scene_id", ""), one("string_too_short", loc({"scene_id"}))},
      {"aspect_ratio_unknown", parse, with(NEW_JOB, "aspect_ratio", "2:1"),
       one("literal_error", loc({"aspect_ratio"}))},
      {"timeout_30", parse, with(NEW_JOB, "timeout_seconds", 30), PASSES},
      {"timeout_1800", parse, with(NEW_JOB, "timeout_seconds", 1800), PASSES},
      {"timeout_29", parse, with(NEW_JOB, "timeout_seconds", 29), one("greater_than_equal", loc({"timeout_seconds"}))},
      {"timeout_1801", parse, with(NEW_JOB, "timeout_seconds", 1801), one("less_than_equal", loc({"timeout_seconds"}))},
      {"timeout_text", parse, with(NEW_JOB, "timeout_seconds", "600"), PASSES},
      {"timeout_text_spaces_sign", parse, with(NEW_JOB, "timeout_seconds", " +600\n"), PASSES},
      {"timeout_text_too_small", parse, with(NEW_JOB, "timeout_seconds", "29"),
       one("greater_than_equal", loc({"timeout_seconds"}))},
      {"timeout_whole_float", parse, with(NEW_JOB, "timeout_seconds", 600.0), PASSES},
      {"timeout_fraction", parse, with(NEW_JOB, "timeout_seconds", 600.5),
       one("int_from_float", loc({"timeout_seconds"}))},
      {"timeout_text_fraction", parse, with(NEW_JOB, "timeout_seconds", "600.5"),
       one("int_parsing", loc({"timeout_seconds"}))},
      {"timeout_text_word", parse, with(NEW_JOB, "timeout_seconds", "ten"),
       one("int_parsing", loc({"timeout_seconds"}))},
      {"timeout_text_empty", parse, with(NEW_JOB, "timeout_seconds", ""), one("int_parsing", loc({"timeout_seconds"}))},
      {"timeout_text_sign_only", parse, with(NEW_JOB, "timeout_seconds", "-"),
       one("int_parsing", loc({"timeout_seconds"}))},
      {"timeout_boolean", parse, with(NEW_JOB, "timeout_seconds", true), one("int_type", loc({"timeout_seconds"}))},
      {"timeout_null", parse, with(NEW_JOB, "timeout_seconds", nullptr), one("int_type", loc({"timeout_seconds"}))},
      {"timeout_huge_float", parse, with(NEW_JOB, "timeout_seconds", 1e300),
       one("less_than_equal", loc({"timeout_seconds"}))},
      {"timeout_huge_unsigned", parse, with(NEW_JOB, "timeout_seconds", 18446744073709551615ULL),
       one("less_than_equal", loc({"timeout_seconds"}))},
      {"timeout_huge_text", parse, with(NEW_JOB, "timeout_seconds", "99999999999999999999999"),
       one("less_than_equal", loc({"timeout_seconds"}))},
      {"timeout_huge_negative_text", parse, with(NEW_JOB, "timeout_seconds", "-99999999999999999999999"),
       one("greater_than_equal", loc({"timeout_seconds"}))},
      {"undeclared_key", parse, with(NEW_JOB, "priority", 1), one("extra_forbidden", loc({"priority"}))},
      {"reference_null", parse, with(NEW_JOB, "reference_image", nullptr), PASSES},
      {"reference_second_key", parse, with(NEW_JOB, "reference_image", {{"data_base64", "AAAA"}, {"mime", "png"}}),
       one("extra_forbidden", loc({"reference_image", "mime"}))},
      {"reference_empty_object", parse, with(NEW_JOB, "reference_image", Json::object()),
       one("missing", loc({"reference_image", "data_base64"}))},
      {"reference_not_object", parse, with(NEW_JOB, "reference_image", "AAAA"),
       one("model_type", loc({"reference_image"}))},
      {"reference_data_empty", parse, with(NEW_JOB, "reference_image", {{"data_base64", ""}}),
       one("string_too_short", loc({"reference_image", "data_base64"}))},
      {"reference_data_at_bound", parse,
       with(NEW_JOB, "reference_image", {{"data_base64", repeat("A", MAX_REFERENCE_BASE64_CHARS)}}), PASSES},
      {"reference_data_over_bound", parse,
       with(NEW_JOB, "reference_image", {{"data_base64", repeat("A", MAX_REFERENCE_BASE64_CHARS + 1)}}),
       one("string_too_long", loc({"reference_image", "data_base64"}))},
      {"body_array", parse, Json::array({NEW_JOB}), one("model_attributes_type", Json::array({"body"}))},
      {"body_null", parse, nullptr, one("model_attributes_type", Json::array({"body"}))},
  };
}

// RegisterWorker silently drops undeclared keys, unlike NewJob, and refuses provider "auto", which
// NewJob accepts. Booleans give bool_parsing for a wrong value of an accepted kind (2, 0.5,
// "maybe") and bool_type for a list or null. profile_id must match ^(gemini|chatgpt)-[1-5]$ with
// no trailing line break, so "gemini-12" fails. count runs from 1 to 5.
std::vector<Case> worker_cases() {
  const auto reg = parser_of<RegisterWorker>();
  const auto beat = parser_of<WorkerHeartbeat>();
  const auto setup = parser_of<ProfileSetup>();
  return {
      {"register_undeclared_key_dropped", reg, with(REGISTER, "priority", 1), PASSES},
      {"register_provider_auto", reg, with(REGISTER, "provider", "auto"), one("literal_error", loc({"provider"}))},
      {"register_label_null", reg, with(REGISTER, "label", nullptr), one("string_type", loc({"label"}))},
      {"register_label_121", reg, with(REGISTER, "label", repeat("l", 121)), one("string_too_long", loc({"label"}))},
      {"register_flag_maybe", reg, with(REGISTER, "supports_reference_image", "maybe"),
       one("bool_parsing", loc({"supports_reference_image"}))},
      {"register_flag_two", reg, with(REGISTER, "supports_reference_image", 2),
       one("bool_parsing", loc({"supports_reference_image"}))},
      {"register_flag_half", reg, with(REGISTER, "supports_reference_image", 0.5),
       one("bool_parsing", loc({"supports_reference_image"}))},
      {"register_flag_list", reg, with(REGISTER, "supports_reference_image", Json::array()),
       one("bool_type", loc({"supports_reference_image"}))},
      {"register_flag_null", reg, with(REGISTER, "supports_reference_image", nullptr),
       one("bool_type", loc({"supports_reference_image"}))},
      {"heartbeat_empty", beat, Json::object(), PASSES},
      {"heartbeat_profile_chatgpt_5", beat, {{"profile_id", "chatgpt-5"}}, PASSES},
      {"heartbeat_profile_null", beat, {{"profile_id", nullptr}}, PASSES},
      {"heartbeat_profile_gemini_6",
       beat,
       {{"profile_id", "gemini-6"}},
       one("string_pattern_mismatch", loc({"profile_id"}))},
      {"heartbeat_profile_upper",
       beat,
       {{"profile_id", "Gemini-1"}},
       one("string_pattern_mismatch", loc({"profile_id"}))},
      {"heartbeat_profile_line_break",
       beat,
       {{"profile_id", "gemini-1\n"}},
       one("string_pattern_mismatch", loc({"profile_id"}))},
      {"heartbeat_profile_two_digits",
       beat,
       {{"profile_id", "gemini-12"}},
       one("string_pattern_mismatch", loc({"profile_id"}))},
      {"heartbeat_profile_number", beat, {{"profile_id", 1}}, one("string_type", loc({"profile_id"}))},
      {"heartbeat_phase_empty", beat, {{"phase", ""}}, PASSES},
      {"heartbeat_phase_41", beat, {{"phase", repeat("p", 41)}}, one("string_too_long", loc({"phase"}))},
      {"heartbeat_readiness_upper", beat, {{"readiness", "READY"}}, one("literal_error", loc({"readiness"}))},
      {"heartbeat_auth_state", beat, {{"auth_state", "login_required"}}, PASSES},
      {"setup_count_0", setup, {{"count", 0}}, one("greater_than_equal", loc({"count"}))},
      {"setup_count_6", setup, {{"count", 6}}, one("less_than_equal", loc({"count"}))},
      {"setup_count_5", setup, {{"count", 5}}, PASSES},
      {"setup_provider_auto", setup, {{"provider", "auto"}}, one("literal_error", loc({"provider"}))},
  };
}

// error_type allows 1 to 40 characters: "a" plus thirteen "b_9" is 40 characters and passes, while
// "a" plus forty "b" is 41 and fails; an empty string fails the pattern, but null passes.
// send_request_id and image_sha256 need exactly 32 and 64 lowercase hex digits. ImageResult
// accepts an empty data_url and drops undeclared keys. message_id allows up to 500 characters.
std::vector<Case> attempt_cases() {
  const auto event = parser_of<WorkerEvent>();
  const auto result = parser_of<ImageResult>();
  const auto recover = parser_of<RecoverImage>();
  const auto consume = parser_of<ConsumeImage>();
  const auto resolve = parser_of<Resolution>();
  return {
      {"event_minimal", event, EVENT, PASSES},
      {"event_attempt_empty", event, with(EVENT, "attempt_id", ""), one("string_too_short", loc({"attempt_id"}))},
      {"event_attempt_65", event, with(EVENT, "attempt_id", repeat("a", 65)),
       one("string_too_long", loc({"attempt_id"}))},
      {"event_unknown", event, with(EVENT, "event", "succeeded"), one("literal_error", loc({"event"}))},
      {"event_message_1000", event, with(EVENT, "message", repeat("m", 1000)), PASSES},
      {"event_message_1001", event, with(EVENT, "message", repeat("m", 1001)),
       one("string_too_long", loc({"message"}))},
      {"event_error_type_one_letter", event, with(EVENT, "error_type", "a"), PASSES},
      {"event_error_type_40", event, with(EVENT, "error_type", "a" + repeat("b_9", 13)), PASSES},
      {"event_error_type_41", event, with(EVENT, "error_type", "a" + repeat("b", 40)),
       one("string_pattern_mismatch", loc({"error_type"}))},
      {"event_error_type_leading_digit", event, with(EVENT, "error_type", "1abc"),
       one("string_pattern_mismatch", loc({"error_type"}))},
      {"event_error_type_upper", event, with(EVENT, "error_type", "abC"),
       one("string_pattern_mismatch", loc({"error_type"}))},
      {"event_error_type_empty", event, with(EVENT, "error_type", ""),
       one("string_pattern_mismatch", loc({"error_type"}))},
      {"event_error_type_null", event, with(EVENT, "error_type", nullptr), PASSES},
      {"event_send_request_id", event, with(EVENT, "send_request_id", SHA.substr(0, 32)), PASSES},
      {"event_send_request_id_upper", event, with(EVENT, "send_request_id", "ABCDEF" + SHA.substr(0, 26)),
       one("string_pattern_mismatch", loc({"send_request_id"}))},
      {"event_send_request_id_31", event, with(EVENT, "send_request_id", SHA.substr(0, 31)),
       one("string_pattern_mismatch", loc({"send_request_id"}))},
      {"result_data_url_empty", result, with(RESULT, "data_url", ""), PASSES},
      {"result_message_id_missing", result, without(RESULT, "message_id"), one("missing", loc({"message_id"}))},
      {"result_message_id_501", result, with(RESULT, "message_id", repeat("m", 501)),
       one("string_too_long", loc({"message_id"}))},
      {"result_undeclared_key_dropped", result, with(RESULT, "extra", true), PASSES},
      {"recover_message_id_500", recover, with(RECOVER, "message_id", repeat("m", 500)), PASSES},
      {"recover_message_id_empty", recover, with(RECOVER, "message_id", ""),
       one("string_too_short", loc({"message_id"}))},
      {"consume_lowercase", consume, {{"image_sha256", SHA}}, PASSES},
      {"consume_uppercase",
       consume,
       {{"image_sha256", "ABCDEF" + SHA.substr(6)}},
       one("string_pattern_mismatch", loc({"image_sha256"}))},
      {"consume_63", consume, {{"image_sha256", SHA.substr(1)}}, one("string_pattern_mismatch", loc({"image_sha256"}))},
      {"consume_trailing_line_break",
       consume,
       {{"image_sha256", SHA + "\n"}},
       one("string_pattern_mismatch", loc({"image_sha256"}))},
      {"consume_missing", consume, Json::object(), one("missing", loc({"image_sha256"}))},
      {"resolve_upper", resolve, {{"action", "RETRY"}}, one("literal_error", loc({"action"}))},
      {"resolve_confirm_word", resolve, {{"action", "cancel"}, {"confirm_no_image_will_arrive", "Yes"}}, PASSES},
  };
}

// Each Case's name becomes the test name through case_name, so names must be unique within a suite
// and use only letters, digits and underscores, as GoogleTest requires.
class RecordCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(RecordCaseTest, GivesExactlyTheExpectedEntries) {
  const Case& c = GetParam();
  EXPECT_EQ(kinds(errors_of(c.parse, c.body)), c.expected);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// The three suites run the same check; their prefixes keep names apart across the tables.
INSTANTIATE_TEST_SUITE_P(NewJob, RecordCaseTest, ::testing::ValuesIn(new_job_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Workers, RecordCaseTest, ::testing::ValuesIn(worker_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Attempts, RecordCaseTest, ::testing::ValuesIn(attempt_cases()), case_name);

// Each entry carries msg and input; only constraint and literal errors add ctx. The string_type
// and int_parsing entries have no ctx key, and scene_id "s" passes as one character.
TEST(RecordErrorTest, EntriesCarryMessageInputAndContext) {
  const Json body = {{"prompt", ""},    {"provider", "bing"},    {"project_id", 7},
                     {"scene_id", "s"}, {"aspect_ratio", "2:1"}, {"timeout_seconds", "ten"}};
  const Json expected = Json::parse(R"([
    {"type": "string_too_short", "loc": ["body", "prompt"], "msg": "String should have at least 1 character",
     "input": "", "ctx": {"min_length": 1}},
    {"type": "literal_error", "loc": ["body", "provider"], "msg": "Input should be 'gemini', 'chatgpt' or 'auto'",
     "input": "bing", "ctx": {"expected": "'gemini', 'chatgpt' or 'auto'"}},
    {"type": "string_type", "loc": ["body", "project_id"], "msg": "Input should be a valid string", "input": 7},
    {"type": "literal_error", "loc": ["body", "aspect_ratio"],
     "msg": "Input should be '1:1', '16:9', '9:16', '4:3' or '3:4'", "input": "2:1",
     "ctx": {"expected": "'1:1', '16:9', '9:16', '4:3' or '3:4'"}},
    {"type": "int_parsing", "loc": ["body", "timeout_seconds"],
     "msg": "Input should be a valid integer, unable to parse string as an integer", "input": "ten"}
  ])");
  EXPECT_EQ(errors_for<NewJob>(body), expected);
}

// Field entries follow the record's declaration order, with the nested reference_image entry in
// its field's place. Undeclared keys come last in the body's own order, so zzz comes before aaa
// rather than being sorted.
TEST(RecordErrorTest, FieldErrorsComeInDeclarationOrderThenUndeclaredKeys) {
  // The body lists its keys in another order than the record declares them.
  const Json body = Json::parse(R"({"zzz": 1, "timeout_seconds": 29, "reference_image": {"data_base64": ""},
                                    "prompt": "", "aaa": null})");
  const Json expected = Json::parse(R"([
    ["string_too_short", ["body", "prompt"]],
    ["missing", ["body", "provider"]],
    ["missing", ["body", "scene_id"]],
    ["greater_than_equal", ["body", "timeout_seconds"]],
    ["string_too_short", ["body", "reference_image", "data_base64"]],
    ["extra_forbidden", ["body", "zzz"]],
    ["extra_forbidden", ["body", "aaa"]]
  ])");
  EXPECT_EQ(kinds(errors_for<NewJob>(body)), expected);
}

// The input of a missing entry is the whole object that lacks the field, whether the top-level
// body or the nested reference object; an extra_forbidden entry shows only the offending value.
TEST(RecordErrorTest, MissingAndUndeclaredEntriesShowTheirObject) {
  const Json reference = {{"extra", "x"}};
  const Json errors = errors_for<NewJob>(with(without(NEW_JOB, "scene_id"), "reference_image", reference));
  const Json expected = Json::array({
      {{"type", "missing"},
       {"loc", loc({"scene_id"})},
       {"msg", "Field required"},
       {"input", with(without(NEW_JOB, "scene_id"), "reference_image", reference)}},
      {{"type", "missing"},
       {"loc", loc({"reference_image", "data_base64"})},
       {"msg", "Field required"},
       {"input", reference}},
      {{"type", "extra_forbidden"},
       {"loc", loc({"reference_image", "extra"})},
       {"msg", "Extra inputs are not permitted"},
       {"input", "x"}},
  });
  EXPECT_EQ(errors, expected);
}

// A body of many undeclared keys: every key gets its entry, in the body's order, after the field
// entries, and the missing fields still show the whole object.
TEST(RecordErrorTest, ManyUndeclaredKeysEachGetTheirEntryInOrder) {
  // Expects three missing-field entries followed by one entry per member. ASSERT inside the loop
  // stops at the first mismatch rather than reporting up to 100000 failures.
  constexpr std::size_t MEMBERS = 100'000;
  const Json body = parse_json_body(testing::object_with_members(MEMBERS));
  const Json errors = errors_for<NewJob>(body);

  ASSERT_EQ(errors.size(), 3 + MEMBERS);
  const char* missing[] = {"prompt", "provider", "scene_id"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(errors[i]["type"], "missing");
    EXPECT_EQ(errors[i]["loc"], loc({missing[i]}));
    EXPECT_EQ(errors[i]["input"], body);
  }
  for (std::size_t i = 0; i < MEMBERS; ++i) {
    const Json& entry = errors[3 + i];
    ASSERT_EQ(entry["loc"][1].get_ref<const std::string&>(), testing::nth_member_key(i)) << i;
    ASSERT_EQ(entry["type"].get_ref<const std::string&>(), "extra_forbidden") << i;
  }
}

// ctx names each bound: max_length 20000, ge 30, le 1800. The input stays as sent, so the ge entry
// keeps the text "29" rather than the converted number.
TEST(RecordErrorTest, ConstraintEntriesNameTheirBound) {
  const Json too_long = errors_for<NewJob>(with(NEW_JOB, "prompt", repeat("x", 20001)))[0];
  EXPECT_EQ(too_long["msg"], "String should have at most 20000 characters");
  EXPECT_EQ(too_long["ctx"], Json({{"max_length", 20000}}));

  const Json ge = errors_for<NewJob>(with(NEW_JOB, "timeout_seconds", "29"))[0];
  EXPECT_EQ(ge, Json({{"type", "greater_than_equal"},
                      {"loc", loc({"timeout_seconds"})},
                      {"msg", "Input should be greater than or equal to 30"},
                      {"input", "29"},
                      {"ctx", {{"ge", 30}}}}));
  const Json le = errors_for<NewJob>(with(NEW_JOB, "timeout_seconds", 1801))[0];
  EXPECT_EQ(le["msg"], "Input should be less than or equal to 1800");
  EXPECT_EQ(le["ctx"], Json({{"le", 1800}}));

  const Json fraction = errors_for<NewJob>(with(NEW_JOB, "timeout_seconds", 600.5))[0];
  EXPECT_EQ(fraction["msg"], "Input should be a valid integer, got a number with a fractional part");
  EXPECT_EQ(fraction["input"], 600.5);
  // A boolean gets the plain integer message, without the parsing or fraction wording.
  EXPECT_EQ(errors_for<NewJob>(with(NEW_JOB, "timeout_seconds", false))[0]["msg"], "Input should be a valid integer");

  const Json pattern = errors_for<WorkerHeartbeat>({{"profile_id", "gemini-6"}})[0];
  EXPECT_EQ(pattern["msg"], "String should match pattern '^(gemini|chatgpt)-[1-5]$'");
  EXPECT_EQ(pattern["ctx"], Json({{"pattern", "^(gemini|chatgpt)-[1-5]$"}}));
  EXPECT_EQ(errors_for<WorkerEvent>(with(EVENT, "error_type", "A"))[0]["ctx"]["pattern"], "^[a-z][a-z0-9_]{0,39}$");
  EXPECT_EQ(errors_for<WorkerEvent>(with(EVENT, "send_request_id", "x"))[0]["ctx"]["pattern"], "^[0-9a-f]{32}$");
  EXPECT_EQ(errors_for<ConsumeImage>({{"image_sha256", "x"}})[0]["ctx"]["pattern"], "^[0-9a-f]{64}$");

  EXPECT_EQ(errors_for<Resolution>({{"action", "x"}})[0]["msg"], "Input should be 'retry' or 'cancel'");
}

// A nested field that is not an object gives model_type with the record's class_name in ctx. A
// whole body that is not an object gives model_attributes_type at ["body"], with no ctx.
TEST(RecordErrorTest, KindErrorsUseTheirWording) {
  const Json reference = errors_for<NewJob>(with(NEW_JOB, "reference_image", 3))[0];
  EXPECT_EQ(reference, Json({{"type", "model_type"},
                             {"loc", loc({"reference_image"})},
                             {"msg", "Input should be a valid dictionary or instance of ReferenceImage"},
                             {"input", 3},
                             {"ctx", {{"class_name", "ReferenceImage"}}}}));
  const Json body = errors_for<RegisterWorker>("text")[0];
  EXPECT_EQ(body, Json({{"type", "model_attributes_type"},
                        {"loc", Json::array({"body"})},
                        {"msg", "Input should be a valid dictionary or object to extract fields from"},
                        {"input", "text"}}));
  EXPECT_EQ(errors_for<RegisterWorker>(with(REGISTER, "supports_reference_image", "maybe"))[0]["msg"],
            "Input should be a valid boolean, unable to interpret input");
  EXPECT_EQ(errors_for<RegisterWorker>(with(REGISTER, "supports_reference_image", nullptr))[0]["msg"],
            "Input should be a valid boolean");
}

// Omitted fields take project_id "default", aspect_ratio "16:9", timeout 600 and no reference
// image. Text is trimmed and a sign is allowed, so " 1800 " gives 1800 and "+0045" gives 45; the
// float 45.0 gives 45.
TEST(RecordValueTest, NewJobFillsDefaultsAndConvertsTexts) {
  const NewJob minimal = parse_record<NewJob>(NEW_JOB);
  EXPECT_EQ(minimal.project_id, "default");
  EXPECT_EQ(minimal.aspect_ratio, "16:9");
  EXPECT_EQ(minimal.timeout_seconds, 600);
  EXPECT_FALSE(minimal.reference_image);

  const NewJob full = parse_record<NewJob>(with(with(with(NEW_JOB, "timeout_seconds", " 1800 "), "project_id", "p"),
                                                "reference_image", {{"data_base64", "QUJD"}}));
  EXPECT_EQ(full.timeout_seconds, 1800);
  EXPECT_EQ(full.project_id, "p");
  ASSERT_TRUE(full.reference_image);
  EXPECT_EQ(full.reference_image->data_base64, "QUJD");
  EXPECT_EQ(parse_record<NewJob>(with(NEW_JOB, "timeout_seconds", 45.0)).timeout_seconds, 45);
  EXPECT_EQ(parse_record<NewJob>(with(NEW_JOB, "timeout_seconds", "+0045")).timeout_seconds, 45);
}

TEST(RecordValueTest, BooleansConvertFromNumbersAndWords) {
  struct Row {
    Json input;
    bool expected;
  };
  // Words are matched without regard to case and numbers only as exactly 0 or 1.
  const std::vector<Row> rows = {
      {true, true}, {false, false}, {1, true},      {0, false},       {1.0, true},   {0.0, false},
      {"1", true},  {"0", false},   {"TRUE", true}, {"False", false}, {"yes", true}, {"NO", false},
      {"On", true}, {"off", false}, {"t", true},    {"F", false},     {"y", true},   {"n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input.dump());
    EXPECT_EQ(
        parse_record<RegisterWorker>(with(REGISTER, "supports_reference_image", row.input)).supports_reference_image,
        row.expected);
  }
  // Text is not trimmed for booleans, unlike integers, so " true" is refused along with "", "2",
  // -1 and 0.5.
  for (const Json& refused : {Json(2), Json(-1), Json(0.5), Json(""), Json(" true"), Json("truthy"), Json("2")}) {
    SCOPED_TRACE(refused.dump());
    EXPECT_EQ(kinds(errors_for<RegisterWorker>(with(REGISTER, "supports_reference_image", refused))),
              one("bool_parsing", loc({"supports_reference_image"})));
  }
}

// Only a nullable field such as profile_id treats null like an absent key. label has the default
// "Browser tab" but still refuses null, and count converts the text "3" to 3.
TEST(RecordValueTest, NullAndMissingMeanTheSameOnlyForNullableFields) {
  EXPECT_FALSE(parse_record<WorkerHeartbeat>(Json::object()).profile_id);
  EXPECT_FALSE(parse_record<WorkerHeartbeat>({{"profile_id", nullptr}}).profile_id);
  EXPECT_EQ(parse_record<WorkerHeartbeat>({{"profile_id", "gemini-1"}}).profile_id, "gemini-1");

  const WorkerHeartbeat defaults = parse_record<WorkerHeartbeat>(Json::object());
  EXPECT_EQ(defaults.readiness, "unknown");
  EXPECT_EQ(defaults.phase, "idle");
  EXPECT_EQ(defaults.auth_state, "unknown");
  EXPECT_FALSE(defaults.supports_reference_image);

  EXPECT_EQ(parse_record<RegisterWorker>(REGISTER).label, "Browser tab");
  EXPECT_EQ(kinds(errors_for<RegisterWorker>(with(REGISTER, "label", nullptr))), one("string_type", loc({"label"})));

  const ProfileSetup setup = parse_record<ProfileSetup>(Json::object());
  EXPECT_EQ(setup.provider, "gemini");
  EXPECT_EQ(setup.count, 2);
  EXPECT_EQ(parse_record<ProfileSetup>({{"count", "3"}}).count, 3);

  const WorkerEvent event = parse_record<WorkerEvent>(with(EVENT, "error_type", nullptr));
  EXPECT_EQ(event.attempt_id, "a1");
  EXPECT_EQ(event.message, "");
  EXPECT_FALSE(event.error_type);
  EXPECT_FALSE(event.send_request_id);

  const Resolution resolution = parse_record<Resolution>({{"action", "retry"}, {"confirm_no_image_will_arrive", 1}});
  EXPECT_EQ(resolution.action, "retry");
  EXPECT_TRUE(resolution.confirm_no_image_will_arrive);
}

// The fill makes the data URL exactly MAX_DATA_URL_CHARS characters, which passes; one more "A"
// fails with max_length in ctx.
TEST(RecordValueTest, DataUrlBoundIsCountedInCharacters) {
  const std::string header = "data:image/png;base64,";
  Json body = with(RESULT, "data_url", header + repeat("A", MAX_DATA_URL_CHARS - header.size()));
  EXPECT_EQ(parse_record<ImageResult>(body).data_url.size(), static_cast<std::size_t>(MAX_DATA_URL_CHARS));

  body["data_url"].get_ref<std::string&>() += "A";
  const Json errors = errors_for<ImageResult>(body);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["type"], "string_too_long");
  EXPECT_EQ(errors[0]["ctx"], Json({{"max_length", MAX_DATA_URL_CHARS}}));

  // More bytes than the bound, but fewer characters: passes.
  body["data_url"] = repeat("\xC3\xA9", MAX_DATA_URL_CHARS / 2 + 1);
  EXPECT_NO_THROW(parse_record<ImageResult>(body));
}

// The test checks that, handed an rvalue, the record keeps the same string buffer, so the 1 MiB
// data_url is not copied. A refused body is still reported whole in the entry's input.
TEST(RecordValueTest, BodyHandedOverIsMovedNotCopied) {
  Json body = with(RESULT, "data_url", repeat("A", 1 << 20));
  const char* buffer = body["data_url"].get_ref<const std::string&>().data();
  const ImageResult result = parse_record<ImageResult>(std::move(body));
  EXPECT_EQ(result.data_url.data(), buffer);
  EXPECT_EQ(result.data_url.size(), 1u << 20);
  EXPECT_EQ(result.message_id, "m1");

  Json refused = without(with(RESULT, "data_url", "kept"), "message_id");
  try {
    (void)parse_record<ImageResult>(std::move(refused));
    FAIL() << "expected ValidationFailed";
  } catch (const ValidationFailed& failed) {
    EXPECT_EQ(failed.errors()[0]["input"]["data_url"], "kept");
  }

  const Json reference_body = with(NEW_JOB, "reference_image", {{"data_base64", "QUJD"}});
  // The copy is the one moved from, so reference_body stays intact for the test.
  Json handed_over = reference_body;
  EXPECT_EQ(parse_record<NewJob>(std::move(handed_over)).reference_image->data_base64, "QUJD");
  EXPECT_EQ(parse_record<ReferenceImage>(Json({{"data_base64", "QUJD"}})).data_base64, "QUJD");
}

// dump compares exact text, so the mapping must list every field, defaults and a null
// reference_image included, in declaration order. Sending "600" maps the same as leaving
// timeout_seconds out, because both become the integer 600.
TEST(RecordMappingTest, NewJobMappingHasAllFieldsInDeclarationOrder) {
  const Json plain = to_mapping(parse_record<NewJob>(NEW_JOB));
  EXPECT_EQ(plain.dump(),
            R"({"prompt":"a cat","provider":"gemini","project_id":"default","scene_id":"s1","aspect_ratio":"16:9",)"
            R"("timeout_seconds":600,"reference_image":null})");
  const Json nested = to_mapping(parse_record<NewJob>(with(NEW_JOB, "reference_image", {{"data_base64", "QUJD"}})));
  EXPECT_EQ(nested["reference_image"], Json({{"data_base64", "QUJD"}}));
  // Left out and sent with the default give the same mapping.
  EXPECT_EQ(to_mapping(parse_record<NewJob>(with(NEW_JOB, "timeout_seconds", "600"))), plain);
}

}  // namespace
}  // namespace quen_mark
