// credentials.json: exact bytes, owner-only from the start, never replaced, read back strictly.

#include "quen_mark/gateway_service/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <system_error>

#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;

// Lists the entries directly inside folder. The tests compare the result with a single name, so
// the iterator's order does not matter.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(CredentialsTest, FileHoldsTheExactLayoutOwnerOnly) {
  testing::TempDir dir;
  const fs::path file = dir / "credentials.json";
  const mode_t old_mask = ::umask(0);  // a permissive umask must not widen the file
  // The umask is put back right after the call, so the rest of the process keeps its usual mask.
  create_credentials_file(file, {"client-AAAA", "worker-BBBB", "admin-CCCC"});
  ::umask(old_mask);
#ifdef _WIN32
  const std::string eol = "\r\n";  // a text file of the platform
#else
  const std::string eol = "\n";
#endif
  // The keys appear in client, worker, admin order, each indented by two spaces, with no line end
  // after the closing brace.
  EXPECT_EQ(testing::read_file(file), "{" + eol + "  \"client_key\": \"client-AAAA\"," + eol +
                                          "  \"worker_key\": \"worker-BBBB\"," + eol +
                                          "  \"admin_key\": \"admin-CCCC\"" + eol + "}");
#ifndef _WIN32  // Windows keeps an access list, not mode bits; it publishes by a move, not a link
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the permission bits are compared; 0600 means read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_nlink, 1u) << "the temporary name is gone";
#endif
  // No temporary file is left beside the result, so whatever name the write went through has been
  // removed.
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"credentials.json"});
}

TEST(CredentialsTest, ExistingFileIsNeverReplaced) {
  testing::TempDir dir;
  const fs::path file = dir / "credentials.json";
  testing::write_file(file, "keep me");
  // Creation must fail with file_exists naming the file, and it must leave the old bytes and the
  // folder untouched.
  try {
    create_credentials_file(file, new_credentials());
    FAIL() << "an existing file was accepted";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
    EXPECT_EQ(error.path1(), file);
    EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos);
  }
  EXPECT_EQ(testing::read_file(file), "keep me");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"credentials.json"});
}

TEST(CredentialsTest, NewKeysAreDistinctUrlSafeTokens) {
  const Credentials keys = new_credentials();
  // Each key must be exactly 43 characters drawn from letters, digits, underscore and hyphen, with
  // no padding.
  const std::regex token("[A-Za-z0-9_-]{43}");
  for (const std::string& key : {keys.client_key, keys.worker_key, keys.admin_key}) {
    EXPECT_TRUE(std::regex_match(key, token)) << key;
  }
  EXPECT_NE(keys.client_key, keys.worker_key);
  EXPECT_NE(keys.worker_key, keys.admin_key);
  EXPECT_NE(keys.client_key, keys.admin_key);
}

TEST(CredentialsTest, ReadsBackWhatWasWritten) {
  testing::TempDir dir;
  const Credentials keys = new_credentials();
  create_credentials_file(dir / "credentials.json", keys);
  const Credentials read = read_credentials(dir / "credentials.json");
  EXPECT_EQ(read.client_key, keys.client_key);
  EXPECT_EQ(read.worker_key, keys.worker_key);
  EXPECT_EQ(read.admin_key, keys.admin_key);
}

TEST(CredentialsTest, ReadingRefusesFilesThatAreNotThreeTextMembers) {
  testing::TempDir dir;
  const fs::path file = dir / "credentials.json";
  // Each case is written over the same file in turn. Any exception counts, since the cases fail at
  // different stages of reading.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"client_key\": "},
      {"not an object", "[1, 2, 3]"},
      {"member missing", R"({"client_key": "a", "worker_key": "b"})"},
      {"member not a text", R"({"client_key": "a", "worker_key": "b", "admin_key": 5})"},
      {"extra member", R"({"client_key": "a", "worker_key": "b", "admin_key": "c", "other": "d"})"},
  };
  for (const auto& [name, text] : cases) {
    testing::write_file(file, text);
    EXPECT_ANY_THROW(read_credentials(file)) << name;
  }
  // A missing file is reported as a filesystem error rather than as a parse error.
  EXPECT_THROW(read_credentials(dir / "missing.json"), fs::filesystem_error);
  // The launcher reads leniently: other members are ignored there.
  testing::write_file(file, R"({"client_key": "a", "worker_key": "b", "admin_key": "c", "other": "d"})");
  // Passing false for exact_members accepts the extra member that the strict read above refused.
  EXPECT_EQ(read_credentials(file, /*exact_members=*/false).admin_key, "c");
}

// The parser's own message quotes what it read last; here that may be part of a key.
TEST(CredentialsTest, InvalidJsonIsReportedByPlaceWithoutItsText) {
  testing::TempDir dir;
  const fs::path file = dir / "credentials.json";
  struct Row {
    const char* name;
    std::string text;
    std::string place;
  };
  // Each place is the line and column the read reports for the fault. The message must cite the
  // file and that place but none of the text, so neither the SECRET marker nor a fragment of the
  // key may appear.
  const std::vector<Row> rows = {
      {"text never closed", "{\n  \"client_key\": \"SECRET-abcdefghijklmnop", "line 2, column 41"},
      {"key outside quotes", "{\n  \"client_key\": SECRET-abcdefghijklmnop\n}", "line 2, column 17"},
      {"control character", "{\"client_key\": \"SECRET-abc\tdefghijklmnop\"}", "line 1, column 27"},
      {"number too large", "{\"client_key\": 1e99999SECRET}", "line 1, column 16"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::write_file(file, row.text);
    try {
      (void)read_credentials(file);
      // ADD_FAILURE rather than FAIL keeps the loop going through the remaining rows.
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(file.string()), std::string::npos) << message;
      EXPECT_NE(message.find(row.place), std::string::npos) << message;
      EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
      EXPECT_EQ(message.find("abc"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace quen_mark
