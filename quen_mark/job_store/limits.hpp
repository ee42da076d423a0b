#pragma once
// The service limits: one place, read everywhere. Times in seconds, sizes in bytes.

#include <cstdint>

namespace quen_mark {

inline constexpr std::int64_t MAX_IMAGE_BYTES = 20 * 1024 * 1024;
inline constexpr std::int64_t MAX_IMAGE_PIXELS = 24'000'000;
inline constexpr double LEASE_SECONDS = 90;
inline constexpr double POLL_FRESH_SECONDS = 60;
inline constexpr double SEND_PERMIT_SECONDS = 60;
inline constexpr double GENERATION_TIMEOUT_SECONDS = 180;
inline constexpr double ATTENTION_TIMEOUT_SECONDS = 180;
inline constexpr double ARTIFACT_TTL_SECONDS = 600;
inline constexpr double CLEANUP_INTERVAL_SECONDS = 30;
inline constexpr std::int64_t MAX_REFERENCE_BYTES = 3 * 1024 * 1024;
inline constexpr std::int64_t MAX_REFERENCE_PIXELS = 20'000'000;

// Record bounds derived from the limits (integer division).
inline constexpr std::int64_t MAX_DATA_URL_CHARS = MAX_IMAGE_BYTES * 4 / 3 + 1024;      // 27963050
inline constexpr std::int64_t MAX_REFERENCE_BASE64_CHARS = MAX_REFERENCE_BYTES * 4 / 3;  // 4194304
// The request guard's largest body: the longest data URL plus room for the rest of the record.
inline constexpr std::int64_t BODY_LIMIT = MAX_IMAGE_BYTES * 4 / 3 + 8192;  // 27970218

inline constexpr std::int64_t QUEUE_LIMIT = 1000;

}  // namespace quen_mark
