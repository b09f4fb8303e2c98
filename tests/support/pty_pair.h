// Test support: a connected pair of pseudo-terminals made by socat; each end acts as a serial line.
// The constructor starts the socat child and the destructor ends it by its pid; one owning thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace mbm_test {

class PtyPair {
  public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    bool ok() const { return ok_; }
    const std::string& master_end() const { return a_; }  // give this one to the master
    const std::string& slave_end() const { return b_; }   // and this one to the fake slave

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string a_, b_;
};

}  // namespace mbm_test
