// The driver's own TCP connect (bounded, never on a descriptor select() cannot take) and flush.
// The connection's poll thread only; everything lives on its stack.
#include "polling/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "polling/low_descriptors.h"

namespace {

// A stop is noticed within this while the handshake is still pending.
constexpr std::chrono::milliseconds kStopCheckSlice{50};
constexpr std::size_t kDiscardChunk = 4096;

int set_socket_options(int fd) {
    int option = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &option, sizeof option) == -1) return -1;
    option = IPTOS_LOWDELAY;
    return setsockopt(fd, IPPROTO_IP, IP_TOS, &option, sizeof option);
}

// 1 when the socket became writable, 0 when the time ran out or the wait was called off (errno
// EINPROGRESS, as the connect left it), -1 on a failed poll.
int wait_writable(int fd, std::chrono::microseconds timeout, const std::atomic<bool>& keepWaiting) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !keepWaiting.load()) {
            errno = EINPROGRESS;
            return 0;
        }
        pollfd entry{fd, POLLOUT, 0};
        const int ready =
            poll(&entry, 1, static_cast<int>(std::min(left, kStopCheckSlice).count()));
        if (ready > 0) return 1;
        if (ready == -1 && errno != EINTR) return -1;
    }
}

// The handshake's outcome once the socket is writable; any error reads as a refusal, as it does
// in libmodbus.
int handshake_result(int fd) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0) return 0;
    errno = ECONNREFUSED;
    return -1;
}

int connect_within(int fd, const char* ip, int port, std::chrono::microseconds timeout,
                   const std::atomic<bool>& keepWaiting) {
    if (set_socket_options(fd) == -1) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = inet_addr(ip);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    const int ready = wait_writable(fd, timeout, keepWaiting);
    if (ready <= 0) return -1;
    return handshake_result(fd);
}

}  // namespace

int connect_tcp_socket(const char* ip, int port, std::chrono::microseconds timeout,
                       const std::atomic<bool>& keepWaiting) {
    const int opened = socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (opened == -1) return -1;
    const int fd = low_descriptor_for(opened);
    if (fd != opened) {
        const int error = errno;
        close(opened);
        errno = error;
        if (fd == -1) return -1;
    }
    if (connect_within(fd, ip, port, timeout, keepWaiting) == 0) return fd;
    const int error = errno;
    close_low_descriptor(fd);
    errno = error;
    return -1;
}

int discard_pending_bytes(int socket) {
    char sink[kDiscardChunk];
    int dropped = 0;
    while (dropped < kMaxDiscardBytes) {
        const ssize_t n = recv(socket, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;  // empty for now, end-of-file, or an error the next request will meet
        dropped += static_cast<int>(n);
        if (static_cast<std::size_t>(n) < sizeof sink) break;  // what was there is gone
    }
    return dropped;
}
