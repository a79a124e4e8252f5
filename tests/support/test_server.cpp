// The protocol test server as a child process of a test: started with a scenario, its port
// read from the first line of its standard output, stopped with SIGTERM from the destructor.
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "connect/options.h"

namespace zembra_test {

namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kStopGraceMs = 15000;

// The position just past `"key": ` in a record line, or npos.
size_t valueStart(const std::string &line, const std::string &key) {
    // The needle starts with the key's opening quote, so looking for "n" does not match inside
    // "conn". In `{"conn": 2}` the needle is found at 1 and is 8 long, which gives 9, the index of
    // the 2. The first match counts, even one in a nested object.
    std::string needle = "\"" + key + "\": ";
    size_t at = line.find(needle);
    return at == std::string::npos ? at : at + needle.size();
}

}  // namespace

// ---- ScratchDir ----

ScratchDir::ScratchDir() {
    // mkdtemp replaces the X's in place, so the pattern must be a writable array and not a
    // literal.
    char pattern[] = "/tmp/zembra-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

ScratchDir::~ScratchDir() {
    // With an error code, a failed removal is not thrown out of the destructor, which would end
    // the test process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::write(const std::string &name, const std::string &contents) const {
    std::string path = file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    return path;
}

// ---- RecordEntry ----

bool RecordEntry::has(const std::string &key) const {
    // Tells a key with an empty string value from an absent one; field() returns "" for both.
    return valueStart(line, key) != std::string::npos;
}

std::string RecordEntry::field(const std::string &key) const {
    size_t at = valueStart(line, key);
    if (at == std::string::npos || at >= line.size()) return "";
    if (line[at] == '"') {
        std::string value;
        for (size_t i = at + 1; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"') break;
            if (c == '\\' && i + 1 < line.size()) {
                // Stepping onto the escaped character here keeps an escaped quote from ending the
                // value.
                char next = line[++i];
                switch (next) {
                case 'n': value.push_back('\n'); break;
                case 't': value.push_back('\t'); break;
                case 'u':
                    // Only the control characters the record escapes this way.
                    if (i + 4 < line.size()) {
                        value.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16)));
                        i += 4;
                    }
                    break;
                default: value.push_back(next); break;
                }
                continue;
            }
            value.push_back(c);
        }
        return value;
    }
    if (line[at] == '{' || line[at] == '[') {
        // One depth counts braces and brackets alike, and those inside strings are ignored. For
        // `{"a": [1, "}"]}` it goes 1, 2, skips the quoted brace, then 1 and 0, so the whole
        // object is returned.
        int depth = 0;
        bool inString = false;
        for (size_t i = at; i < line.size(); ++i) {
            char c = line[i];
            if (inString) {
                if (c == '\\') ++i;
                else if (c == '"') inString = false;
                continue;
            }
            if (c == '"') inString = true;
            else if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return line.substr(at, i - at + 1);
        }
        // The value never closed, so the rest of the line is returned.
        return line.substr(at);
    }
    // A bare value runs to the next comma or brace. With neither, end is npos and substr stops at
    // the end of the line.
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

int RecordEntry::number(const std::string &key) const {
    std::string text = field(key);
    // An absent key and text that is not a number both give 0; has() tells an absent key from a
    // real 0.
    return text.empty() ? 0 : atoi(text.c_str());
}

// ---- TestServer ----

TestServer::~TestServer() { stop(); }

bool TestServer::start(const std::string &scenarioJson, const std::vector<std::string> &hosts,
                       int port) {
    return launch(dir_.write("scenario.json", scenarioJson), hosts, port);
}

bool TestServer::startNamed(const std::string &scenarioName,
                            const std::vector<std::string> &hosts) {
    return launch(std::string(ZEMBRA_SOURCE_DIR) + "/testserver/scenarios/" + scenarioName, hosts, 0);
}

