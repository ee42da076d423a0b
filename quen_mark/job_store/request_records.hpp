#pragma once
// The declared JSON request bodies. Each is a plain value; parse_record<R> validates a decoded JSON
// value in the converting mode and answers the record or throws ValidationFailed.

#include <cstdint>
#include <optional>
#include <string>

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

// Validates `body` (the whole request body, loc starting with "body") as record R.
// Throws ValidationFailed with every failing value's entry. Specialised for each record above.
// The overload taking the body by rvalue moves its texts into the record instead of copying them
// (worth it for the data URL of a result image). Thread-safe.
template <class Record>
Record parse_record(const Json& body);
template <class Record>
Record parse_record(Json&& body);

template <> NewJob parse_record<NewJob>(const Json& body);
template <> NewJob parse_record<NewJob>(Json&& body);
template <> ReferenceImage parse_record<ReferenceImage>(const Json& body);
template <> ReferenceImage parse_record<ReferenceImage>(Json&& body);
template <> RegisterWorker parse_record<RegisterWorker>(const Json& body);
template <> RegisterWorker parse_record<RegisterWorker>(Json&& body);
template <> WorkerHeartbeat parse_record<WorkerHeartbeat>(const Json& body);
template <> WorkerHeartbeat parse_record<WorkerHeartbeat>(Json&& body);
template <> ProfileSetup parse_record<ProfileSetup>(const Json& body);
template <> ProfileSetup parse_record<ProfileSetup>(Json&& body);
template <> WorkerEvent parse_record<WorkerEvent>(const Json& body);
template <> WorkerEvent parse_record<WorkerEvent>(Json&& body);
template <> ImageResult parse_record<ImageResult>(const Json& body);
template <> ImageResult parse_record<ImageResult>(Json&& body);
template <> ConsumeImage parse_record<ConsumeImage>(const Json& body);
template <> ConsumeImage parse_record<ConsumeImage>(Json&& body);
template <> RecoverImage parse_record<RecoverImage>(const Json& body);
template <> RecoverImage parse_record<RecoverImage>(Json&& body);
template <> Resolution parse_record<Resolution>(const Json& body);
template <> Resolution parse_record<Resolution>(Json&& body);

// The plain mapping of a job request: all seven fields in declaration order with defaults filled in,
// reference_image as a nested mapping or null.
Json to_mapping(const NewJob& job);

}  // namespace quen_mark
