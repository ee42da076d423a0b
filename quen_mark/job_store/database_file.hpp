#pragma once
// The state folder's database file, recognised and checked before anything is written to it: a file
// that another program made, or one that is damaged, is refused and left exactly as it was.

#include <filesystem>
#include <stdexcept>

namespace quen_mark {

// Why the database file cannot be used: one line naming the file (or its folder) and the fault.
class DatabaseFileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes `file` ready for the store, in this order:
// 1. When it exists, opened read-only: it must be an SQLite database holding no table at all, or the
//    gateway's own tables (`jobs`, `workers`, either of them alone, with at least the columns the first
//    version made; an object named like the gateway's indexes must be an index on `jobs`), and it must
//    pass SQLite's integrity check.
//    When it does not exist, it is created empty (SQLite's empty database) by exclusive creation.
// 2. Opened for writing, switched to WAL mode, and its write lock taken once and released, so that a
//    file or folder the gateway cannot write is refused here too.
// Throws DatabaseFileRefused; nothing is written to the file before the checks of step 1 pass.
void prepare_database_file(const std::filesystem::path& file);

}  // namespace quen_mark
