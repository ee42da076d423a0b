#include "quen_mark/job_store/statement_memory.hpp"

#include <utility>

namespace quen_mark {

StatementMemory::Texts StatementMemory::recalled() const {
  std::lock_guard lock(mutex_);
  return statements_;
}

void StatementMemory::remember(std::vector<std::string> statements) {
  auto texts = std::make_shared<const std::vector<std::string>>(std::move(statements));
  Texts replaced;  // the old list may be the last reference: freed after the lock is let go
  std::lock_guard lock(mutex_);
  replaced = std::exchange(statements_, std::move(texts));
}

}  // namespace quen_mark
