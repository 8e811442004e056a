// The load run: many signed-in sessions on one poll loop (epoll), each
// sending private messages to the others at a steady overall rate and
// counting what reaches it. Packets are framed, ciphered and read with the
// protocol library's own code; the loop, the sockets and the bookkeeping are
// the tool's. Linux only.
//
// Threads: one owner (the tool's main thread) runs everything; nothing here
// locks or starts a thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/imload/server_probe.h"

namespace imload {

struct RunOptions {
  std::string ip = "127.0.0.1";
  std::uint16_t port = 0;
  int sessions = 1000;
  // Session i is user "u" + i in four digits, token "t-" + that (the
  // users file scripts/load writes).
  std::string app_key = "k1";
  int connect_timeout_ms = 60000;
  // After the last send of a step, how long the deliveries may take.
  int drain_timeout_ms = 15000;
};

// What one step at a steady rate measured. Latency runs from the sender's
// stamp in the message body to the recipient reading it.
struct StepResult {
  double rate = 0;            // asked, messages per second
  double seconds = 0;         // sending time asked
  double sent_per_s = 0;      // achieved
  double received_per_s = 0;  // deliveries over the sending time plus drain
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;   // distinct messages that arrived
  std::uint64_t duplicates = 0;  // arrivals of a message already counted
  std::uint64_t acked = 0;       // PUBACKs with status 0
  std::uint64_t refused = 0;     // PUBACKs with another status
  int starved_sessions = 0;      // sessions that missed a message meant for them
  bool drained = false;          // every delivery and acknowledgement arrived
  std::int64_t p50_us = 0, p99_us = 0, max_us = 0;
};

class LoadRun {
 public:
  explicit LoadRun(RunOptions options);
  ~LoadRun();
  LoadRun(const LoadRun&) = delete;
  LoadRun& operator=(const LoadRun&) = delete;

  // Opens every link at once and signs each in; true when all got CONNACK 0
  // within the time-out. *elapsed_ms: first connect to last CONNACK.
  bool Connect(std::int64_t* elapsed_ms, std::string* error);
  // Sends rate*seconds messages, spread evenly, then waits for them to be
  // delivered. `halfway` runs once, half way through the sending.
  StepResult RunStep(double rate, double seconds, const std::function<void()>& halfway);
  // Closes every link.
  void CloseAll();
  int live_sessions() const;

 private:
  struct Link;
  void Turn(int timeout_ms);
  void OnEvent(Link& l, std::uint32_t events);
  void FinishConnect(Link& l);
  void ReadFrom(Link& l);
  void OnPacket(Link& l, int type, const std::uint8_t* body, std::size_t len, bool qos);
  void OnDelivery(Link& l, const std::string& content);
  void Queue(Link& l, const std::uint8_t* bytes, std::size_t n);
  void Flush(Link& l);
  void Kill(Link& l, const char* why);
  void SendOne(std::uint64_t seq);

  RunOptions options_;
  int epoll_ = -1;
  std::vector<std::unique_ptr<Link>> links_;
  int signed_in_ = 0;
  int failed_ = 0;
  int ended_ = 0;  // signed-in sessions that ended
  std::string first_failure_;
  // The step under way: its number (messages of earlier steps are told
  // apart by it), what each message is, and what has arrived.
  struct Step {
    int number = 0;
    std::vector<std::int32_t> recipient;  // by sequence number
    std::vector<std::uint8_t> arrived;    // by sequence number
    std::vector<std::uint64_t> expected;  // by session
    std::vector<std::uint64_t> received;  // by session
    std::uint64_t delivered = 0, duplicates = 0, acked = 0, refused = 0;
    std::uint64_t queued = 0;  // messages written to a live link
    LatencySummary latency;
  } step_;
};

}  // namespace imload
