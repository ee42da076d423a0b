// Job submission (idempotent by the client's key) and the job read.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quen_mark/job_store/image_reference.hpp"
#include "quen_mark/job_store/job_statuses.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/digest.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/json_text.hpp"
#include "quen_mark/support/secrets.hpp"
#include "quen_mark/support/utf8.hpp"

namespace quen_mark {

namespace {

// The limit counts code points rather than bytes, so a key of 200 multi-byte characters is still
// accepted.
constexpr std::size_t MAX_IDEMPOTENCY_KEY_CHARS = 200;

// ?6 fills both created_at and updated_at, so a new job starts with the two equal. Its status
// starts as 'queued'.
constexpr const char* INSERT_JOB = R"sql(
INSERT INTO jobs (id, idempotency_key, request_hash, request_json, provider, status, created_at,
    updated_at, deadline)
  VALUES (?1, ?2, ?3, ?4, ?5, 'queued', ?6, ?6, ?7)
)sql";

const std::string COUNT_QUEUED =
    std::string("SELECT COUNT(*) FROM jobs WHERE status IN ") + SQL_IN_LIST<QUEUE_COUNTED_STATUSES>;

const std::string JOB_BY_KEY = "SELECT " + row_columns<JobRow>() + " FROM jobs WHERE idempotency_key = ?";

// Counts as white space the ASCII tab through carriage return, 0x1C to 0x20, NEL, no-break space
// and the listed Unicode space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text is decoded one code point at a time. An empty text never enters the loop, so it counts
// as blank.
bool is_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (!is_white_space(next_code_point(text, at))) return false;
  }
  return true;
}

void check_idempotency_key(const OptionalText& key) {
  // A key that is absent, empty or longer than 200 code points is refused with 400.
  if (!key || key->empty() || count_code_points(*key) > MAX_IDEMPOTENCY_KEY_CHARS) {
    throw HttpError(400, "A stable Idempotency-Key (1-200 characters) is required");
  }
}

}  // namespace

Json JobStore::create(const NewJob& data, const OptionalText& idempotency_key) {
  check_idempotency_key(idempotency_key);
  if (is_blank(data.prompt)) throw HttpError(422, "Prompt cannot be blank");

  // The raw reference_image member is removed and replaced by the Json that validate_reference
  // returns, so both the stored request and its fingerprint carry that value instead of the raw
  // field.
  Json request = to_mapping(data);
  request.erase("reference_image");
  std::optional<std::pair<std::string, Json>> reference;
  if (data.reference_image) {
    reference = validate_reference(*data.reference_image);
    request["reference_image"] = reference->second;
  }
  const std::string payload = canonical_json(request);
  const std::string fingerprint = digest(payload);
  // Read before the lock is waited for: created_at is the moment of submission.
  const double now = clock_();

  return transaction([&](Db& db) {
    expire(db);
    // A repeated key with the same fingerprint returns the existing job unchanged, while a
    // different fingerprint is refused with 409. Because this check comes before the queue count,
    // replaying an accepted submission still succeeds when the queue is full.
    if (auto previous = read_first<JobRow>(db, JOB_BY_KEY, {*idempotency_key})) {
      if (previous->request_hash != fingerprint) {
        throw HttpError(409, "Idempotency-Key was already used with different input");
      }
      return public_job(*previous);
    }
    if (db.query_integer(COUNT_QUEUED) >= QUEUE_LIMIT) {
      throw HttpError(429, "Image queue is full");
    }
    // The reference is saved only after the replay and queue checks have passed.
    if (reference) save_reference(root_, reference->first, reference->second);
    const std::string job_id = random_uuid_hex();
    db.execute(INSERT_JOB, {job_id, *idempotency_key, fingerprint, payload, data.provider, now,
                            now + static_cast<double>(data.timeout_seconds)});
    return public_job(get_row(db, job_id));
  });
}

// Reading a job runs expire inside the same transaction before the row is read.
Json JobStore::get(const std::string& job_id) {
  return transaction([&](Db& db) {
    expire(db);
    return public_job(get_row(db, job_id));
  });
}

}  // namespace quen_mark
