#include "quen_mark/job_store/transaction.hpp"

namespace quen_mark {

Transaction::Transaction(const std::filesystem::path& file, FairQueue& queue, StatementMemory& memory)
    : db_(file), memory_(memory) {
  db_.exec("PRAGMA synchronous=NORMAL");
  db_.defer_checkpoints();
  const StatementMemory::Texts recalled = memory_.recalled();
  recalled_ = recalled->size();
  for (const auto& sql : *recalled) {
    try {
      db_.prepare(sql);
    } catch (const DatabaseError&) {
      // Compiled again, and refused again, where the body uses it.
      refused_ = true;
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
    // Left unreported on purpose: the rollback runs while the failure that ended the body goes up
    // to the caller, and that failure is the one to report. ROLLBACK fails mostly where SQLite has
    // already rolled back (after a full disk or an I/O error); closing the connection discards any
    // uncommitted work all the same, so nothing of it can be left behind.
  }
}

void Transaction::commit() {
  // The recalled texts are distinct, and the connection holds each statement once: when all of
  // them compiled, the same count means the body compiled nothing else.
  if (refused_ || db_.prepared_count() != recalled_) memory_.remember(db_.prepared_texts());
  db_.exec("COMMIT");
  open_ = false;
  ticket_.reset();
  db_.checkpoint_if_due();
}

}  // namespace quen_mark
