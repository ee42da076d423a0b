#include "quen_mark/job_store/transaction.hpp"

namespace quen_mark {

Transaction::Transaction(const std::filesystem::path& file, FairQueue& queue,
                         const std::vector<std::string>& prepare_first)
    : db_(file) {
  db_.exec("PRAGMA synchronous=NORMAL");
  db_.defer_checkpoints();
  for (const auto& sql : prepare_first) {
    try {
      db_.prepare(sql);
    } catch (const DatabaseError&) {
      // Compiled again, and refused again, where the body uses it.
    }
  }
  ticket_.emplace(queue);
  db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
    // Closing the connection discards the uncommitted work all the same.
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  open_ = false;
  ticket_.reset();
  db_.checkpoint_if_due();
}

}  // namespace quen_mark
