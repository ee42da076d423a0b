#pragma once
// Reference images: a picture a job may carry, kept once per content as references/<sha256>.<ext>.
// Reference metadata is a JSON object {sha256, size_bytes, mime_type, extension}. None of these
// functions touches the database; all are safe to call from several threads.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "quen_mark/job_store/request_records.hpp"
#include "quen_mark/support/json.hpp"

namespace quen_mark {

inline constexpr const char* REFERENCE_REFUSAL =
    "Reference must be a static PNG/JPEG/WebP, 32px minimum, at most 3 MiB / 20 MP";

// Decodes and tests the picture; answers the decoded bytes and their metadata. 422 REFUSAL otherwise.
std::pair<std::string, Json> validate_reference(const ReferenceImage& value);

// The file of a metadata: 409 "Reference identity invalid", 409 "Reference path invalid".
std::filesystem::path reference_path(const std::filesystem::path& root, const Json& metadata);

// Writes the picture atomically under its name; file-system errors propagate unchanged.
void save_reference(const std::filesystem::path& root, std::string_view data, const Json& metadata);

// The metadata's members followed by data_base64; 409 "Reference missing or changed; no prompt may be sent".
Json load_reference(const std::filesystem::path& root, const Json& metadata);

}  // namespace quen_mark
