// Test support: a pymodbus TCP slave in a /usr/bin/python3 child on 127.0.0.1, an implementation
// independent of ours. Controlled over the child's stdin from the one thread that owns it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fault.h"

namespace mbm_test {

// Holding registers 0..199 and coils 0..199 of unit 1, the registers starting from `registers`
// (padded with zeros).
class PymodbusSlave {
  public:
    explicit PymodbusSlave(const std::vector<uint16_t>& registers);
    ~PymodbusSlave();
    PymodbusSlave(const PymodbusSlave&) = delete;
    PymodbusSlave& operator=(const PymodbusSlave&) = delete;
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // Commits Fault::Silent (keeps the connection, answers nothing) or Fault::None (answers
    // again); throws std::invalid_argument for the others. Returns once the child applied it.
    void set_fault(Fault fault);
    // Sets holding register `address` to value.
    void set_register(int address, uint16_t value);

  private:
    void command(const std::string& line);
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool ok_ = false;
    int port_ = 0;
    std::string scriptPath_;
};

}  // namespace mbm_test
