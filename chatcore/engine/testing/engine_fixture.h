// A fixture with a real store in a fresh folder, an engine client signed in
// as "me", a fake sender, fake wall and steady clocks and a recording
// listener.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chatcore/engine/command.h"
#include "chatcore/engine/engine_context.h"
#include "chatcore/engine/message_sync.h"
#include "chatcore/engine/testing/fake_sender.h"
#include "chatcore/engine/testing/wire_builders.h"
#include "chatcore/engine/type_registry.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/platform/testing/temp_folder.h"
#include "chatcore/protocol/engine_client.h"
#include "chatcore/protocol/payload_codec.h"
#include "chatcore/store/message_store.h"
#include "testing/child_role.h"

namespace VeskCloud::testing {

struct Delivered {
  SyncedMessage message;
  int left;
  bool offline;
  bool has_more;
  int left_counted;
};

class RecordingListener final : public IMessageListener {
 public:
  void OnMessage(const SyncedMessage& m, int left, bool offline, bool has_more,
                 int left_counted) override {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back({m, left, offline, has_more, left_counted});
  }
  std::vector<Delivered> items() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Delivered> items_;
};

inline constexpr const char* kFixtureAppKey = "appkey";
inline constexpr const char* kMe = "me";
// A plausible server time (ms) the fake clock starts at.
inline constexpr int64_t kStartMs = 1'700'000'000'000;

// The engine of a crash test's child: a fresh client, store and sync over
// its parent's folder, wired as the fixture wires its own. Open() is false
// when the user's store cannot be opened.
struct ChildEngine {
  explicit ChildEngine(const std::string& folder) : dir(folder) {
    client.Init(kFixtureAppKey, "app", "device", dir);
    ctx.sender = &sender;
    ctx.store = &store;
    ctx.client = &client;
    ctx.types = &types;
    ctx.sync = &sync;
  }
  bool Open() { return client.OpenUserStore(kMe) && store.Open(dir, kFixtureAppKey, kMe); }

  std::string dir;
  CEngineClient client;
  VeskIM::MessageStore store;
  FakeSender sender;
  TypeRegistry types;
  EngineContext ctx;
  CMessageSync sync{&ctx};
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadPayloadSchema());
    // A crash test's child works on its parent's folder and is killed: it
    // gets no folder of its own that nobody would remove.
    if (lumora::testing::IsChildProcess()) return;
    tmp_.emplace("engine_test");
    ASSERT_TRUE(tmp_->valid());
    dir_ = tmp_->folder();
    client_.Init(kFixtureAppKey, "app", "device", dir_);
    ASSERT_TRUE(client_.OpenUserStore(kMe));
    ASSERT_TRUE(store_.Open(dir_, kFixtureAppKey, kMe));
    ctx_.sender = &sender_;
    ctx_.store = &store_;
    ctx_.client = &client_;
    ctx_.types = &types_;
    ctx_.sync = &sync_;
    ctx_.now_ms = [this] { return now_; };
    ctx_.steady_ms = [this] { return steady_; };
    sync_.SetListener(&listener_);
  }
  void TearDown() override {
    sync_.StopPeriodic();
    store_.Close();
  }

  template <class C, class... A>
  void Run(A&&... args) {
    LaunchCommand(&ctx_, std::make_unique<C>(std::forward<A>(args)...));
  }

  // Brings the sync to "complete" with an empty final page.
  void CompleteInitialSync() {
    sync_.StartSync(1);
    sender_.FinishLast(0, "", Page({}, 0, 1));
    ASSERT_TRUE(sync_.sync_complete());
  }

  // Time passes on both clocks.
  void Advance(int64_t ms) {
    now_ += ms;
    steady_ += ms;
  }

  void Push(const std::string& topic, const std::string& target, const std::string& payload,
            AckRecord ack = {}) {
    sync_.OnPublish(topic, target, 1, reinterpret_cast<const uint8_t*>(payload.data()),
                    payload.size(), ack);
  }

  // One integer read through a second connection, as another process would.
  int64_t QueryInt(const std::string& sql) {
    sqlite3* db = nullptr;
    constexpr char kSep = os::kPathSeparator;
    const std::string path = dir_ + kFixtureAppKey + kSep + kMe + kSep + "storage";
    int64_t v = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
  }

  std::optional<TempFolder> tmp_;
  std::string dir_;
  int64_t now_ = kStartMs;
  int64_t steady_ = 0;
  CEngineClient client_;
  VeskIM::MessageStore store_;
  FakeSender sender_;
  TypeRegistry types_;
  EngineContext ctx_;
  CMessageSync sync_{&ctx_};
  RecordingListener listener_;
};

}  // namespace VeskCloud::testing
