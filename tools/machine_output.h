// Keeps standard output for the tool's JSON lines: everything else written to descriptor 1 (the
// driver's log and life-cycle lines) goes to standard error. Main thread creates and ends it.
#pragma once

#include <cstdio>

namespace host {

class MachineOutput {
  public:
    // Off: out() is stdout and nothing moves. On: out() writes to the original standard output,
    // and descriptor 1 becomes a copy of standard error until the object goes.
    explicit MachineOutput(bool on);
    ~MachineOutput();
    MachineOutput(const MachineOutput&) = delete;
    MachineOutput& operator=(const MachineOutput&) = delete;

    std::FILE* out() const { return out_; }

  private:
    std::FILE* out_ = stdout;
    int restore_ = -1;  // a copy of the original descriptor 1, put back at the end
};

}  // namespace host
