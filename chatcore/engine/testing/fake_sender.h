// A request sender for tests: records every request and lets the test play
// the channel's part (acknowledge, answer, time out) for each one.
//
// Ownership: as the channel, the fake owns every callback it is given until
// it has answered it, and frees it then; requests never answered are freed
// unheard with the fake.
// Threads: requests may come from any thread (the periodic work's too); the
// record is kept under a lock; answers run the command on the test's thread,
// outside the lock (a command's finish may send the next request).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chatcore/engine/request_sender.h"
#include "chatcore/protocol/result_codes.h"

namespace VeskCloud::testing {

class FakeSender final : public IRequestSender {
 public:
  struct Sent {
    bool query = false;
    std::string topic;
    std::string target;
    int qos = 0;
    std::string payload;
    bool waiting = true;  // false once answered
  };

  FakeSender() = default;
  FakeSender(const FakeSender&) = delete;
  FakeSender& operator=(const FakeSender&) = delete;

  void Publish(const std::string& topic, const std::string& target, int qos,
               const std::string& payload, std::unique_ptr<ICallback> callback) override {
    const size_t i = Record(false, topic, target, qos, payload, std::move(callback));
    // As the channel does: a QoS 0 publish is done once written.
    if (qos == 0) Finish(i, rc::kOk, std::string());
  }
  void Query(const std::string& topic, const std::string& target, const std::string& payload,
             std::unique_ptr<ICallback> callback) override {
    Record(true, topic, target, 1, payload, std::move(callback));
  }

  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.size();
  }
  Sent last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.back();
  }
  size_t CountTopic(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const Sent& s : sent_) n += s.topic == topic ? 1 : 0;
    return n;
  }

  // The acknowledgement of request i: optional UID and answer, then the code.
  void Finish(size_t i, int code, const std::string& time_text, const std::string& answer = "",
              const std::string& uid = "") {
    std::unique_ptr<ICallback> cb;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cb = std::move(callbacks_.at(i));
      sent_.at(i).waiting = false;
    }
    if (cb == nullptr) return;
    if (!uid.empty()) cb->OnMessageUid(uid);
    if (!answer.empty())
      cb->OnAnswerPayload(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    cb->OnResult(code, time_text);
  }
  void FinishLast(int code, const std::string& time_text, const std::string& answer = "",
                  const std::string& uid = "") {
    Finish(size() - 1, code, time_text, answer, uid);
  }
  // Ends every request still waiting with `code` (as a torn-down channel).
  void FailAll(int code) {
    for (size_t i = 0; i < size(); ++i) Finish(i, code, std::string());
  }

 private:
  size_t Record(bool query, const std::string& topic, const std::string& target, int qos,
                const std::string& payload, std::unique_ptr<ICallback> callback) {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back({query, topic, target, qos, payload, true});
    callbacks_.push_back(std::move(callback));
    return sent_.size() - 1;
  }
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::vector<std::unique_ptr<ICallback>> callbacks_;  // by request; null once answered
};

}  // namespace VeskCloud::testing