bool TestServer::launch(const std::string &scenarioPath, const std::vector<std::string> &hosts,
                        int port) {
    // One object owns at most one child. Overwriting pid_ while a server runs would leave that
    // server without anyone to stop or reap it.
    stop();
    record_ = dir_.file("record.jsonl");
    std::string script = std::string(ZEMBRA_SOURCE_DIR) + "/testserver/run_server.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--script", scenarioPath,
                                     "--record", record_};
    for (const std::string &host : hosts) {
        args.push_back("--host");
        args.push_back(host);
    }
    if (port != 0) {
        args.push_back("--port");
        args.push_back(std::to_string(port));
    }
    // The pointers refer into the strings of args, so they are collected only once args is
    // complete; a later push_back could move the strings. execv needs the closing null pointer.
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return false;
    }
    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        ADD_FAILURE() << "fork failed";
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (pid_ == 0) {
        // The server must not outlive a test process that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If it died between fork and
        // prctl, the child already has another parent and must leave by itself.
        if (getppid() != parent) _exit(127);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    // While the parent held this end open, a child that died early would cause no end of file, and
    // the loop below would wait for its timeout.
    close(out[1]);

    std::string line;
    for (;;) {
        struct pollfd entry = {out[0], POLLIN, 0};
        // The timeout applies to each wait for a byte, not to the whole line. A timeout or error
        // ends the loop, and the prefix check below then judges what has arrived.
        if (poll(&entry, 1, kStartTimeoutMs) <= 0) break;
        char c;
        if (read(out[0], &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
        ADD_FAILURE() << "test server did not start (scenario " << scenarioPath
                      << "); it said: " << line;
        // The child may still be running without having reported a port, so it is ended and reaped
        // here.
        stop();
        return false;
    }
    // Skips the five characters of the prefix: "PORT 5433" gives 5433.
    port_ = atoi(line.c_str() + 5);
    return true;
}

std::string TestServer::hostAndPort() const {
    return "host=127.0.0.1 port=" + std::to_string(port_);
}

void TestServer::stop() {
    // Covers a server never started, already stopped or not forked. It also keeps -1 away from
    // kill, which would signal every process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    // Polls every 10 ms, up to 1500 times, so a server that exits quickly costs little waiting.
    for (int waited = 0; waited < kStopGraceMs; waited += 10) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    // SIGKILL cannot be ignored, so this wait may block; it reaps the child so that no zombie
    // remains.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::vector<RecordEntry> TestServer::records(const std::vector<std::string> &events) const {
    std::vector<RecordEntry> entries;
    // The file is read from its start on each call. If it cannot be opened, the result is empty.
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
        // A last line without its newline is still being written by the running server.
        if (in.eof()) break;
        RecordEntry entry{line};
        if (!events.empty()) {
            std::string event = entry.field("event");
            bool wanted = false;
            for (const std::string &name : events) wanted = wanted || name == event;
            if (!wanted) continue;
        }
        entries.push_back(entry);
    }
    return entries;
}

std::vector<RecordEntry> TestServer::recordsOf(int conn, const std::vector<std::string> &events) const {
    std::vector<RecordEntry> entries;
    // An entry without "conn" counts as connection 0, so it does not match numbers from 1.
    for (RecordEntry &entry : records(events))
        if (entry.number("conn") == conn) entries.push_back(entry);
    return entries;
}

// ---- Environment ----

void useCleanClientEnvironment(const std::string &home) {
    for (const ConnOption *option = connectionOptions; option->optionName != nullptr; ++option) {
        unsetenv(option->primaryEnv);
        unsetenv(option->fallbackEnv);
    }
    for (const EnvParameter *row = environmentParameters; row->primaryEnv != nullptr; ++row) {
        unsetenv(row->primaryEnv);
        unsetenv(row->fallbackEnv);
    }
    unsetenv("PGSERVICE");
    setenv("ZEMSH_HOME", home.c_str(), 1);
    setenv("PGSYSCONFDIR", home.c_str(), 1);
}

// ---- Ports ----

int reserveUnusedPort() {
    // A port closed again at once could be taken by any test server starting in parallel
    // before the test uses it; the bound sockets are therefore kept open.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::vector<int> held;
        // Port 0 lets the kernel choose for the first address; the other two must then get the
        // same number.
        int port = 0;
        for (const char *host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, host, &address.sin_addr);
            socklen_t length = sizeof address;
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
                if (fd >= 0) close(fd);
                port = 0;
                break;
            }
            held.push_back(fd);
            // getsockname has replaced the requested port in address with the one actually bound.
            port = ntohs(address.sin_port);
        }
        if (port != 0) return port;  // the sockets in held stay open
        for (int fd : held) close(fd);
    }
    ADD_FAILURE() << "no TCP port is free on the loopback addresses";
    return 0;
}

// ---- Byte helpers ----

std::string toHex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would index before the digits. The byte 0xAF gives "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string int32Bytes(int32_t value) {
    // Shifting the unsigned form yields the two's complement bytes: 258 gives 00 00 01 02 and -2
    // gives ff ff ff fe.
    uint32_t v = static_cast<uint32_t>(value);
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
    return out;
}

}  // namespace zembra_test
