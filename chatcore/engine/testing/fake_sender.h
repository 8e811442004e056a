// A request sender for tests: records every request and lets the test play
// the channel's part (acknowledge, answer, time out) for each one.
//
// Threads: the test's thread; answers run the command on that thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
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
    ICallback* callback = nullptr;  // null once answered
  };

  void Publish(const std::string& topic, const std::string& target, int qos,
               const std::string& payload, ICallback* callback) override {
    Record(false, topic, target, qos, payload, callback);
    // As the channel does: a QoS 0 publish is done once written.
    if (qos == 0) Finish(sent_.size() - 1, rc::kOk, std::string());
  }
  void Query(const std::string& topic, const std::string& target, const std::string& payload,
             ICallback* callback) override {
    Record(true, topic, target, 1, payload, callback);
  }

  const std::vector<Sent>& sent() const { return sent_; }
  size_t size() const { return sent_.size(); }
  const Sent& last() const { return sent_.back(); }
  size_t CountTopic(const std::string& topic) const {
    size_t n = 0;
    for (const Sent& s : sent_) n += s.topic == topic ? 1 : 0;
    return n;
  }

  // The acknowledgement of request i: optional UID and answer, then the code.
  void Finish(size_t i, int code, const std::string& time_text, const std::string& answer = "",
              const std::string& uid = "") {
    ICallback* cb = sent_.at(i).callback;
    sent_.at(i).callback = nullptr;
    if (cb == nullptr) return;
    if (!uid.empty()) cb->OnMessageUid(uid);
    if (!answer.empty())
      cb->OnAnswerPayload(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    cb->OnResult(code, time_text);
  }
  void FinishLast(int code, const std::string& time_text, const std::string& answer = "",
                  const std::string& uid = "") {
    Finish(sent_.size() - 1, code, time_text, answer, uid);
  }
  // Ends every request still waiting with `code` (as a torn-down channel).
  void FailAll(int code) {
    for (size_t i = 0; i < sent_.size(); ++i) Finish(i, code, std::string());
  }

 private:
  void Record(bool query, const std::string& topic, const std::string& target, int qos,
              const std::string& payload, ICallback* callback) {
    sent_.push_back({query, topic, target, qos, payload, callback});
  }
  std::vector<Sent> sent_;
};

}  // namespace VeskCloud::testing
