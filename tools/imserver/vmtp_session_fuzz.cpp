// Feeds arbitrary packet streams to the service's session handler over a
// loopback link, with a new service per input. The service must answer or
// close, never hang, crash or leak, whatever a client sends.
//
// Input: a flags byte, then the stream. Flags: 1 sends a valid CONNECT of
// "alice" first; 2 reads the stream as records [header][length, 2 bytes
// big-endian][body] that are framed (checksum, length, scramble) here, so
// the fuzzer reaches the bodies without learning the framing; 4 signs "bob"
// in on a second link first, so deliveries to a live user run too.
#include <google/protobuf/stubs/logging.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "chatcore/protocol/payload_codec.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/session_cipher.h"
#include "chatcore/protocol/vmtp_package.h"
#include "tools/imserver/imserver_state.h"
#include "tools/imserver/vmtp_server.h"

namespace {

constexpr std::uint8_t kSignInAlice = 1;
constexpr std::uint8_t kFramedRecords = 2;
constexpr std::uint8_t kBobOnline = 4;
// A link the service neither answers to the end nor closes is a hang.
constexpr int kDrainSeconds = 5;

imserver::UserTable Users() {
  imserver::UserTable u;
  u.app_key = "k1";
  u.user_by_token = {{"t-alice", "alice"}, {"t-bob", "bob"}};
  u.user_ids = {"alice", "bob"};
  u.groups = {{"g1", {"alice", "bob"}}};
  u.public_accounts = {{"mc1", "Service", "mc", "", "", 1000}};
  return u;
}

std::string Framed(std::uint8_t header, const std::uint8_t* body, std::size_t len) {
  VeskCloud::SessionCipher plain;
  auto p = VeskCloud::CVmtpPackage::Raw(header, body, len, plain);
  return std::string(reinterpret_cast<const char*>(p.data()), p.size());
}

std::string ConnectOf(const char* token) {
  VeskCloud::ConnectFields f;
  f.app_key = "k1";
  f.token = token;
  f.client_id = "fuzz-device";
  VeskCloud::CVmtpConnect p(f, false);
  return std::string(reinterpret_cast<const char*>(p.data()), p.size());
}

int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) __builtin_trap();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Loopback connects complete at once, unless libFuzzer's timer interrupts.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINTR)
    __builtin_trap();
  timeval tv{kDrainSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer
    if (n <= 0) return;                     // the service closed the link: the rest is not read
    off += static_cast<std::size_t>(n);
  }
}

// Ends our side and reads until the service ends its side: then it has
// taken in everything sent and closed the session.
void Finish(int fd) {
  shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) __builtin_trap();  // the service hangs
      break;                                                          // reset
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  VeskCloud::SetProtocolLogLevel(0);
  // Malformed payloads make the protobuf library log on every run.
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  VeskCloud::LoadPayloadSchema();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  ++data;
  --size;
  std::string stream;
  if (flags & kSignInAlice) stream = ConnectOf("t-alice");
  if (flags & kFramedRecords) {
    while (size >= 3) {
      const std::size_t len =
          std::min<std::size_t>(size - 3, (std::size_t{data[1]} << 8) | data[2]);
      stream += Framed(data[0], data + 3, len);
      data += 3 + len;
      size -= 3 + len;
    }
  } else {
    stream.append(reinterpret_cast<const char*>(data), size);
  }

  const imserver::UserTable users = Users();
  imserver::FaultSwitches faults;
  imserver::VmtpServer server(users, faults);
  std::string error;
  if (!server.Open("", &error) || server.Listen("127.0.0.1", 0) != 0) __builtin_trap();
  server.Start();
  int bob = -1;
  if (flags & kBobOnline) {
    bob = Connect(server.port());
    SendAll(bob, ConnectOf("t-bob"));
    // Signed in before anything is sent to it: its CONNACK has come.
    char ack[64];
    ssize_t n;
    do n = recv(bob, ack, sizeof ack, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) __builtin_trap();
  }
  const int link = Connect(server.port());
  SendAll(link, stream);
  Finish(link);
  if (bob >= 0) Finish(bob);
  server.Stop();
  return 0;
}
