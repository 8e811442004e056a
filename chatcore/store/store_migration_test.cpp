// Opening databases of older schema versions.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "chatcore/store/message_store.h"
#include "chatcore/store/store_schema.h"
#include "chatcore/store/store_test_util.h"

namespace VeskIM {
namespace {

using testing::RawDb;
using testing::TempFolder;

std::set<std::string> Columns(RawDb& db, const std::string& table) {
  auto names = db.Texts("PRAGMA table_info(" + table + ")", 1);
  return {names.begin(), names.end()};
}

// The name filter leaves out the sqlite_autoindex entries that SQLite makes for UNIQUE and PRIMARY
// KEY constraints, so the tests can compare the whole set.
std::set<std::string> Indexes(RawDb& db) {
  auto names = db.Texts("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'qxt%'");
  return {names.begin(), names.end()};
}

// The version-1 layout written by an old client: base tables, version row,
// user_version 1, and the tables and index that later versions drop.
void BuildVersionOne(const std::string& path) {
  // No store has run yet, so the folder for the database has to be made before RawDb can create
  // the file.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  RawDb db(path);
  for (const char* sql : {schema::kCreateConversation, schema::kCreateMessage, schema::kCreateGroup,
                          schema::kCreateSync, schema::kCreateUser, schema::kCreateVersion,
                          schema::kIndexMi, schema::kIndexUid}) {
    // ASSERT macros return from the function they stand in, which is why this helper returns void.
    ASSERT_TRUE(db.Exec(sql)) << sql;
  }
  ASSERT_TRUE(
      db.Exec("INSERT INTO QXT_VERSION(database_version,sdk_version,create_time) "
              "VALUES('1.2000','2700',1)"));
  ASSERT_TRUE(db.Exec("CREATE TABLE QXT_SESSION(x)"));
  ASSERT_TRUE(db.Exec("CREATE TABLE QXT_MEMBER(x)"));
  ASSERT_TRUE(db.Exec("CREATE INDEX qxt_ids ON QXT_MESSAGE (sender_id)"));
  // Only sync_time is set. The send_time column does not exist in this layout, and the upgrade is
  // expected to add it with 0.
  ASSERT_TRUE(db.Exec("INSERT INTO QXT_SYNC(user_id,sync_time) VALUES('me',777)"));
  // The 'empty' conversation has no messages, which covers the case where the upgrade finds no
  // latest message to point at.
  ASSERT_TRUE(
      db.Exec("INSERT INTO QXT_CONVERSATION(target_id,category_id,last_time) VALUES('a',1,300),"
              "('b',3,100),('empty',1,50)"));
  // a: two unread (one mentions), one read; newest is id 3 (send_time 300).
  ASSERT_TRUE(
      db.Exec("INSERT INTO QXT_MESSAGE(id,target_id,category_id,message_direction,send_time,extra_"
              "column1,extra_column3,send_status) VALUES"
              "(1,'a',1,1,100,0,1,30),(3,'a',1,1,300,0,0,30),(2,'a',1,1,200,1,0,30),"
              "(4,'b',3,0,100,1,0,10)"));
  // The value 100 is expected to turn up as block_status of conversation 'b' after the upgrade.
  ASSERT_TRUE(db.Exec("INSERT INTO QXT_GROUP(group_id,category_id,block_push) VALUES('b',3,100)"));
  ASSERT_TRUE(db.Exec("PRAGMA user_version=1"));
}

TEST(StoreMigrationTest, VersionOneOpensAtSevenWithRecomputedAggregates) {
  testing::RegisterBuiltInContents();
  TempFolder tmp;
  BuildVersionOne(tmp.db_path());
  {
    // The inner scope closes the store before RawDb opens the same file, so the checks below read
    // what was really left on disk.
    MessageStore store;
    ASSERT_TRUE(store.Open(tmp.folder(), testing::kAppKey, testing::kUser));
    EXPECT_EQ(store.GetSyncMarks().sync_time, 777);
    EXPECT_EQ(store.GetSyncMarks().send_time, 0);
  }
  RawDb db(tmp.db_path());
  EXPECT_EQ(db.Int("PRAGMA user_version"), 7);

  const auto conv = Columns(db, "QXT_CONVERSATION");
  for (const char* c :
       {"unread_count", "mention_count", "latest_msgid", "block_status", "enc_remoteid", "enc_key",
        "enc_xa", "enc_status", "read_time", "receipt_time"}) {
    EXPECT_TRUE(conv.count(c)) << c;
  }
  EXPECT_TRUE(Columns(db, "QXT_SYNC").count("send_time"));
  const auto msg = Columns(db, "QXT_MESSAGE");
  EXPECT_TRUE(msg.count("delete_time"));
  EXPECT_TRUE(msg.count("source"));
  // The whole set is compared, so this proves both that qxt_ids was dropped and that qxt_sendtime
  // was added.
  EXPECT_EQ(Indexes(db), (std::set<std::string>{"qxt_mi", "qxt_uid", "qxt_sendtime"}));
  for (const char* t :
       {"QXT_COMMAND", "QXT_SETTING", "QXT_SETTING_VERSION", "QXT_MAP", "QXT_MESSAGE_TMP"}) {
    EXPECT_EQ(db.Int(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name='") + t + "'"), 1)
        << t;
  }
  for (const char* t : {"QXT_SESSION", "QXT_MEMBER"}) {
    EXPECT_EQ(db.Int(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name='") + t + "'"), 0)
        << t;
  }

  // Looking up by target_id alone is enough because each of the three conversations has its own
  // target.
  auto conv_int = [&](const char* col, const char* target) {
    return db.Int(std::string("SELECT ") + col + " FROM QXT_CONVERSATION WHERE target_id='" +
                  target + "'");
  };
  // Messages 1 and 3 have extra_column1 at 0, which makes two unread; message 1 alone has
  // extra_column3 set, which makes one mention. The newest send time, 300, belongs to id 3.
  EXPECT_EQ(conv_int("unread_count", "a"), 2);
  EXPECT_EQ(conv_int("mention_count", "a"), 1);
  EXPECT_EQ(conv_int("latest_msgid", "a"), 3);
  // Without messages latest_msgid is -1, a value that no stored row here uses as its id.
  EXPECT_EQ(conv_int("latest_msgid", "empty"), -1);
  // Only 'b' has a QXT_GROUP row to take the value from, so 'a' stays at 0.
  EXPECT_EQ(conv_int("block_status", "b"), 100);
  EXPECT_EQ(conv_int("block_status", "a"), 0);
  // The table had no sending set: every message left in sending failed.
  EXPECT_EQ(db.Int("SELECT send_status FROM QXT_MESSAGE WHERE id=4"), 20);
}

TEST(StoreMigrationTest, SecondOpenRunsNothingAgain) {
  testing::RegisterBuiltInContents();
  TempFolder tmp;
  BuildVersionOne(tmp.db_path());
  {
    MessageStore store;
    ASSERT_TRUE(store.Open(tmp.folder(), testing::kAppKey, testing::kUser));
  }
  // A value that a second recomputation would overwrite, and a column a
  // second migration would try to add.
  {
    RawDb db(tmp.db_path());
    // A recomputation would bring this back to 2, so reading 42 after the next open shows that
    // none took place.
    ASSERT_TRUE(db.Exec("UPDATE QXT_CONVERSATION SET unread_count=42 WHERE target_id='a'"));
  }
  // Created after the first open, so the migration messages of that open cannot reach the check
  // below.
  testing::LogCapture log;
  {
    MessageStore store;
    ASSERT_TRUE(store.Open(tmp.folder(), testing::kAppKey, testing::kUser));
    EXPECT_EQ(store.GetUnreadCount("a", 1), 42);
  }
  // BrokenVersionRowMigratesAnyway expects this same line when the steps do run again, which gives
  // its absence here a meaning.
  EXPECT_FALSE(log.Contains("P-more-C;;;prepare_db;;;1;;;duplicate column name: send_time"));
  RawDb db(tmp.db_path());
  EXPECT_EQ(db.Int("PRAGMA user_version"), 7);
  // A second row would mean that opening an existing database inserts its version again.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM QXT_VERSION"), 1);
}

TEST(StoreMigrationTest, FreshDatabase) {
  testing::RegisterBuiltInContents();
  TempFolder tmp;
  {
    MessageStore store;
    ASSERT_TRUE(store.Open(tmp.folder(), testing::kAppKey, testing::kUser));
  }
  RawDb db(tmp.db_path());
  EXPECT_EQ(db.Int("PRAGMA user_version"), 7);
  EXPECT_EQ(db.Texts("SELECT database_version FROM QXT_VERSION"),
            std::vector<std::string>{"1.2000"});
  EXPECT_EQ(db.Texts("SELECT sdk_version FROM QXT_VERSION"), std::vector<std::string>{"2700"});
  // The bound only fits milliseconds: a present-day time in seconds is near 1.7 thousand million
  // and would fail.
  EXPECT_GT(db.Int("SELECT create_time FROM QXT_VERSION"), 1'600'000'000'000);
  EXPECT_EQ(Indexes(db), (std::set<std::string>{"qxt_mi", "qxt_uid", "qxt_sendtime"}));
  // The default is read from the schema, since a fresh database has no conversation row to look
  // at. SQLite keeps dflt_value as text, which is read here as a number.
  EXPECT_EQ(db.Int("SELECT dflt_value FROM pragma_table_info('QXT_CONVERSATION') WHERE "
                   "name='latest_msgid'"),
            -1);
}

TEST(StoreMigrationTest, BrokenVersionRowMigratesAnyway) {
  // A database whose user_version reads 0 runs every step; the ALTERs that
  // find their column are logged and skipped.
  testing::RegisterBuiltInContents();
  TempFolder tmp;
  {
    MessageStore store;
    ASSERT_TRUE(store.Open(tmp.folder(), testing::kAppKey, testing::kUser));
  }
  {
    RawDb db(tmp.db_path());
    // Only the stamp is reset; tables and columns stay at version 7, so each added column is
    // already there when the steps run again.
    ASSERT_TRUE(db.Exec("PRAGMA user_version=0"));
  }
  testing::LogCapture log;
  MessageStore store;
  ASSERT_TRUE(store.Open(tmp.folder(), testing::kAppKey, testing::kUser));
  // The logged error proves that the step really ran, while the successful Open above proves that
  // the error did not stop the upgrade.
  EXPECT_TRUE(log.Contains("P-more-C;;;prepare_db;;;1;;;duplicate column name: send_time"));
  RawDb db(tmp.db_path());
  EXPECT_EQ(db.Int("PRAGMA user_version"), 7);
}

TEST(StoreMigrationTest, UnopenableFolderFails) {
  testing::LogCapture log;
  MessageStore store;
  // Nothing can be created under /proc, so the open fails whatever rights the test runs with. The
  // 14 in the log line is SQLite's SQLITE_CANTOPEN.
  EXPECT_FALSE(store.Open("/proc/no-such-place/", testing::kAppKey, testing::kUser));
  EXPECT_FALSE(store.IsOpen());
  EXPECT_TRUE(log.Contains("P-code-C;;;open_db;;;14"));
}

}  // namespace
}  // namespace VeskIM
