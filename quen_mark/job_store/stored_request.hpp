#pragma once
// Reads of a job row's stored request (the canonical `request_json` text) and binding, shared by the worker and
// admin operations. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "quen_mark/job_store/rows.hpp"
#include "quen_mark/support/json.hpp"

namespace quen_mark {

// The reference metadata a stored request carries: its `reference_image` member when that is
// present and not empty (null, false, zero, "", [] and {} count as empty).
std::optional<Json> stored_reference_metadata(const std::string& request_json);
// The same for the job row's `request_json`.
std::optional<Json> stored_reference_metadata(const JobRow& row);
// True when the stored request carries reference metadata.
bool names_reference_image(const std::string& request_json);

// The provider response a job is bound to: its `message_id` when that is a non-empty text.
std::optional<std::string> bound_message_id(const JobRow& row);

// The job's own time limit, `timeout_seconds` of its stored request.
std::int64_t stored_timeout_seconds(const JobRow& row);

}  // namespace quen_mark
