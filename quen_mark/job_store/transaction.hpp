#pragma once
// The store's transaction scope: a fresh connection, the turn, and BEGIN IMMEDIATE to COMMIT.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "quen_mark/job_store/db.hpp"
#include "quen_mark/job_store/fair_queue.hpp"
#include "quen_mark/job_store/statement_memory.hpp"

namespace quen_mark {

// One write transaction on a fresh connection: PRAGMA synchronous=NORMAL then BEGIN IMMEDIATE in
// the constructor; commit() commits; the destructor rolls back unless committed, then closes.
// The queue's turn is held from BEGIN IMMEDIATE to COMMIT or ROLLBACK only, so opening and closing
// connections overlap other transactions (bench/transaction_bench.cpp), and so does the log's
// checkpoint, whose disk syncs would otherwise hold up every operation queued behind it.
class Transaction {
 public:
  // The statements `memory` recalls are compiled before the turn is waited for; one that fails is
  // left for the body, which then meets the failure itself.
  Transaction(const std::filesystem::path& file, FairQueue& queue, StatementMemory& memory);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Db& db() { return db_; }
  // Remembers the connection's statements in the memory when they are not those it recalled, then
  // commits.
  void commit();

 private:
  Db db_;
  StatementMemory& memory_;
  std::size_t recalled_ = 0;  // how many statements the memory recalled
  bool refused_ = false;      // one of them did not compile
  std::optional<FairQueue::Ticket> ticket_;  // released before db_ closes
  bool open_ = true;
};

}  // namespace quen_mark
