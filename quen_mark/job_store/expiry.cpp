// The expiry pass: the status changes that time alone causes, and the file clean-up.

#include <set>
#include <string>
#include <system_error>

#include "quen_mark/job_store/image_reference.hpp"
#include "quen_mark/job_store/job_statuses.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/job_store/stored_request.hpp"
#include "quen_mark/job_store/upload_leftovers.hpp"
#include "quen_mark/platform/platform.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/resolved_path.hpp"
#include "quen_mark/support/secrets.hpp"

namespace quen_mark {

namespace {

namespace fs = std::filesystem;

// The rows each status change of the pass takes: ?1 is now, ?3 the oldest attention time kept.
constexpr const char* LEASE_LOST_ROWS = "status = 'claimed' AND lease_until <= ?1 AND deadline > ?1";
constexpr const char* SEND_UNCERTAIN_ROWS = "status = 'sending' AND (lease_until <= ?1 OR deadline <= ?1)";
constexpr const char* ATTENTION_TIMEOUT_ROWS = "status = 'needs_attention' AND (deadline <= ?1 OR updated_at <= ?3)";
constexpr const char* GENERATION_TIMEOUT_ROWS = "status = 'waiting_image' AND deadline <= ?1";
constexpr const char* PRE_SEND_TIMEOUT_ROWS = "status IN ('queued', 'claimed') AND deadline <= ?1";

std::string update(const char* assignments, const char* rows) {
  return std::string("UPDATE jobs SET ") + assignments + " WHERE " + rows;
}

const std::string LEASE_LOST = update(
    "status = 'queued', worker_id = NULL, attempt_id = NULL, lease_until = NULL, submission_status = 'pending', "
    "updated_at = ?1",
    LEASE_LOST_ROWS);
const std::string SEND_UNCERTAIN = update(
    "status = 'needs_attention', error = ?2, error_type = 'submission_unknown', submission_status = 'unknown', "
    "updated_at = ?1",
    SEND_UNCERTAIN_ROWS);
const std::string ATTENTION_TIMEOUT = update(
    "status = 'failed', error = ?2, error_type = 'attention_timeout', submission_status = 'failed', updated_at = ?1",
    ATTENTION_TIMEOUT_ROWS);
const std::string GENERATION_TIMEOUT = update(
    "status = 'failed', error = ?2, error_type = 'generation_timeout', submission_status = 'failed', updated_at = ?1",
    GENERATION_TIMEOUT_ROWS);
const std::string PRE_SEND_TIMEOUT = update(
    "status = 'failed', error = ?2, error_type = 'pre_send_timeout', submission_status = 'not_sent', updated_at = ?1",
    PRE_SEND_TIMEOUT_ROWS);

// Whether any change is due. Most operations find none, and one indexed look-up per change is
// cheaper than preparing and running the five updates on the operation's fresh connection. When
// none is due the updates would change nothing; when one is, they all run as before.
const std::string ANY_CHANGE_DUE = [] {
  std::string sql = "SELECT ";
  for (const char* rows : {LEASE_LOST_ROWS, SEND_UNCERTAIN_ROWS, ATTENTION_TIMEOUT_ROWS, GENERATION_TIMEOUT_ROWS,
                           PRE_SEND_TIMEOUT_ROWS}) {
    if (sql.size() > 7) sql += " OR ";
    sql += std::string("EXISTS (SELECT 1 FROM jobs WHERE ") + rows + ")";
  }
  return sql + " AS due";
}();

const std::string EXPIRED_IMAGES =
    "SELECT " + row_columns<JobRow>() +
    " FROM jobs WHERE status = 'succeeded' AND artifact_status = 'available' AND image_path IS NOT NULL"
    " AND updated_at <= ?1";

constexpr const char* MARK_EXPIRED = R"sql(
UPDATE jobs SET image_path = NULL, artifact_status = 'expired', updated_at = ?1
  WHERE id = ?2 AND artifact_status = 'available'
)sql";

constexpr const char* ARTIFACT_PATH_INVALID = "Image artifact path is invalid";
constexpr const char* ARTIFACT_NOT_REMOVED = "Could not remove the temporary image artifact";

// Ancestry by whole components; equal paths do not count.
bool strictly_inside(const fs::path& folder, const fs::path& path) {
  auto inner = path.begin();
  for (const auto& component : folder) {
    if (component.empty()) continue;
    if (inner == path.end() || *inner != component) return false;
    ++inner;
  }
  for (; inner != path.end(); ++inner) {
    if (!inner->empty()) return true;
  }
  return false;
}

}  // namespace

