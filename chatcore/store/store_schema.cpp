#include "chatcore/store/store_schema.h"

#include <sqlite3.h>

#include "chatcore/store/sqlite_db.h"
#include "chatcore/store/store_log.h"
#include "chatcore/store/store_statements.h"
#include "chatcore/store/transaction_gate.h"

namespace VeskIM {
namespace schema {

// Base columns only: unread_count, mention_count, latest_msgid, block_status, the enc_ columns and
// the two receipt times are added by Migrate. The key is the pair, so one target_id can have a row
// in each category.
const char* const kCreateConversation =
    "CREATE TABLE IF NOT EXISTS QXT_CONVERSATION(target_id VARCHAR (64) NOT NULL,category_id "
    "SMALLINT NOT NULL,conversation_title VARCHAR (64),draft_message TEXT,is_top BOOLEAN DEFAULT "
    "0,last_time INTEGER,top_time INTEGER,extra_column1 INTEGER DEFAULT 0,extra_column2 INTEGER "
    "DEFAULT 0,extra_column3 INTEGER DEFAULT 0,extra_column4 TEXT,extra_column5 TEXT,extra_column6 "
    "TEXT,PRIMARY KEY(target_id, category_id));";
// AUTOINCREMENT keeps SQLite from giving the id of a deleted message to a new one. The columns
// delete_time and source come from Migrate.
const char* const kCreateMessage =
    "CREATE TABLE IF NOT EXISTS QXT_MESSAGE(id INTEGER PRIMARY KEY AUTOINCREMENT,target_id VARCHAR "
    "(64) NOT NULL,category_id SMALLINT,message_direction BOOLEAN,read_status SMALLINT DEFAULT "
    "0,receive_time INTEGER,send_time INTEGER,clazz_name VARCHAR (64),content TEXT,send_status "
    "SMALLINT DEFAULT 0,sender_id VARCHAR (64),extra_content VARCHAR(1024),extra_column1 INTEGER "
    "DEFAULT 0,extra_column2 INTEGER DEFAULT 0,extra_column3 INTEGER DEFAULT 0,extra_column4 "
    "TEXT,extra_column5 TEXT,extra_column6 TEXT);";
const char* const kCreateGroup =
    "CREATE TABLE IF NOT EXISTS QXT_GROUP(group_id VARCHAR (64) PRIMARY KEY NOT NULL,category_id "
    "SMALLINT DEFAULT 2,group_name VARCHAR (64),member_count INTEGER DEFAULT 1,admin_id VARCHAR "
    "(64),member_ids TEXT,member_names TEXT,portrait_urls TEXT,remark_names TEXT,invite_status "
    "INTEGER DEFAULT 1,block_push INTEGER DEFAULT 0,group_settings TEXT,create_time "
    "INTEGER,extra_column1 INTEGER DEFAULT 0,extra_column2 INTEGER DEFAULT 0,extra_column3 INTEGER "
    "DEFAULT 0,extra_column4 TEXT,extra_column5 TEXT,extra_column6 TEXT);";
const char* const kCreateSync =
    "CREATE TABLE IF NOT EXISTS QXT_SYNC(user_id VARCHAR(64) NOT NULL,sync_time INTEGER,PRIMARY "
    "KEY(user_id));";
const char* const kCreateUser =
    "CREATE TABLE IF NOT EXISTS QXT_USER(user_id VARCHAR (64) NOT NULL,user_name VARCHAR "
    "(64),category_id SMALLINT,portrait_url VARCHAR (1024),remark_name VARCHAR (64),update_time "
    "INTEGER,block_push INTEGER DEFAULT 0,user_settings TEXT,extra_column1 INTEGER DEFAULT "
    "0,extra_column2 INTEGER DEFAULT 0,extra_column3 INTEGER DEFAULT 0,extra_column4 "
    "TEXT,extra_column5 TEXT,extra_column6 TEXT,PRIMARY KEY(user_id,category_id));";
const char* const kCreateVersion =
    "CREATE TABLE IF NOT EXISTS QXT_VERSION(database_version VARCHAR (64) PRIMARY KEY NOT "
    "NULL,sdk_version VARCHAR(32) NOT NULL,create_time INTEGER)";
const char* const kCreateSetting =
    "CREATE TABLE IF NOT EXISTS QXT_SETTING(target_id VARCHAR (64) NOT NULL,category_id SMALLINT "
    "NOT NULL,key VARCHAR (64) NOT NULL,value TEXT NOT NULL,version INTEGER NOT NULL,status "
    "SMALLINT NOT NULL,PRIMARY KEY(target_id,category_id,key));";
const char* const kCreateSettingVersion =
    "CREATE TABLE IF NOT EXISTS QXT_SETTING_VERSION(uid VARCHAR (64) PRIMARY KEY NOT NULL,version "
    "INTEGER NOT NULL);";
const char* const kCreateMap =
    "CREATE TABLE IF NOT EXISTS QXT_MAP(s_key VARCHAR (64) PRIMARY KEY NOT NULL,s_value TEXT)";
// A set of message ids: the INTEGER PRIMARY KEY is the rowid itself, so an id can be listed only
// once.
const char* const kCreateMessageTmp =
    "CREATE TABLE IF NOT EXISTS QXT_MESSAGE_TMP(msgid INTEGER PRIMARY KEY)";
const char* const kCreateCommand =
    "CREATE TABLE IF NOT EXISTS QXT_COMMAND(target_id VARCHAR (64) NOT NULL,category_id SMALLINT "
    "NOT NULL,object_name VARCHAR(64) NOT NULL,message_uid VARCHAR(64) NOT NULL,send_time INTEGER "
    "NOT NULL,PRIMARY KEY(target_id,category_id,object_name))";
// Equality on target and category followed by a range or an order on send_time fits this column
// order, as in the latest_msgid query below and the time-bounded statements of store_statements.h.
const char* const kIndexMi =
    "CREATE INDEX IF NOT EXISTS qxt_mi ON QXT_MESSAGE (target_id,category_id,send_time)";
const char* const kIndexUid = "CREATE INDEX IF NOT EXISTS qxt_uid ON QXT_MESSAGE (extra_column5)";
const char* const kIndexSendTime =
    "CREATE INDEX IF NOT EXISTS qxt_sendtime ON QXT_MESSAGE (send_time)";

// Rebuilds the values cached in each conversation row from the message, group and user tables.
// IFNULL covers conversations with nothing to read: SUM over no rows is NULL and becomes 0, and a
// missing latest message becomes -1. Three messages with extra_column1 of 0, 1 and 0 give an
// unread_count of 2.
const char* const kRecomputeAggregates[4] = {
    "UPDATE QXT_CONVERSATION SET latest_msgid=IFNULL((SELECT id FROM QXT_MESSAGE m WHERE "
    "QXT_CONVERSATION.target_id=m.target_id AND QXT_CONVERSATION.category_id=m.category_id ORDER "
    "BY send_time DESC LIMIT 1),-1)",
    "UPDATE QXT_CONVERSATION SET mention_count=IFNULL((SELECT SUM(extra_column3) FROM QXT_MESSAGE "
    "m WHERE QXT_CONVERSATION.target_id=m.target_id AND "
    "QXT_CONVERSATION.category_id=m.category_id),0)",
    "UPDATE QXT_CONVERSATION SET unread_count=IFNULL((SELECT SUM(CASE extra_column1 WHEN 0 THEN 1 "
    "ELSE 0 END) FROM QXT_MESSAGE m WHERE QXT_CONVERSATION.target_id=m.target_id AND "
    "QXT_CONVERSATION.category_id=m.category_id),0)",
    "UPDATE QXT_CONVERSATION SET block_status=IFNULL((SELECT g.block_push FROM QXT_GROUP g WHERE "
    "QXT_CONVERSATION.target_id=g.group_id AND QXT_CONVERSATION.category_id=g.category_id UNION "
    "SELECT u.block_push FROM QXT_USER u WHERE QXT_CONVERSATION.target_id=u.user_id AND "
    "QXT_CONVERSATION.category_id=u.category_id),0)",
};

}  // namespace schema

namespace {

// One-off statements: migrations run once per open, so they are not cached.
bool Run(SqliteDb& db, const char* sql) { return db.Exec(sql, /*cache=*/false); }

// A failing ALTER (the column is already there) is logged by the step and
// otherwise ignored.
void Alter(SqliteDb& db, const char* sql) { Run(db, sql); }

// A file that was never stamped reads as 0. A failed read gives -1, which is below every step's
// limit, so Migrate then runs all of them.
int ReadUserVersion(SqliteDb& db) {
  Stmt st = db.Prepare("PRAGMA user_version", false);
  if (!st.ok() || !st.StepRow()) return -1;
  return st.Int(0);
}

// The version is read once and passed in, so a file runs each step above its own number in
// ascending order: a new store enters with 1 and takes all six, one at version 5 takes only the
// last two. Each step stamps its number itself. A new step belongs at the end, with a higher
// number, and must tolerate columns or tables that already exist.
void Migrate(SqliteDb& db, int v) {
  if (v < 2) {
    Alter(db, "ALTER TABLE QXT_SYNC ADD COLUMN send_time INTEGER");
    Run(db, "PRAGMA user_version=2");
  }
  if (v < 3) {
    Run(db, schema::kIndexSendTime);
    Alter(db, "ALTER TABLE QXT_CONVERSATION ADD COLUMN unread_count INTEGER DEFAULT 0");
    Alter(db, "ALTER TABLE QXT_CONVERSATION ADD COLUMN mention_count INTEGER DEFAULT 0");
    Alter(db, "ALTER TABLE QXT_CONVERSATION ADD COLUMN latest_msgid INTEGER DEFAULT -1");
    Alter(db, "ALTER TABLE QXT_CONVERSATION ADD COLUMN block_status INTEGER DEFAULT 0");
    Run(db, "PRAGMA user_version=3");
    // Has to follow the four ALTERs, since it fills the columns they add. Rows that existed before
    // this step would otherwise keep the column defaults, such as an unread_count of 0 despite
    // unread messages.
    for (const char* sql : schema::kRecomputeAggregates) Run(db, sql);
  }
  if (v < 4) {
    Alter(db, "ALTER TABLE QXT_CONVERSATION ADD COLUMN enc_remoteid TEXT");
    Alter(db, "ALTER TABLE QXT_CONVERSATION ADD COLUMN enc_key TEXT");
    Alter(db, "ALTER TABLE QXT_CONVERSATION ADD COLUMN enc_xa TEXT");
    Alter(db, "ALTER TABLE QXT_CONVERSATION ADD COLUMN enc_status SMALLINT DEFAULT 0");
    Alter(db, "ALTER TABLE QXT_MESSAGE ADD COLUMN delete_time INTEGER DEFAULT 0");
    Run(db, "PRAGMA user_version=4");
  }
  if (v < 5) {
    Alter(db, "ALTER TABLE QXT_MESSAGE ADD COLUMN source TEXT");
    Run(db, "PRAGMA user_version=5");
  }
  if (v < 6) {
    Alter(db, "ALTER TABLE QXT_CONVERSATION ADD COLUMN read_time INTEGER DEFAULT 0");
    Alter(db, "ALTER TABLE QXT_CONVERSATION ADD COLUMN receipt_time INTEGER DEFAULT 0");
    Run(db, "PRAGMA user_version=6");
    // IF EXISTS lets this step pass on a new store, where the base tables never included these.
    Run(db, "DROP INDEX IF EXISTS qxt_ids");
    Run(db, "DROP TABLE IF EXISTS QXT_MEMBER");
    Run(db, "DROP TABLE IF EXISTS QXT_SESSION");
  }
  if (v < 7) {
    Run(db, schema::kCreateCommand);
    Run(db, "PRAGMA user_version=7");
  }
}

}  // namespace

bool FailInterruptedSends(SqliteDb& db, bool restricted) {
  const char* sql = restricted ? stmt::kFailListedSends : stmt::kFailAllSends;
  // The update reads the sending set, so it must run before the DELETE empties it. Its result is
  // kept in a variable and tested last, so that the set is cleared even when the update fails;
  // with the operands swapped, && would skip the DELETE.
  bool ok = db.Exec(sql);
  return db.Exec("DELETE FROM QXT_MESSAGE_TMP") && ok;
}

bool PrepareStoreDatabase(SqliteDb& db, TransactionGate& gate) {
  // 1. The version row, only when its table is there.
  bool has_version = false;
  // Preparing the SELECT without the table would fail, hence the check first. A table without a
  // row counts as no version: the creation branch then runs again, and its IF NOT EXISTS texts
  // leave present tables alone.
  if (db.TableExists("QXT_VERSION")) {
    Stmt st = db.Prepare("SELECT database_version FROM QXT_VERSION", false);
    has_version = st.ok() && st.StepRow();
  }
  // Must be read before any CREATE below, which would make it true for every file. Without the
  // table there is no record of which sends were under way, so every message still in sending is
  // failed instead of only the listed ones.
  const bool tmp_existed = db.TableExists("QXT_MESSAGE_TMP");

  Transaction tx(gate, db);
  if (!tx.ok()) return false;
  if (!has_version) {
    for (const char* sql :
         {schema::kCreateConversation, schema::kCreateMessage, schema::kCreateGroup,
          schema::kCreateSync, schema::kCreateUser, schema::kCreateVersion, schema::kCreateSetting,
          schema::kCreateSettingVersion, schema::kCreateMap, schema::kCreateMessageTmp,
          schema::kCreateCommand}) {
      Run(db, sql);
    }
    // strftime('%s') yields seconds as text; the cast and the factor turn it into milliseconds,
    // for example 1700000000 into 1700000000000.
    Run(db,
        "INSERT INTO QXT_VERSION(database_version,sdk_version,create_time) "
        "VALUES('1.2000','2700',CAST(strftime('%s','now') AS INTEGER)*1000)");
    // The starting point for Migrate, which reads the number back a few lines down and adds
    // everything the base tables lack.
    Run(db, "PRAGMA user_version=1");
  }
  Run(db, schema::kIndexMi);
  Run(db, schema::kIndexUid);
  Migrate(db, ReadUserVersion(db));

  {
    // SQLite then overwrites deleted content with zeros. The setting belongs to the connection, so
    // it is checked at each open. A value of 2, the fast mode, also counts as on and is left as it
    // is.
    Stmt st = db.Prepare("PRAGMA secure_delete", false);
    bool on = st.ok() && st.StepRow() && st.Int(0) >= 1;
    if (!on) {
      Stmt set = db.Prepare("PRAGMA secure_delete=ON", false);
      set.Step();
    }
  }
  // A store that already has its version row skipped the creation branch and may predate these
  // tables; for a new store these lines change nothing.
  Run(db, schema::kCreateSetting);
  Run(db, schema::kCreateSettingVersion);
  Run(db, schema::kCreateMap);
  if (!db.TableExists("QXT_MESSAGE_TMP")) Run(db, schema::kCreateMessageTmp);
  FailInterruptedSends(db, tmp_existed);
  return tx.Commit();
}

}  // namespace VeskIM
