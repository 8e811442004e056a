// The commands that bring data in: the message sync ("pullMsg"), the
// chatroom pull ("chrmPull"), the user-settings pull ("pullUS") and the
// public-service accounts pull ("pullMp"). What is done with the messages
// is CMessageSync's.
//
// Threads and lifetime: see CCommand.
#pragma once

#include <cstdint>
#include <string>

#include "chatcore/engine/command.h"

namespace VeskCloud {

class CSyncMessageCommand final : public CCommand {
 public:
  // `generation` identifies this pull to CMessageSync (see StartSync).
  CSyncMessageCommand(int64_t sync_time, int64_t send_time, int pull_flag, uint64_t generation);

 protected:
  int Prepare(Request* out) override;
  void OnSuccess() override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  int64_t sync_time_, send_time_;
  int pull_flag_;
  uint64_t generation_;
  bool more_ = false;
  int decode_code_ = 0;
};

class CChatMessageCommand final : public CCommand {
 public:
  CChatMessageCommand(std::string room, int64_t time, int32_t count);

 protected:
  int Prepare(Request* out) override;
  void OnSuccess() override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  std::string room_;
  int64_t time_;
  int32_t count_;
};

class CPullUserSettingCommand final : public CCommand {
 public:
  explicit CPullUserSettingCommand(int64_t version);

 protected:
  int Prepare(Request* out) override;
  void OnSuccess() override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  int64_t version_;
};

class CAccountCommand final : public CCommand {
 public:
  CAccountCommand();

 protected:
  int Prepare(Request* out) override;
  void OnSuccess() override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;
};

}  // namespace VeskCloud
