/*
 * Runs a table of address texts through ParseControlAddress and the accepted ones through Text(),
 * comparing the kind, the port and the text that comes back.
 */
#include "control_address.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(ControlAddress, ReadsPathsAndLoopbackPortsAndRefusesTheRest) {
  using Kind = ControlAddress::Kind;
  // For a refused text only text and ok count; the loop moves on before it reads the other
  // columns.
  struct Case {
    const char* text;
    bool ok;
    Kind kind;
    uint16_t port;
    const char* text_back;  // Text() of the parsed address
  } cases[] = {
      {"/tmp/engine.sock", true, Kind::kUnixPath, 0, "/tmp/engine.sock"},
      {"relative.sock", true, Kind::kUnixPath, 0, "relative.sock"},
      {"tcp:127.0.0.1:4567", true, Kind::kTcpLoopback, 4567, "tcp:127.0.0.1:4567"},
      {"tcp:localhost:65535", true, Kind::kTcpLoopback, 65535, "tcp:127.0.0.1:65535"},
      {"tcp:127.0.0.1:0", true, Kind::kTcpLoopback, 0, "tcp:127.0.0.1:0"},
      {"", false, Kind::kUnixPath, 0, ""},
      {"tcp:0.0.0.0:4567", false, Kind::kUnixPath, 0, ""},
      {"tcp:192.168.1.2:4567", false, Kind::kUnixPath, 0, ""},
      {"tcp:127.0.0.1", false, Kind::kUnixPath, 0, ""},
      {"tcp:127.0.0.1:", false, Kind::kUnixPath, 0, ""},
      {"tcp:127.0.0.1:65536", false, Kind::kUnixPath, 0, ""},
      {"tcp:127.0.0.1:12x", false, Kind::kUnixPath, 0, ""},
      {"tcp:127.0.0.1:-1", false, Kind::kUnixPath, 0, ""},
  };
  for (const auto& c : cases) {
    // A fresh address and error for each row keep one result from leaking into the next.
    ControlAddress a;
    std::string error;
    const bool ok = ParseControlAddress(c.text, &a, &error);
    ASSERT_EQ(ok, c.ok) << "'" << c.text << "': " << error;
    if (!ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(a.kind, c.kind) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    // The text can differ from the one read: localhost is not stored, so it returns as the numeric
    // loopback host.
    EXPECT_EQ(a.Text(), c.text_back) << c.text;
  }
}

}  // namespace
}  // namespace standin
