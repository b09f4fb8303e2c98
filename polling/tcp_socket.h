// The Modbus TCP sockets the driver opens itself before handing them to libmodbus, and the
// bounded discard of stale bytes. Called by a connection's own poll thread; no shared state.
#pragma once

#include <atomic>
#include <chrono>

// What one flush may discard at most: a peer that floods the socket cannot hold the poll thread.
constexpr int kMaxDiscardBytes = 64 * 1024;

// Connects to ip:port the way libmodbus's own TCP connect does (a non-blocking, close-on-exec
// socket with TCP_NODELAY and the low-delay type of service, the address read by inet_addr), on a
// descriptor below FD_SETSIZE. Waits at most `timeout` for the handshake, and less when
// `keepWaiting` falls meanwhile. The connected socket, still non-blocking as libmodbus leaves it,
// or -1 with errno set as libmodbus sets it: the connect's own error, EINPROGRESS when the wait
// ended first, ECONNREFUSED for any error the handshake reports; EMFILE when no descriptor below
// FD_SETSIZE could be had.
int connect_tcp_socket(const char* ip, int port, std::chrono::microseconds timeout,
                       const std::atomic<bool>& keepWaiting);

// Reads and drops what the socket holds right now, without waiting, and at most kMaxDiscardBytes.
// Returns the number of bytes dropped.
int discard_pending_bytes(int socket);
