// Descriptor juggling for --json: the tool's lines keep standard output, the driver's go to
// standard error. Main thread only, before the driver starts and after it has stopped.
#include "machine_output.h"

#include <unistd.h>

namespace host {

MachineOutput::MachineOutput(bool on) {
    if (!on) return;
    std::fflush(stdout);
    const int original = dup(STDOUT_FILENO);
    restore_ = dup(STDOUT_FILENO);
    std::FILE* json = original >= 0 ? fdopen(original, "w") : nullptr;
    if (json == nullptr || restore_ < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (json != nullptr) {
            std::fclose(json);
        } else if (original >= 0) {
            close(original);
        }
        if (restore_ >= 0) close(restore_);
        restore_ = -1;
        return;  // everything stays on standard output, as without --json
    }
    out_ = json;
}

MachineOutput::~MachineOutput() {
    if (restore_ < 0) return;
    std::fflush(stdout);
    std::fclose(out_);
    dup2(restore_, STDOUT_FILENO);
    close(restore_);
}

}  // namespace host
