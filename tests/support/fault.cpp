// Test support: the faults' names, for test names and failure messages, and the refusal of a fault
// a fake does not commit. Pure functions; any thread.
#include "fault.h"

#include <stdexcept>

namespace mbm_test {

const char* fault_name(Fault fault) {
    switch (fault) {
        case Fault::None:
            return "None";
        case Fault::Silent:
            return "Silent";
        case Fault::Late:
            return "Late";
        case Fault::LateReads:
            return "LateReads";
        case Fault::Exception:
            return "Exception";
        case Fault::WrongTransactionId:
            return "WrongTransactionId";
        case Fault::Truncated:
            return "Truncated";
        case Fault::Garbage:
            return "Garbage";
        case Fault::CloseMidRequest:
            return "CloseMidRequest";
        case Fault::CloseAfterAnswer:
            return "CloseAfterAnswer";
        case Fault::Refuse:
            return "Refuse";
        case Fault::Trickle:
            return "Trickle";
        case Fault::Flood:
            return "Flood";
        case Fault::NoHandshake:
            return "NoHandshake";
    }
    return "?";
}

void refuse_fault(const std::string& slave, Fault fault) {
    throw std::invalid_argument(slave + " does not commit the fault " + fault_name(fault));
}

}  // namespace mbm_test
