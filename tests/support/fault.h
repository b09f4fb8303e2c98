// Test support: the one vocabulary of the faults a fake slave commits, shared by every fake.
// Plain values and pure functions; any thread.
#pragma once

#include <string>

namespace mbm_test {

// How a slave answers from now on. Each fake commits the faults its own header names and throws
// std::invalid_argument for the others, so no test passes on a fault that was never made.
enum class Fault {
    None,                // answers from its tables and carries out writes
    Silent,              // reads each request and never answers
    Late,                // answers correctly, but only after its late-by delay
    LateReads,           // answers reads only after its late-by delay, writes at once
    Exception,           // answers every request with its exception code
    WrongTransactionId,  // answers correctly under another transaction id
    Truncated,           // sends the first part of the correct answer, then nothing more
    Garbage,             // answers with bytes that are no Modbus frame (random lengths)
    CloseMidRequest,     // reads the request, then closes the connection without an answer
    CloseAfterAnswer,    // answers correctly, then closes the connection in order (a FIN)
    Refuse,              // closes every connection and stops listening: connects are refused
    Trickle,             // answers correctly, one byte at a time with a gap between them
    Flood,               // answers nothing and sends garbage to every client without pause
    NoHandshake          // closes every connection; new connects never complete their handshake
};

const char* fault_name(Fault fault);

// The exception a fake throws when asked for a fault it does not commit.
[[noreturn]] void refuse_fault(const std::string& slave, Fault fault);

}  // namespace mbm_test
