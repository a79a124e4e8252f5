// Test fixture for the protocol test server (testserver/run_server.py): starts it as a child
// process with a scenario, reads the port it listens on, always stops it (also when a test
// fails, from the destructor) and reads back the record of what the client sent.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zembra_test {

// A private directory under /tmp, removed with its contents.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes contents to name inside the directory and returns the full path.
    std::string write(const std::string &name, const std::string &contents) const;

  private:
    std::string path_;
};

// One line of the record: a flat JSON object as the server writes it.
struct RecordEntry {
    std::string line;
    // The text of a string field, the raw text of a number or literal, or "" when absent.
    // Nested objects are returned as their JSON text.
    std::string field(const std::string &key) const;
    bool has(const std::string &key) const;
    int number(const std::string &key) const;
};

class TestServer {
  public:
    TestServer() = default;
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Starts the server with a scenario given as JSON text. hosts: addresses to listen on
    // (default 127.0.0.1); port: 0 for an ephemeral one. False (with a test failure added)
    // when it did not report a port.
    bool start(const std::string &scenarioJson, const std::vector<std::string> &hosts = {},
               int port = 0);
    // The same with a scenario file of testserver/scenarios.
    bool startNamed(const std::string &scenarioName, const std::vector<std::string> &hosts = {});

    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    // "host=127.0.0.1 port=<port>", the start of a connection string.
    std::string hostAndPort() const;

    // SIGTERM, then waits for the exit (SIGKILL after a grace period). Idempotent.
    void stop();

    // Every record entry so far; events: only those whose "event" is one of them.
    std::vector<RecordEntry> records(const std::vector<std::string> &events = {}) const;
    // Record entries for one connection number (from 1).
    std::vector<RecordEntry> recordsOf(int conn, const std::vector<std::string> &events = {}) const;

    const ScratchDir &dir() const { return dir_; }

  private:
    bool launch(const std::string &scenarioPath, const std::vector<std::string> &hosts, int port);

    ScratchDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string record_;
};

// Unsets every environment variable the client's options and start-up parameters read and
// points ZEMSH_HOME and PGSYSCONFDIR at home, so that no test sees the real password,
// service or certificate files. For the whole test process.
void useCleanClientEnvironment(const std::string &home);

// A TCP port on which nothing listens on 127.0.0.1, 127.0.0.2 or 127.0.0.3, and which stays
// reserved until the process ends: sockets bound to it there (with SO_REUSEADDR, never
// listening) refuse every connect and keep any other socket from taking the port, while a
// test server, which binds with SO_REUSEADDR, may still listen on it.
int reserveUnusedPort();

// Hex text of bytes, lower case, as the record writes it.
std::string toHex(const std::string &bytes);
// Four bytes, big-endian.
std::string int32Bytes(int32_t value);

}  // namespace zembra_test
