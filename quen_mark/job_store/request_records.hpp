#pragma once
// The declared JSON request bodies. Each is a plain value; parse_record<R> validates a decoded JSON
// value in the converting mode and answers the record or throws ValidationFailed.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quen_mark/support/json.hpp"
#include "quen_mark/support/validation_failed.hpp"

namespace quen_mark {

struct ReferenceImage {
  std::string data_base64;
};

struct NewJob {
  std::string prompt;
  std::string provider;
  std::string project_id = "default";
  std::string scene_id;
  std::string aspect_ratio = "16:9";
  std::int64_t timeout_seconds = 600;
  std::optional<ReferenceImage> reference_image;
};

struct RegisterWorker {
  std::string provider;
  std::string label = "Browser tab";
  bool supports_reference_image = false;
};

struct WorkerHeartbeat {
  std::string readiness = "unknown";
  std::string phase = "idle";
  std::optional<std::string> profile_id;
  std::string auth_state = "unknown";
  bool supports_reference_image = false;
};

struct ProfileSetup {
  std::string provider = "gemini";
  std::int64_t count = 2;
};

struct Attempt {
  std::string attempt_id;
};

struct WorkerEvent : Attempt {
  std::string event;
  std::string message;
  std::optional<std::string> error_type;
  std::optional<std::string> send_request_id;
};

struct ImageResult : Attempt {
  std::string data_url;
  std::string message_id;
};

struct ConsumeImage {
  std::string image_sha256;
};

struct RecoverImage : Attempt {
  std::string message_id;
};

struct Resolution {
  std::string action;
  bool confirm_no_image_will_arrive = false;
};

// The two parse_record overloads of one record type, kept together so that request_records.cpp
// compiles both, from the record's field table, with one line for each record above. Call
// parse_record.
template <class Record>
struct RecordParser {
  static Record parse(const Json& body);
  static Record parse(Json&& body);
};

// Validates `body` (the whole request body, loc starting with "body") as record R, one of the
// records above. Throws ValidationFailed with every failing value's entry, in the order of the
// record's fields. The overload taking the body by rvalue moves its texts into the record instead
// of copying them (worth it for the data URL of a result image). Thread-safe.
template <class Record>
Record parse_record(const Json& body) {
  return RecordParser<Record>::parse(body);
}
template <class Record>
Record parse_record(Json&& body) {
  return RecordParser<Record>::parse(std::move(body));
}

// The plain mapping of a job request: all seven fields in declaration order with defaults filled in,
// reference_image as a nested mapping or null.
Json to_mapping(const NewJob& job);

}  // namespace quen_mark
