// Users and public-service accounts, settings, the key-value map and the
// command-type table.
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>

#include "chatcore/store/message_store.h"
#include "chatcore/store/store_log.h"
#include "chatcore/store/store_sql.h"

namespace VeskIM {
namespace {

// Writes the high half of each byte first, so 0xAF becomes "af"; the 16 bytes of an MD5 digest
// give 32 lowercase characters.
std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

// The type is part of the key: the same id saved under another type does not count.
bool MessageStore::UserExists(const std::string& user_id, int32_t type) {
  Stmt st = db_.Prepare("SELECT 1 FROM QXT_USER WHERE user_id=? AND category_id=? LIMIT 1");
  st.Bind(user_id).Bind(type);
  return st.StepRow();
}

// REPLACE writes a whole new row over one with the same key, so an empty name or portrait erases
// the stored one. Callers must pass all the values they want kept.
bool MessageStore::SaveUser(const std::string& user_id, int32_t type, const std::string& name,
                            const std::string& portrait, const std::string& settings,
                            int64_t update_time) {
  Stmt st = db_.Prepare(
      "REPLACE INTO QXT_USER(update_time,user_settings,portrait_url,user_name,user_id,category_"
      "id) VALUES(?,?,?,?,?,?)");
  // The bind order follows the column list, which puts user_id and category_id last, unlike the
  // parameter list.
  st.Bind(update_time).Bind(settings).Bind(portrait).Bind(name).Bind(user_id).Bind(type);
  return st.Run();
}

// Types 7 and 8 are the account rows of QXT_USER; the same pair appears in DeleteAccounts,
// GetAccountsMark and RemoveOrphanAccounts and has to stay the same in all four.
std::vector<AccountInfo> MessageStore::GetAccounts() {
  std::vector<AccountInfo> out;
  Stmt st = db_.Prepare(
      "SELECT DISTINCT user_id,category_id,user_name,portrait_url,user_settings FROM QXT_USER "
      "WHERE category_id IN(7,8)");
  while (st.StepRow()) {
    AccountInfo a;
    a.aId = st.Text(0);
    a.aType = st.Int(1);
    a.aName = st.Text(2);
    a.aUri = st.Text(3);
    a.aExtra = st.Text(4);
    out.push_back(std::move(a));
  }
  return out;
}

bool MessageStore::DeleteAccounts() {
  return db_.Exec("DELETE FROM QXT_USER WHERE category_id IN(7,8)");
}

// Sums up the stored accounts as the newest update time and a digest of their ids. The digest
// changes when an account is added or removed, and the time moves when one is saved with a later
// update_time. With no accounts the mark keeps its defaults and no digest is computed.
MessageStore::AccountsMark MessageStore::GetAccountsMark() {
  AccountsMark mark;
  std::vector<std::string> ids;
  {
    Stmt st = db_.Prepare("SELECT user_id,update_time FROM QXT_USER WHERE category_id IN(7,8)");
    while (st.StepRow()) {
      ids.push_back(st.Text(0));
      mark.time = std::max(mark.time, st.Int64(1));
    }
  }
  if (ids.empty()) return mark;
  // SQLite promises no row order without ORDER BY, so the ids are sorted first: rows read as "b",
  // "a" and as "a", "b" both hash "ab".
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (const std::string& id : ids) joined += id;
  mark.digest = Md5Hex(joined);
  return mark;
}

// Removes conversations and messages of types 7 and 8 whose target has no QXT_USER row of the same
// type. It relies on the account rows being in place: run right after DeleteAccounts, it would
// clear all conversations and messages of these types.
bool MessageStore::RemoveOrphanAccounts() {
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  const bool conv = db_.Exec(
      "DELETE FROM QXT_CONVERSATION WHERE QXT_CONVERSATION.category_id IN(7,8) AND NOT "
      "EXISTS(SELECT 1 FROM QXT_USER u WHERE u.user_id=QXT_CONVERSATION.target_id AND "
      "u.category_id=QXT_CONVERSATION.category_id)");
  // Runs even if the first DELETE failed, so one failure does not keep the other table from being
  // cleaned. The log line then shows which of the two went wrong.
  const bool msg = db_.Exec(
      "DELETE FROM QXT_MESSAGE WHERE QXT_MESSAGE.category_id IN(7,8) AND NOT EXISTS(SELECT 1 "
      "FROM QXT_USER u WHERE u.user_id=QXT_MESSAGE.target_id AND "
      "u.category_id=QXT_MESSAGE.category_id)");
  if (!conv || !msg) StoreLog("P-reason-C;;;del_account;;;conv:%d,msg:%d", conv, msg);
  return conv && msg;
}

bool MessageStore::SetSetting(const std::string& target_id, int32_t type, const std::string& key,
                              const std::string& value, int64_t version, int32_t status,
                              bool removed) {
  // Removal needs only target, type and key; value, version and status are ignored on this path.
  if (removed) {
    Stmt st = db_.Prepare("DELETE FROM QXT_SETTING WHERE target_id=? AND category_id=? AND key=?");
    st.Bind(target_id).Bind(type).Bind(key);
    return st.Run();
  }
  Stmt st = db_.Prepare(
      "REPLACE INTO QXT_SETTING(target_id,category_id,key,value,version,status) "
      "VALUES(?,?,?,?,?,?)");
  st.Bind(target_id).Bind(type).Bind(key).Bind(value).Bind(version).Bind(status);
  return st.Run();
}

// The version is stored under the current user's id, so CurrentUserId must give the same user here
// and in GetSettingVersion for the value to be found again.
bool MessageStore::SetSettingVersion(int64_t version) {
  Stmt st = db_.Prepare("REPLACE INTO QXT_SETTING_VERSION(uid,version) VALUES(?,?)");
  st.Bind(CurrentUserId()).Bind(version);
  if (st.Run()) return true;
  StoreLog("P-reason-C;;;set_user_setting;;;error");
  return false;
}

int64_t MessageStore::GetSettingVersion() {
  Stmt st = db_.Prepare(
      "SELECT version FROM QXT_SETTING_VERSION WHERE uid=? ORDER BY version DESC LIMIT 1");
  st.Bind(CurrentUserId());
  // 0 means that no version has been stored for this user yet.
  return st.StepRow() ? st.Int64(0) : 0;
}

bool MessageStore::SetValue(const std::string& key, const std::string& value) {
  Stmt st = db_.Prepare("REPLACE INTO QXT_MAP (s_key,s_value) VALUES(?,?)");
  st.Bind(key).Bind(value);
  return st.Run();
}

// *value is left alone when the key is missing, so a caller can put a default there first. A
// stored empty string returns true.
bool MessageStore::GetValue(const std::string& key, std::string* value) {
  Stmt st = db_.Prepare("SELECT s_value FROM QXT_MAP WHERE s_key=?");
  st.Bind(key);
  if (!st.StepRow()) return false;
  *value = st.Text(0);
  return true;
}

// Matches against the values and not the keys, and returns values alone. Equal values under
// different keys appear once for each key.
std::vector<std::string> MessageStore::SearchValues(const std::string& word) {
  const store_sql::LikePattern like = store_sql::ContainsPattern(word);
  Stmt st = db_.Prepare(std::string("SELECT s_value FROM QXT_MAP WHERE s_value LIKE ?") +
                        store_sql::EscapeClause(like));
  st.Bind(like.pattern);
  std::vector<std::string> out;
  while (st.StepRow()) out.push_back(st.Text(0));
  return out;
}

// Writes the uid and send time for one conversation and object name; GetCommand reads them back by
// the same three keys.
bool MessageStore::SetCommand(const std::string& target_id, int32_t type,
                              const std::string& object_name, const std::string& uid,
                              int64_t send_time) {
  Stmt st = db_.Prepare(
      "REPLACE INTO QXT_COMMAND(target_id,category_id,object_name,message_uid,send_time) "
      "VALUES(?,?,?,?,?)");
  st.Bind(target_id).Bind(type).Bind(object_name).Bind(uid).Bind(send_time);
  return st.Run();
}

bool MessageStore::GetCommand(const std::string& target_id, int32_t type,
                              const std::string& object_name, std::string* uid,
                              int64_t* send_time) {
  Stmt st = db_.Prepare(
      "SELECT message_uid,send_time FROM QXT_COMMAND WHERE target_id=? AND category_id=? AND "
      "object_name=?");
  st.Bind(target_id).Bind(type).Bind(object_name);
  // Neither output is written when there is no row, so the return value must be checked before
  // using them.
  if (!st.StepRow()) return false;
  *uid = st.Text(0);
  *send_time = st.Int64(1);
  return true;
}

}  // namespace VeskIM
