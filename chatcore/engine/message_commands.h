// Sending and recalling messages.
//
// Threads and lifetime: see CCommand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chatcore/engine/command.h"
#include "chatcore/engine/listeners.h"

namespace VeskCloud {

// The publish topic of a message: a base by conversation type and a suffix
// by delivery mode. A topic ending in "S" goes out with QoS 0.
std::string MessageTopic(int32_t conversation_type, int32_t delivery_mode);
int MessageTopicQos(const std::string& topic);

struct SendMessageArgs {
  std::string target_id;
  int32_t type = 0;
  int32_t delivery_mode = 0;
  std::string object_name;
  std::string content;
  std::string push_text;
  std::string app_data;
  int64_t local_id = 0;
  bool mention = false;
  std::vector<std::string> user_ids;
};

class CMessageCommand final : public CCommand {
 public:
  CMessageCommand(SendMessageArgs args, SendMessageCallback callback);

 protected:
  int Prepare(Request* out) override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  SendMessageArgs args_;
  SendMessageCallback callback_;
};

struct RecallArgs {
  std::string object_name;
  std::string content;
  std::string push_text;
  int64_t local_id = 0;
  std::string target_id;
  int32_t type = 0;
};

class CRecallMessageCommand final : public CCommand {
 public:
  CRecallMessageCommand(RecallArgs args, GeneralPublicAckListener listener);

 protected:
  int Prepare(Request* out) override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  RecallArgs args_;
  GeneralPublicAckListener listener_;
};

}  // namespace VeskCloud