void JobStore::expire(Db& db) {
  const double now = clock_();
  const double attention_kept_since = now - ATTENTION_TIMEOUT_SECONDS;
  if (db.query_integer(ANY_CHANGE_DUE, {now, nullptr, attention_kept_since}) != 0) {
    db.execute(LEASE_LOST, {now});
    db.execute(SEND_UNCERTAIN, {now, "Browser stopped responding while Send was uncertain. Do not resend blindly."});
    db.execute(ATTENTION_TIMEOUT,
               {now, "No confirmed result within 180 seconds; the worker was released.", attention_kept_since});
    db.execute(GENERATION_TIMEOUT, {now, "Provider returned no image within 180 seconds."});
    db.execute(PRE_SEND_TIMEOUT, {now, "Deadline expired before sending"});
  }

  // A clock that moved back reopens the gate at once rather than blocking clean-ups until it catches up.
  if (_last_cleanup && *_last_cleanup <= now && now < *_last_cleanup + CLEANUP_INTERVAL_SECONDS) return;
  // Set before any file is touched, so an operation that fails on a file does not make the next
  // operations of the interval fail on it too.
  _last_cleanup = now;

  for (const JobRow& row : read_rows<JobRow>(db, EXPIRED_IMAGES, {now - ARTIFACT_TTL_SECONDS})) {
    try {
      _remove_artifact(row);
    } catch (const HttpError& error) {
      // A path that leads out of `images` was never deliverable: its file is left alone, and the row
      // expires like the others rather than failing every clean-up, and the operation running it.
      if (error.status() != 409) throw;
    }
    db.execute(MARK_EXPIRED, {now, row.id});
  }
  _remove_inactive_references(db);
}

std::optional<fs::path> JobStore::_artifact_target(const JobRow& row) const {
  if (!row.image_path || row.image_path->empty()) return std::nullopt;
  const fs::path images_root = resolved_path(root_ / "images");
  const fs::path named = root_ / fs::path(*row.image_path);
  const fs::path target = resolved_path(named);
  if (!strictly_inside(images_root, target)) throw HttpError(409, ARTIFACT_PATH_INVALID);
  // The store makes no links. On Windows std::filesystem does not see a junction, so the folder
  // holding the file is asked directly.
  if (platform::is_link(named.parent_path())) throw HttpError(409, ARTIFACT_PATH_INVALID);
  return target;
}

void JobStore::_remove_artifact(const JobRow& row) const {
  const auto target = _artifact_target(row);
  if (!target) return;
  const fs::path images_root = resolved_path(root_ / "images");
  try {
    // A client may be downloading the picture right now: its name goes at once all the same, and
    // where the system must move it aside first, to a leftover name that the next start removes.
    platform::remove_file(*target, images_root / (random_uuid_hex() + std::string(REMOVED_SUFFIX)));
  } catch (const std::exception&) {
    throw HttpError(500, ARTIFACT_NOT_REMOVED);
  }

  std::error_code error;
  const fs::path folder = target->parent_path();
  if (folder != images_root) fs::remove(folder, error);  // goes only when empty
}

void JobStore::_remove_inactive_references(Db& db) const {
  std::set<fs::path> known;
  std::set<fs::path> active;
  // Every job is read under the write lock, so only the two columns this needs.
  db.each_row("SELECT request_json, status FROM jobs", {}, [&](const Columns& columns) {
    const std::optional<Json> metadata = stored_reference_metadata(columns.text(0));
    if (!metadata) return true;
    fs::path file;
    try {
      file = reference_path(root_, *metadata);
    } catch (const HttpError&) {
      return true;
    }
    known.insert(file);
    if (is_one_of(NOT_FINAL_STATUSES, columns.text(1))) active.insert(file);
    return true;
  });
  for (const auto& file : known) {
    if (active.count(file) > 0) continue;
    std::error_code ignored;
    if (fs::is_regular_file(file, ignored)) fs::remove(file, ignored);
  }
}

}  // namespace quen_mark
