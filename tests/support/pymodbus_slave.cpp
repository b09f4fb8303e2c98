// Test support: the pymodbus slave's child: its script, its start (the port it reports) and the
// commands it acknowledges line by line. Used from the thread that owns the slave.
#include "pymodbus_slave.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "child_process.h"

namespace mbm_test {

namespace {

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
        if (poll(&p, 1, 50) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return "";
}

}  // namespace

PymodbusSlave::PymodbusSlave(const std::vector<uint16_t>& registers) {
    scriptPath_ = unique_tmp_path("pymodbus") + ".py";
    {
        std::ofstream script(scriptPath_);
        script << kPymodbusScript;
    }
    std::vector<std::string> args{"/usr/bin/python3", scriptPath_};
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
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        close(toChild[0]);
        close(toChild[1]);
        close(fromChild[0]);
        close(fromChild[1]);
        quiet_stderr();
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
    if (pid_ < 0) return;
    const std::string line = read_line(fromChild_, 15000);
    if (line.rfind("PORT ", 0) != 0) return;
    port_ = std::atoi(line.c_str() + 5);
    ok_ = port_ > 0;
}

PymodbusSlave::~PymodbusSlave() {
    if (toChild_ >= 0) close(toChild_);  // end of input makes the script stop its server
    if (pid_ > 0) {
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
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

void PymodbusSlave::set_fault(Fault fault) {
    if (fault != Fault::Silent && fault != Fault::None) refuse_fault("PymodbusSlave", fault);
    command(fault == Fault::Silent ? "silent" : "answer");
}

void PymodbusSlave::set_register(int address, uint16_t value) {
    command("set " + std::to_string(address) + " " + std::to_string(value));
}

}  // namespace mbm_test
