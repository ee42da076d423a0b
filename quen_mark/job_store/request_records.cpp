/*
 * Validates request bodies against a field table for each record type: each table names the JSON
 * key, the member it fills, whether the key is required or has a default, and the length bounds,
 * allowed literals or pattern the value must meet. schema_of builds each table the first time it
 * is used and keeps it for the rest of the program, so NewJob's table can keep referring to
 * ReferenceImage's. Both parse overloads of RecordParser hand the body to that table. The explicit
 * instantiations compile them here for every record. to_mapping turns a NewJob back into a mapping
 * through the same table.
 */
#include "quen_mark/job_store/request_records.hpp"

#include <string_view>
#include <utility>

#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/profile_rules/profile_rules.hpp"
#include "quen_mark/records/record_schema.hpp"
#include "quen_mark/support/ascii_text.hpp"

namespace quen_mark {
namespace {

// The patterns are matched by hand: the texts they apply to may be as long as the whole body, and
// a hand-written matcher stops at the first character that cannot fit.

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// The size check before the scan stands in for the pattern's length rule: one leading letter plus
// at most 39 more characters makes 40 in all. For example, "timeout_2" passes, while "2fail",
// "Bad" and a 41-character text are all refused.
bool matches_error_type(std::string_view text) {
  if (text.empty() || text.size() > 40 || !is_lower_letter(text.front())) return false;
  for (const char c : text.substr(1)) {
    if (!is_lower_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

// The count is the exact number of digits the matching pattern below demands: 32 for send request
// ids and 64 for SHA-256 digests.
bool matches_hex32(std::string_view text) { return is_lower_hex(text, 32); }
bool matches_hex64(std::string_view text) { return is_lower_hex(text, 64); }

// Each pattern pairs its regex text with the hand-written matcher that mirrors it, so changing one
// means changing the other until both accept the same texts.
constexpr Pattern PROFILE_ID_PATTERN{"^(gemini|chatgpt)-[1-5]$", is_profile_id};
constexpr Pattern ERROR_TYPE_PATTERN{"^[a-z][a-z0-9_]{0,39}$", matches_error_type};
constexpr Pattern SEND_REQUEST_ID_PATTERN{"^[0-9a-f]{32}$", matches_hex32};
constexpr Pattern SHA256_PATTERN{"^[0-9a-f]{64}$", matches_hex64};

// Bounds shared by several tables: names run from 1 to 120 characters, attempt ids from 1 to 64
// and message ids from 1 to 500.
constexpr TextBounds NAME_BOUNDS{.min_length = 1, .max_length = 120};
constexpr TextBounds ATTEMPT_ID_BOUNDS{.min_length = 1, .max_length = 64};
constexpr TextBounds MESSAGE_ID_BOUNDS{.min_length = 1, .max_length = 500};

// Each record's field table: its fields in declaration order, the order in which its errors are
// listed.
template <class Record>
RecordSchema<Record> field_table();

// The record's field table, built once: parsing reads it from any thread, and a nested record's table
// must outlive the tables that name it.
template <class Record>
const RecordSchema<Record>& schema_of() {
  // A function-local static is initialised exactly once even when the first calls come from
  // several threads at the same time; every later call returns the same table.
  static const RecordSchema<Record> schema = field_table<Record>();
  return schema;
}

template <>
RecordSchema<ReferenceImage> field_table<ReferenceImage>() {
  // The cap is 3 MiB times 4/3, which gives 4194304 Base64 characters. Unknown keys are refused
  // here, as they are for NewJob, while every worker-side record ignores them.
  return RecordSchema<ReferenceImage>("ReferenceImage", Extras::forbid)
      .text("data_base64", &ReferenceImage::data_base64, Need::required,
          {.min_length = 1, .max_length = static_cast<std::size_t>(MAX_REFERENCE_BASE64_CHARS)});
}

template <>
RecordSchema<NewJob> field_table<NewJob>() {
  // Keys left out take the header's defaults: project_id "default", aspect_ratio "16:9" and
  // timeout_seconds 600, which must lie within 30 to 1800. reference_image is either null or a
  // nested record checked against ReferenceImage's table.
  return RecordSchema<NewJob>("NewJob", Extras::forbid)
      .text("prompt", &NewJob::prompt, Need::required, {.min_length = 1, .max_length = 20000})
      .literal("provider", &NewJob::provider, Need::required, {"gemini", "chatgpt", "auto"})
      .text("project_id", &NewJob::project_id, Need::has_default, NAME_BOUNDS)
      .text("scene_id", &NewJob::scene_id, Need::required, NAME_BOUNDS)
      .literal("aspect_ratio", &NewJob::aspect_ratio, Need::has_default, {"1:1", "16:9", "9:16", "4:3", "3:4"})
      .integer("timeout_seconds", &NewJob::timeout_seconds, Need::has_default, {.ge = 30, .le = 1800})
      .nullable_record("reference_image", &NewJob::reference_image, schema_of<ReferenceImage>());
}

template <>
RecordSchema<RegisterWorker> field_table<RegisterWorker>() {
  // Unlike NewJob, a worker registers for a single provider, so "auto" is not among the accepted
  // values.
  return RecordSchema<RegisterWorker>("RegisterWorker", Extras::ignore)
      .literal("provider", &RegisterWorker::provider, Need::required, {"gemini", "chatgpt"})
      .text("label", &RegisterWorker::label, Need::has_default, NAME_BOUNDS)
      .boolean("supports_reference_image", &RegisterWorker::supports_reference_image, Need::has_default);
}

template <>
RecordSchema<WorkerHeartbeat> field_table<WorkerHeartbeat>() {
  // profile_id may be null; when it is given, it must match the profile pattern, for example
  // "chatgpt-3".
  return RecordSchema<WorkerHeartbeat>("WorkerHeartbeat", Extras::ignore)
      .literal("readiness", &WorkerHeartbeat::readiness, Need::has_default,
          {"unknown", "ready", "no_editor", "draft", "generating", "busy", "paused"})
      .text("phase", &WorkerHeartbeat::phase, Need::has_default, {.max_length = 40})
      .nullable_text("profile_id", &WorkerHeartbeat::profile_id, {.pattern = &PROFILE_ID_PATTERN})
      .literal("auth_state", &WorkerHeartbeat::auth_state, Need::has_default,
          {"unknown", "authenticated", "login_required"})
      .boolean("supports_reference_image", &WorkerHeartbeat::supports_reference_image, Need::has_default);
}

template <>
RecordSchema<ProfileSetup> field_table<ProfileSetup>() {
  // Both keys are optional. count defaults to 2 and must lie within 1 to 5.
  return RecordSchema<ProfileSetup>("ProfileSetup", Extras::ignore)
      .literal("provider", &ProfileSetup::provider, Need::has_default, {"gemini", "chatgpt"})
      .integer("count", &ProfileSetup::count, Need::has_default, {.ge = 1, .le = 5});
}

template <>
RecordSchema<WorkerEvent> field_table<WorkerEvent>() {
  // error_type and send_request_id are each either null or a text matching their pattern.
  return RecordSchema<WorkerEvent>("WorkerEvent", Extras::ignore)
      .text("attempt_id", &WorkerEvent::attempt_id, Need::required, ATTEMPT_ID_BOUNDS)
      .literal("event", &WorkerEvent::event, Need::required,
          {"sending", "waiting_image", "needs_attention", "failed"})
      .text("message", &WorkerEvent::message, Need::has_default, {.max_length = 1000})
      .nullable_text("error_type", &WorkerEvent::error_type, {.pattern = &ERROR_TYPE_PATTERN})
      .nullable_text("send_request_id", &WorkerEvent::send_request_id, {.pattern = &SEND_REQUEST_ID_PATTERN});
}

template <>
RecordSchema<ImageResult> field_table<ImageResult>() {
  // Here data_url is only capped at MAX_DATA_URL_CHARS (27963050). Its content is checked later,
  // by check_result_picture.
  return RecordSchema<ImageResult>("ImageResult", Extras::ignore)
      .text("attempt_id", &ImageResult::attempt_id, Need::required, ATTEMPT_ID_BOUNDS)
      .text("data_url", &ImageResult::data_url, Need::required,
          {.max_length = static_cast<std::size_t>(MAX_DATA_URL_CHARS)})
      .text("message_id", &ImageResult::message_id, Need::required, MESSAGE_ID_BOUNDS);
}

template <>
RecordSchema<ConsumeImage> field_table<ConsumeImage>() {
  // The value must be exactly 64 lowercase hexadecimal digits.
  return RecordSchema<ConsumeImage>("ConsumeImage", Extras::ignore)
      .text("image_sha256", &ConsumeImage::image_sha256, Need::required, {.pattern = &SHA256_PATTERN});
}

template <>
RecordSchema<RecoverImage> field_table<RecoverImage>() {
  return RecordSchema<RecoverImage>("RecoverImage", Extras::ignore)
      .text("attempt_id", &RecoverImage::attempt_id, Need::required, ATTEMPT_ID_BOUNDS)
      .text("message_id", &RecoverImage::message_id, Need::required, MESSAGE_ID_BOUNDS);
}

template <>
RecordSchema<Resolution> field_table<Resolution>() {
  // confirm_no_image_will_arrive defaults to false when it is left out.
  return RecordSchema<Resolution>("Resolution", Extras::ignore)
      .literal("action", &Resolution::action, Need::required, {"retry", "cancel"})
      .boolean("confirm_no_image_will_arrive", &Resolution::confirm_no_image_will_arrive, Need::has_default);
}

}  // namespace

template <class Record>
Record RecordParser<Record>::parse(const Json& body) {
  // This copy overload leaves the caller's body intact, so every text is copied into the record.
  return schema_of<Record>().parse(body);
}

template <class Record>
Record RecordParser<Record>::parse(Json&& body) {
  // Passing the body on as an rvalue lets the table move large texts, such as a data URL, into the
  // record instead of copying them.
  return schema_of<Record>().parse(std::move(body));
}

// Every record of the header, compiled here once for all its callers.
template struct RecordParser<NewJob>;
// The parse definitions live only in this file, so a record used with parse_record but not listed
// here would have no definition at link time.
template struct RecordParser<ReferenceImage>;
template struct RecordParser<RegisterWorker>;
template struct RecordParser<WorkerHeartbeat>;
template struct RecordParser<ProfileSetup>;
template struct RecordParser<WorkerEvent>;
template struct RecordParser<ImageResult>;
template struct RecordParser<ConsumeImage>;
template struct RecordParser<RecoverImage>;
template struct RecordParser<Resolution>;

// This uses the same table that parsing uses, so the mapping lists NewJob's fields in their
// declared order.
Json to_mapping(const NewJob& job) { return schema_of<NewJob>().to_mapping(job); }

}  // namespace quen_mark
