// The log's appends reach the file system as one write per commit, another
// connection sees every committed row, and a commit whose write fails leaves
// nothing of itself behind.
#include "chatcore/store/wal_write_combiner.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "chatcore/platform/testing/temp_folder.h"
#include "chatcore/store/testing/full_disk_vfs.h"

namespace VeskIM {
namespace {

constexpr const char* kCombined = "test_wal_combined";
constexpr int64_t kPieceBytes = 64 * 1024;

class WalWriteCombinerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.valid());
    ASSERT_TRUE(disk_.installed());
    // Over the counting, failing disk, so the writes that leave the
    // combiner are seen.
    ASSERT_TRUE(RegisterWalWriteCombiner(sqlite3_vfs_find("lumora_full_disk"), kCombined));
    path_ = folder_.path() + "/store.db";
    writer_ = Open(kCombined);
    ASSERT_NE(writer_, nullptr);
    Exec(writer_, "PRAGMA journal_mode=WAL");
    Exec(writer_, "PRAGMA synchronous=NORMAL");
    Exec(writer_, "PRAGMA wal_autocheckpoint=0");  // only the commits write
    Exec(writer_, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    Exec(writer_, "CREATE INDEX t_body ON t(body)");
    reader_ = Open(nullptr);
    ASSERT_NE(reader_, nullptr);
  }
  void TearDown() override {
    // Before the file system they use goes away.
    sqlite3_close_v2(reader_);
    sqlite3_close_v2(writer_);
  }

  sqlite3* Open(const char* vfs) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) !=
        SQLITE_OK) {
      sqlite3_close_v2(db);
      return nullptr;
    }
    return db;
  }
  static int Exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  static int64_t Count(sqlite3* db, const char* sql = "SELECT COUNT(*) FROM t") {
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }
  // One transaction of `rows` rows of ~200 bytes each; the commit's result.
  int InsertRows(int rows) {
    if (Exec(writer_, "BEGIN") != SQLITE_OK) return SQLITE_ERROR;
    for (int i = 0; i < rows; ++i) {
      const int rc = Exec(writer_, "INSERT INTO t(body) VALUES('" + std::to_string(next_++) +
                                       std::string(200, 'x') + "')");
      if (rc != SQLITE_OK) {
        Exec(writer_, "ROLLBACK");
        return rc;
      }
    }
    const int rc = Exec(writer_, "COMMIT");
    if (sqlite3_get_autocommit(writer_) == 0) Exec(writer_, "ROLLBACK");
    return rc;
  }
  int64_t LogBytes() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path_ + "-wal", ec);
    return ec ? 0 : static_cast<int64_t>(n);
  }
  static bool Intact(sqlite3* db) {
    return Count(db, "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check='ok'") == 1;
  }

  VeskCloud::testing::TempFolder folder_;
  testing::FullDiskVfs disk_;
  std::string path_;
  sqlite3* writer_ = nullptr;
  sqlite3* reader_ = nullptr;
  int next_ = 0;
};

TEST_F(WalWriteCombinerTest, EachCommitIsOneWriteAndAnotherConnectionSeesIt) {
  struct Case {
    const char* what;
    int rows;
    int cache_pages;  // a small cache spills pages to the log before the commit
  };
  const Case cases[] = {
      {"one row", 1, 2000},
      {"many pages", 300, 2000},
      {"spilled before the commit", 3000, 10},
  };
  int64_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Exec(writer_, "PRAGMA cache_size=" + std::to_string(c.cache_pages)), SQLITE_OK);
    const int64_t before = disk_.writes();
    const int64_t log_before = LogBytes();
    ASSERT_EQ(InsertRows(c.rows), SQLITE_OK);
    rows += c.rows;
    if (c.cache_pages > c.rows) {
      // Pieces of at most 64 KiB, where SQLite makes two writes a page.
      EXPECT_EQ(disk_.writes() - before, 1 + (LogBytes() - log_before - 1) / kPieceBytes);
    }
    EXPECT_EQ(Count(reader_), rows);
    EXPECT_EQ(Count(writer_), rows);
  }
  EXPECT_TRUE(Intact(reader_));
  // A checkpoint reads the log back through the combiner.
  ASSERT_EQ(Exec(writer_, "PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
  EXPECT_EQ(Count(reader_), rows);
  EXPECT_TRUE(Intact(writer_));
}

TEST_F(WalWriteCombinerTest, ACommitWhoseWriteFailsLeavesNothingAndTheNextOneLands) {
  ASSERT_EQ(InsertRows(5), SQLITE_OK);
  for (int allowed : {0, 1}) {
    SCOPED_TRACE("writes allowed: " + std::to_string(allowed));
    const int64_t rows = Count(reader_);
    disk_.FailWritesAfter(allowed);
    // With one write allowed, a transaction that spills more than one
    // buffered run has its first piece land and fails in the middle.
    const int rc = InsertRows(allowed == 0 ? 3 : 6000);
    disk_.Heal();
    EXPECT_EQ(rc, SQLITE_FULL);
    EXPECT_EQ(Count(reader_), rows);
    EXPECT_EQ(Count(writer_), rows);
    EXPECT_TRUE(Intact(reader_));
    ASSERT_EQ(InsertRows(2), SQLITE_OK);
    EXPECT_EQ(Count(reader_), rows + 2);
  }
  EXPECT_TRUE(Intact(writer_));
}

}  // namespace
}  // namespace VeskIM
