// Test support: peers that run as child processes: the socat pty pair and the pymodbus slave.
// Each object starts its own child and ends it by its pid; used from one test thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "test_slave.h"

namespace mbm_test {

namespace {

// Runs two outside programs as children of the test process: socat for a pair of linked
// pseudo-terminals and Python for a Modbus TCP slave. Each constructor forks, executes the program
// and waits for a sign of readiness, which is both links existing or a PORT line on the child's
// output; a failed start ends the constructor early instead of throwing. Commands go to the slave
// down one pipe and are acknowledged on another, one line each, so the two sides stay in step. The
// destructors end and reap the children.
std::atomic<int> sequence{0};

// The process id separates test processes running side by side, and the counter separates calls
// within one: process 4321 gets /tmp/mbm-pty-4321-0, then /tmp/mbm-pty-4321-1.
std::string unique_path(const char* stem) {
    return "/tmp/mbm-" + std::string(stem) + "-" + std::to_string(getpid()) + "-" +
           std::to_string(sequence++);
}

bool exists(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link counts only when the terminal it points to exists
    // too.
    return stat(path.c_str(), &info) == 0;
}

// Ends a child we started: SIGTERM, a bounded wait, then SIGKILL.
void end_child(pid_t pid) {
    // A pid of 0 or -1 would make kill() signal the whole process group or every process it may
    // reach.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        // Besides noticing the exit, waitpid reaps the child, so no zombie stays behind; 100
        // rounds of 10 ms allow it about a second.
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Runs in the child between fork and exec. Only standard error is redirected: standard output has
// to stay as it is, because the slave announces its port and acknowledges commands there.
void quiet_stdio() {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
}

// The pymodbus slave: unit 1, holding registers and coils 0..199 (zero-based), silent while
// unit 1 is withdrawn from the server context (missing units are ignored, not answered).
constexpr const char* kPymodbusScript = R"PY(
import asyncio, sys, threading
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
from pymodbus.exceptions import NoSuchSlaveException
from pymodbus.server.async_io import ModbusTcpServer

values = [int(v) for v in sys.argv[1:]]
values += [0] * (200 - len(values))
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, values),
                           ir=ModbusSequentialDataBlock(0, list(values)),
                           co=ModbusSequentialDataBlock(0, [0] * 200),
                           di=ModbusSequentialDataBlock(0, [0] * 200), zero_mode=True)

# While silent, unit 1 looks missing to request execution (so nothing is answered), yet stays
# listed, so the framer keeps accepting its requests.
class SwitchableContext(ModbusServerContext):
    silent = False
    def __getitem__(self, unit):
        if self.silent:
            raise NoSuchSlaveException(unit)
        return ModbusServerContext.__getitem__(self, unit)

context = SwitchableContext(slaves={1: store}, single=False)

def apply(line):
    words = line.split()
    if not words:
        return
    if words[0] == "silent":
        context.silent = True
    elif words[0] == "answer":
        context.silent = False
    elif words[0] == "set":
        store.setValues(3, int(words[1]), [int(words[2])])
    print("OK", flush=True)

async def main():
    loop = asyncio.get_running_loop()
    server = ModbusTcpServer(context, address=("127.0.0.1", 0), ignore_missing_slaves=True,
                             allow_reuse_address=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print("PORT", server.server.sockets[0].getsockname()[1], flush=True)
    done = asyncio.Event()
    def reader():
        for line in sys.stdin:
            loop.call_soon_threadsafe(apply, line)
        loop.call_soon_threadsafe(done.set)
    threading.Thread(target=reader, daemon=True).start()
    await done.wait()
    task.cancel()

asyncio.run(main())
)PY";

// Reads one line from fd within timeoutMs; empty on timeout or end of file.
std::string read_line(int fd, int timeoutMs) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 50 ms so that the deadline is looked at again even when nothing
        // arrives.
        if (poll(&p, 1, 50) <= 0) continue;
        char c;
        // Reading single bytes leaves whatever follows the newline in the pipe for the next call.
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    // A line still unfinished at the deadline is dropped, so the caller never takes a fragment for
    // an answer.
    return "";
}

}  // namespace

PtyPair::PtyPair() {
    a_ = unique_path("pty") + "-a";
    b_ = unique_path("pty") + "-b";
    const std::string left = "pty,raw,echo=0,link=" + a_;
    const std::string right = "pty,raw,echo=0,link=" + b_;
    pid_ = fork();
    if (pid_ == 0) {
        quiet_stdio();
        execlp("socat", "socat", left.c_str(), right.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied from
        // the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    if (pid_ < 0) return;
    // If socat cannot be executed, the links never appear and this takes the full five seconds
    // before ok_ ends up false.
    ok_ = wait_until([this] { return exists(a_) && exists(b_); }, std::chrono::milliseconds(5000));
}

PtyPair::~PtyPair() {
    end_child(pid_);
}

PymodbusSlave::PymodbusSlave(const std::vector<uint16_t>& registers) {
    scriptPath_ = unique_path("pymodbus") + ".py";
    {
        // The inner scope closes the stream, so the whole script is on disk before Python opens
        // it.
        std::ofstream script(scriptPath_);
        script << kPymodbusScript;
    }
    std::vector<std::string> args{"/usr/bin/python3", scriptPath_};
    // The script fills up to 200 registers with zeros: {5, 7} sets registers 0 and 1 and leaves
    // the other 198 at 0.
    for (uint16_t value : registers) args.push_back(std::to_string(value));
    signal(SIGPIPE, SIG_IGN);  // a script that died must fail a command, not kill the test
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0) return;
    if (pipe(fromChild) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change or go away before exec.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        // The copies on standard input and output are enough. If the child kept the write end of
        // toChild, its input would never reach end of file and closing the parent's end would not
        // stop it.
        close(toChild[0]);
        close(toChild[1]);
        close(fromChild[0]);
        close(fromChild[1]);
        quiet_stdio();
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(toChild[0]);
    // With the parent's copy of this write end gone, a child that dies early shows up as end of
    // file, not as a 15-second wait.
    close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
    if (pid_ < 0) return;
    const std::string line = read_line(fromChild_, 15000);
    if (line.rfind("PORT ", 0) != 0) return;
    // Skips the five characters of "PORT ", so "PORT 40123" gives 40123. The script binds to port
    // 0, which lets the system pick a free one.
    port_ = std::atoi(line.c_str() + 5);
    ok_ = port_ > 0;
}

PymodbusSlave::~PymodbusSlave() {
    if (toChild_ >= 0) close(toChild_);  // end of input makes the script stop its server
    if (pid_ > 0) {
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // The child is already reaped and its pid may be reused, so -1 turns the end_child
                // call below into a no-op.
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        end_child(pid_);
    }
    if (fromChild_ >= 0) close(fromChild_);
    unlink(scriptPath_.c_str());
}

void PymodbusSlave::command(const std::string& line) {
    if (toChild_ < 0) return;
    const std::string text = line + "\n";
    if (write(toChild_, text.data(), text.size()) < 0) return;
    read_line(fromChild_, 5000);  // the script acknowledges once the change is applied
}

void PymodbusSlave::go_silent() {
    command("silent");
}
void PymodbusSlave::answer_again() {
    command("answer");
}
// Changes the holding register only; the script gave the input registers their own copy of the
// list, and they keep their starting values.
void PymodbusSlave::set_register(int address, uint16_t value) {
    command("set " + std::to_string(address) + " " + std::to_string(value));
}

}  // namespace mbm_test
