// Feeds arbitrary answers to the commands that store what the service sends:
// the message sync, the chatroom pull, and the history of a conversation and
// of a chatroom. Every entry goes through ConvertAndStore into a real store
// in a temporary folder, as in the product; each input starts from the rows
// of a new store.
//
// Input: records of [kind][length, 2 bytes big-endian][answer]; the low two
// bits of kind pick the command, the rest its conversation type or flag.
#include <google/protobuf/stubs/logging.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/fuzz_temp_folder.h"
#include "chatcore/engine/engine_constants.h"
#include "chatcore/engine/engine_context.h"
#include "chatcore/engine/message_sync.h"
#include "chatcore/engine/query_commands.h"
#include "chatcore/engine/testing/fake_sender.h"
#include "chatcore/engine/type_registry.h"
#include "chatcore/model/content_registry.h"
#include "chatcore/platform/log.h"
#include "chatcore/protocol/engine_client.h"
#include "chatcore/protocol/payload_codec.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/store/message_store.h"

namespace {

namespace fs = std::filesystem;
using namespace VeskCloud;

constexpr const char* kAppKey = "appkey";
constexpr const char* kMe = "me";
constexpr int64_t kNowMs = 1'700'000'000'000;
// More would only repeat what a few records reach.
constexpr int kMaxRecords = 16;

const fs::path& Root() { return deskhost::testing::FuzzTempFolder("fuzz_sync_answer"); }

// The signed-in user's client and store, open for the whole run: opening a
// store per input would cost most of the run.
struct Account {
  Account() {
    dir = Root().string();
    dir += fs::path::preferred_separator;
    client.Init(kAppKey, "app", "device", dir);
    if (!client.OpenUserStore(kMe) || !store.Open(dir, kAppKey, kMe)) __builtin_trap();
    const std::string path = (Root() / kAppKey / kMe / "storage").string();
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) __builtin_trap();
    // A copy of the new store's rows, put back before each input.
    Exec("ATTACH ':memory:' AS pristine");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT name FROM main.sqlite_master WHERE type = 'table'", -1, &st,
                       nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    for (size_t i = 0; i < tables.size(); ++i)
      Exec("CREATE TABLE pristine.t" + std::to_string(i) + " AS SELECT * FROM main.\"" + tables[i] +
           "\"");
  }
  void Reset() {
    Exec("BEGIN");
    for (size_t i = 0; i < tables.size(); ++i) {
      Exec("DELETE FROM main.\"" + tables[i] + "\"");
      Exec("INSERT INTO main.\"" + tables[i] + "\" SELECT * FROM pristine.t" + std::to_string(i));
    }
    Exec("COMMIT");
  }
  void Exec(const std::string& sql) {
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) __builtin_trap();
  }

  std::string dir;
  CEngineClient client;
  VeskIM::MessageStore store;
  sqlite3* raw = nullptr;
  std::vector<std::string> tables;
};

Account* account = nullptr;

// What one input works with: the sync state and the requests are new each
// time.
struct Session {
  explicit Session(Account* a) {
    types.RegisterFlags("QX:TxtMsg", kRegisteredStored | kRegisteredCounted);
    types.RegisterUnreadBearing("QX:TxtMsg");
    types.RegisterFlags("QX:ImgMsg", kRegisteredStored | kRegisteredCounted);
    types.RegisterUnreadBearing("QX:ImgMsg");
    types.RegisterFlags("QX:RcNtf", kRegisteredStored);
    types.RegisterFlags("QX:CmdMsg", 0);
    ctx.sender = &sender;
    ctx.store = &a->store;
    ctx.client = &a->client;
    ctx.types = &types;
    ctx.sync = &sync;
    ctx.now_ms = [] { return kNowMs; };
    ctx.steady_ms = [] { return int64_t{0}; };
    // The searchable text comes from the content classes, as the client
    // object sets it up.
    ctx.searchable = [](const std::string& object_name, const std::string& content) {
      std::unique_ptr<VeskIM::MessageContent> c =
          VeskIM::getMessageContentByObjName(object_name, content);
      return c ? c->getSearchableWord() : std::string();
    };
  }

  template <class C, class... A>
  void Run(A&&... args) {
    LaunchCommand(&ctx, std::make_unique<C>(std::forward<A>(args)...));
  }
  // Answers the newest request, when one is waiting.
  void Answer(const std::string& answer) {
    if (sender.size() == 0 || !sender.last().waiting) return;
    sender.FinishLast(0, "", answer);
  }

  testing::FakeSender sender;
  TypeRegistry types;
  EngineContext ctx;
  CMessageSync sync{&ctx};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetProtocolLogLevel(0);
  // Malformed answers make the protobuf library log on every run.
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  VeskIM::SetLogThreshold(VeskIM::kLogError + 1);
  if (!LoadPayloadSchema()) __builtin_trap();
  VeskIM::ContentRegistry::shared().addBuiltInFactories();
  account = new Account;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each input starts from the new store.
  account->Reset();
  Session s(account);
  const auto history = [](int, const std::vector<SyncedMessage>&, int64_t, bool) {};
  for (int records = 0; size >= 3 && records < kMaxRecords; ++records) {
    const uint8_t kind = data[0];
    const size_t len = std::min<size_t>(size - 3, (size_t{data[1]} << 8) | data[2]);
    const std::string answer(reinterpret_cast<const char*>(data + 3), len);
    data += 3 + len;
    size -= 3 + len;
    const int32_t type = kind >> 2;
    switch (kind & 3) {
      case 0:
        s.sync.StartSync(type & 1);
        break;
      case 1:
        s.sync.PullChatroom("room", 0, true);
        break;
      case 2:
        s.Run<CHistoryCommand>("peer", type, 0, 20, history);
        break;
      case 3:
        s.Run<CChatroomHistoryCommand>("room", 0, 20, type & 1, history);
        break;
    }
    s.Answer(answer);
  }
  // No answer may leave the store inside a transaction.
  if (account->store.InTransaction()) __builtin_trap();
  return 0;
}
