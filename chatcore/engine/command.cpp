/*
 * Carries a command from launch to result. LaunchCommand attaches it, has it build a request and
 * moves it into the sender, which later feeds the answer bytes and the result code back in.
 * OnResult turns the time text into the clock offset and runs the success and finish steps; a
 * failure before sending takes the OnPrepareFailed path instead.
 */
#include "chatcore/engine/command.h"

#include <cstdlib>
#include <utility>

#include "chatcore/engine/engine_constants.h"
#include "chatcore/engine/request_sender.h"
#include "chatcore/platform/os_time.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/result_codes.h"

namespace VeskCloud {

int64_t EngineContext::Now() const { return now_ms ? now_ms() : os::WallMs(); }

int64_t EngineContext::Steady() const {
  return steady_ms ? steady_ms() : static_cast<int64_t>(os::MonotonicMs());
}

bool EngineContext::SchemaLoaded() const { return schema_loaded ? schema_loaded() : true; }

std::string EngineContext::Searchable(const std::string& object_name,
                                      const std::string& content) const {
  return searchable ? searchable(object_name, content) : std::string();
}

void CCommand::Attach(const EngineContext* context) {
  context_ = context;
  // The user id is copied at launch, so a later change of account does not alter a waiting
  // command.
  if (context_->client != nullptr) user_id_ = context_->client->current_user_id();
}

int CCommand::BuildRequest(Request* out) {
  // The schema is checked before Prepare, which may encode a payload. The sender is checked after
  // it, so a command's own refusal is reported ahead of kChannelUnavailable.
  int code = context_->SchemaLoaded() ? Prepare(out) : rc::kNotInitialized;
  if (code == rc::kOk && context_->sender == nullptr) code = rc::kChannelUnavailable;
  if (code != rc::kOk) {
    if (code == rc::kNotInitialized || code == rc::kEncodeFailed)
      ProtoLog("P-code-C;;;%s;;;%d", tag_, code);
    OnPrepareFailed(code);
  }
  return code;
}

void LaunchCommand(const EngineContext* context, std::unique_ptr<CCommand> command) {
  command->Attach(context);
  // The request lives outside the command, so its strings stay valid even when the sender frees
  // the command inside the call.
  CCommand::Request request;
  if (command->BuildRequest(&request) != rc::kOk) return;
  // The sender owns the command from here; its result may come inside the
  // call (QoS 0, no channel), after which it is already gone.
  IRequestSender* sender = context->sender;
  if (request.query) {
    sender->Query(request.topic, request.target, request.payload, std::move(command));
  } else {
    sender->Publish(request.topic, request.target, request.qos, request.payload,
                    std::move(command));
  }
}

void CCommand::OnAnswerPayload(const uint8_t* data, size_t len) {
  answer_.assign(reinterpret_cast<const char*>(data), len);
}

int64_t CCommand::ServerTimeFromText(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  // "1700000123" has ten digits and becomes 1700000123000; "1700000123456" is kept as it is.
  return text.size() <= kSecondsTextMaxDigits ? v * kMsPerSecond : v;
}

void CCommand::OnResult(int code, const std::string& time_text) {
  result_ = code;
  if (rc::IsSuccess(code)) {
    server_time_ = ServerTimeFromText(time_text);
    // The offset is local minus server time, set before OnSuccess runs; with no usable time the
    // former offset stays.
    if (server_time_ != 0 && context_->client != nullptr)
      context_->client->SetClockOffset(context_->Now() - server_time_);
    OnSuccess();
  }
  OnFinish();
}

void CCommand::LogCodeIfFailed() const {
  if (result_ != rc::kOk) ProtoLog("P-code-C;;;%s;;;%d", tag_, result_);
}

}  // namespace VeskCloud
