#pragma once
// The store's transaction scope: a fresh connection, the turn, and BEGIN IMMEDIATE to COMMIT.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quen_mark/job_store/db.hpp"
#include "quen_mark/job_store/fair_queue.hpp"

namespace quen_mark {

// One write transaction on a fresh connection: PRAGMA synchronous=NORMAL then BEGIN IMMEDIATE in
// the constructor; commit() commits; the destructor rolls back unless committed, then closes.
// The queue's turn is held from BEGIN IMMEDIATE to COMMIT or ROLLBACK only, so opening and closing
// connections overlap other transactions (bench/transaction_bench.cpp), and so does the log's
// checkpoint, whose disk syncs would otherwise hold up every operation queued behind it.
class Transaction {
 public:
  // `prepare_first` are compiled before the turn is waited for; one that fails is left for the
  // body, which then meets the failure itself.
  Transaction(const std::filesystem::path& file, FairQueue& queue, const std::vector<std::string>& prepare_first = {});
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Db& db() { return db_; }
  void commit();

 private:
  Db db_;
  std::optional<FairQueue::Ticket> ticket_;  // released before db_ closes
  bool open_ = true;
};

}  // namespace quen_mark
