// TCP on the loopback for test servers, the same on every system:
// loopback_socket_posix.cpp and loopback_socket_win.cpp.
//
// Threads: any thread; one socket is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace deskhost::host_services::testing::net {

using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

// A socket listening on 127.0.0.1 at a port the system chose, written to
// `port`; kNoSocket when none could be opened.
Socket ListenOnLoopback(int* port);
// Whether `s` has something to read (or a connection to accept) within
// `timeout_ms`.
bool WaitReadable(Socket s, int timeout_ms);
// The next connection on `listener`, or kNoSocket.
Socket Accept(Socket listener);
// Bytes read into `buffer`; 0 at the end, negative on an error.
long Receive(Socket s, char* buffer, size_t size);
// Sends all of `data`, as far as the peer takes it.
void SendAll(Socket s, const char* data, size_t size);
void Close(Socket s);

}  // namespace deskhost::host_services::testing::net
