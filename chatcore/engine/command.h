// The base of every request to the IM service. A command is made by an
// engine-client operation and handed to LaunchCommand, which attaches it to
// the context, builds its request and gives the command to the sender. The
// channel then calls OnMessageUid / OnAnswerPayload and finally OnResult
// once, which runs OnSuccess (codes 0 and 21502) and OnFinish.
//
// Ownership: LaunchCommand owns the command until the request is built; a
// command that fails before sending reports its code there and is freed on
// return. From the send on, the sender owns it (the channel's waiting entry,
// or the fake sender in tests) and frees it after its result.
// Threads: made and launched on the caller's thread; results, OnSuccess and
// OnFinish (and so every listener) on the connection's worker thread, or on
// the caller's thread for results known at send time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chatcore/engine/engine_context.h"
#include "chatcore/protocol/engine_hooks.h"

namespace VeskCloud {

class CCommand : public ICallback {
 public:
  explicit CCommand(const char* tag) : tag_(tag) {}
  ~CCommand() override = default;
  CCommand(const CCommand&) = delete;
  CCommand& operator=(const CCommand&) = delete;

  // ICallback. The sender's thread (see above).
  void OnMessageUid(const std::string& uid) override { message_uid_ = uid; }
  void OnAnswerPayload(const uint8_t* data, size_t len) override;
  void OnResult(int code, const std::string& time_text) override;

  // The ms value of an acknowledgement time text: ten digits or fewer are
  // seconds, longer ones milliseconds; 0 for an empty or unreadable text.
  static int64_t ServerTimeFromText(const std::string& text);

 protected:
  struct Request {
    bool query = true;
    std::string topic;
    std::string target;
    int qos = 1;
    std::string payload;
  };
  // Fills the request; returns rc::kOk or the code that stops the command
  // (rc::kNotInitialized, rc::kEncodeFailed, or a command's own refusal).
  virtual int Prepare(Request* out) = 0;
  // Decodes the answer; runs only for codes 0 and 21502.
  virtual void OnSuccess() {}
  // Reports result() to the listener; runs for every result.
  virtual void OnFinish() = 0;
  // Reports a failure before sending (the listener hears `code`).
  virtual void OnPrepareFailed(int code) = 0;

  const EngineContext& context() const { return *context_; }
  const char* tag() const { return tag_; }
  int result() const { return result_; }
  int64_t server_time() const { return server_time_; }
  const std::string& answer() const { return answer_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& message_uid() const { return message_uid_; }
  // Logs "P-code-C;;;<tag>;;;<code>" when code is not 0.
  void LogCodeIfFailed() const;

 private:
  friend void LaunchCommand(const EngineContext* context, std::unique_ptr<CCommand> command);
  // Copies the current user id of the context's engine client.
  void Attach(const EngineContext* context);
  // Fills `out` as Prepare does, after the schema and the sender are known
  // to be there; on a failure logs it where the code calls for it and
  // reports it through OnPrepareFailed. Returns rc::kOk or that code.
  int BuildRequest(Request* out);

  const char* tag_;
  const EngineContext* context_ = nullptr;
  std::string answer_;
  int64_t server_time_ = 0;
  int result_ = 0;
  std::string user_id_;
  std::string message_uid_;
};

// The one way to run a command: attaches it to `context` (which outlives
// it) and sends its request, handing the command to the context's sender.
// A command that fails before sending hears its code here and is freed
// before the call returns. Caller's thread.
void LaunchCommand(const EngineContext* context, std::unique_ptr<CCommand> command);

}  // namespace VeskCloud
