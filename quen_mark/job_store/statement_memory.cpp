/*
 * Keeps one list of statement texts behind a mutex: recalled returns a copy made under the lock,
 * and remember replaces the whole list.
 */
#include "quen_mark/job_store/statement_memory.hpp"

#include <utility>

namespace quen_mark {

std::vector<std::string> StatementMemory::recalled() const {
  std::lock_guard lock(mutex_);
  return statements_;
}

void StatementMemory::remember(std::vector<std::string> statements) {
  std::lock_guard lock(mutex_);
  statements_ = std::move(statements);
}

}  // namespace quen_mark
