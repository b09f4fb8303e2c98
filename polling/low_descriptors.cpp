// The reserve of low descriptor numbers: opened at load, handed to connections and taken back.
// Any thread: each slot's state is one atomic, claimed by compare-exchange; no lock, no allocation.
#include "polling/low_descriptors.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "driver/runtime_tables.h"

namespace {

// Absent: the slot holds no descriptor. Free: it holds a /dev/null descriptor, ours to replace.
// Taken: a connection's socket or line has been moved onto it.
enum SlotState : int { Absent, Free, Taken };

struct Slot {
    int fd = -1;  // written by the constructor only
    std::atomic<int> state{Absent};
};

// One slot per connection a run can have, so every connection of a run finds one even when the
// host holds every number below FD_SETSIZE. Taken when the library loads: a host that already
// holds the low numbers then leaves the reserve empty, and the connections are refused instead.
class Reserve {
  public:
    Reserve() {
        nullFd_ = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (nullFd_ < 0) return;
        for (Slot& slot : slots_) {
            const int fd = fcntl(nullFd_, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return;
            if (fd >= FD_SETSIZE) {
                close(fd);
                return;
            }
            slot.fd = fd;
            slot.state.store(Free);
        }
    }
    ~Reserve() {
        // A taken slot belongs to a connection that is still open; its closer owns it.
        for (Slot& slot : slots_) {
            if (slot.state.load() == Free) close(slot.fd);
        }
        if (nullFd_ >= 0) close(nullFd_);
    }
    Reserve(const Reserve&) = delete;
    Reserve& operator=(const Reserve&) = delete;

    int take(int fd) {
        for (Slot& slot : slots_) {
            int expected = Free;
            if (!slot.state.compare_exchange_strong(expected, Taken)) continue;
            // dup3 replaces the /dev/null descriptor in one step: the number is never free, so no
            // other thread's open() can take it meanwhile.
            if (dup3(fd, slot.fd, O_CLOEXEC) == slot.fd) return slot.fd;
            const int error = errno;
            slot.state.store(Free);
            errno = error;
            return -1;
        }
        errno = EMFILE;
        return -1;
    }

    int give_back(int fd) {
        Slot* slot = taken_slot(fd);
        if (slot == nullptr) return fd;
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0 && dup3(nullFd_, fd, O_CLOEXEC) == fd) {
            slot->state.store(Free);
            return copy;
        }
        // The caller closes the slot's number itself; after that it is anybody's.
        if (copy >= 0) close(copy);
        slot->state.store(Absent);
        return fd;
    }

    int free_count() const {
        int count = 0;
        for (const Slot& slot : slots_) count += slot.state.load() == Free ? 1 : 0;
        return count;
    }

  private:
    Slot* taken_slot(int fd) {
        if (fd < 0) return nullptr;
        for (Slot& slot : slots_) {
            if (slot.fd == fd && slot.state.load() == Taken) return &slot;
        }
        return nullptr;
    }

    Slot slots_[MAX_CONNECTIONS];
    int nullFd_ = -1;  // the /dev/null that a slot given back refers to again
};

Reserve reserve;

}  // namespace

int low_descriptor_for(int fd) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (fd < FD_SETSIZE) return fd;
    return reserve.take(fd);
}

int release_low_descriptor(int fd) {
    return reserve.give_back(fd);
}

void close_low_descriptor(int fd) {
    if (fd >= 0) close(release_low_descriptor(fd));
}

int free_low_descriptors() {
    return reserve.free_count();
}
