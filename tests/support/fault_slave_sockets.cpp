// Test support: the fault slave's socket work: its listener, the stalled listener of NoHandshake,
// the flood, whole sends and the wake-up pipe. Server thread only, except wake() (any thread).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fault_slave.h"

namespace mbm_test {
namespace {

// A TCP socket listening on the loopback port (0: any free one) with this backlog, or -1.
int listen_on_loopback(int port, int flags, int backlog, sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool FaultSlave::open_listener() {
    sockaddr_in address{};
    // Port 0 the first time: any free port, kept for the slave's later listeners.
    const int fd = listen_on_loopback(port_, SOCK_NONBLOCK, 16, address);
    if (fd < 0) return false;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return false;
    }
    port_ = ntohs(address.sin_port);
    listenFd_ = fd;
    return true;
}

void FaultSlave::close_listener() {
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
}

void FaultSlave::wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(wakeFds_[1], &byte, 1);
}

void FaultSlave::send_all(int fd, const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd one{fd, POLLOUT, 0};
            if (poll(&one, 1, 100) > 0) continue;
        }
        return;  // the master went away; its next read finds out
    }
}

// Fills every client's socket buffer with noise, so a reader that drains until the socket is empty
// never gets there.
void FaultSlave::flood_clients() {
    uint8_t noise[16384];
    for (uint8_t& byte : noise) {
        noise_ = noise_ * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(noise_ >> 24);
    }
    for (const Client& client : clients_) {
        for (int i = 0; i < 16; ++i) {
            if (send(client.fd, noise, sizeof noise, MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
        }
    }
}

// Listens on the slave's port with a backlog of 0 and fills that queue with connections of its
// own that nobody accepts: the kernel then drops every further SYN, so a master's connect never
// completes and never fails either, until its own timeout.
bool FaultSlave::stall_listener() {
    sockaddr_in address{};
    const int fd = listen_on_loopback(port_, 0, 0, address);
    if (fd < 0) return false;
    stallFd_ = fd;
    for (int i = 0; i < 2; ++i) {  // a backlog of 0 still queues one connection
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0) break;
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillerFds_.push_back(filler);
    }
    return true;
}

void FaultSlave::end_stall() {
    for (int fd : fillerFds_) close(fd);
    fillerFds_.clear();
    if (stallFd_ >= 0) close(stallFd_);
    stallFd_ = -1;
}

}  // namespace mbm_test
