#pragma once
// Reads of a job row's stored request (the canonical `request_json` text) and binding, shared by the worker and
// admin operations. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "quen_mark/job_store/db.hpp"

namespace quen_mark {

// True when the stored request carries reference metadata: a `reference_image` member that is
// present and not empty (null, {}, "" and the like count as empty).
bool names_reference_image(const std::string& request_json);

// The provider response a job is bound to: its `message_id` when that is a non-empty text.
std::optional<std::string> bound_message_id(const Row& row);

// The job's own time limit, `timeout_seconds` of its stored request.
std::int64_t stored_timeout_seconds(const Row& row);

}  // namespace quen_mark
