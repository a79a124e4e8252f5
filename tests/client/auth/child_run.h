// Runs a piece of client code in a forked child process, either with no controlling terminal
// (standard input fed from a text, standard output and error captured) or on a fresh
// pseudo-terminal that the test drives like a user at the keyboard. The child hands its
// result back as a text through a pipe. Used for the password prompt, which reads the
// terminal, and for process-wide Kerberos state that a test must see fresh.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ChildOutcome {
    std::string report;    // what the child's function returned
    std::string out;       // standard output (with a terminal: everything the terminal showed)
    std::string err;       // standard error (empty with a terminal)
    bool exitedNormally = false;
    std::string failure;   // set when the harness itself failed (a hang, a lost child)
};

namespace child_run {

// Generous limit on any single wait, so that a broken prompt fails the test instead of
// hanging it. Never reached by a working exchange.
constexpr int kWaitLimitMs = 30000;

inline void writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Reads fd until end of file (or EIO, how a pseudo-terminal master reports a closed slave).
inline bool readToEnd(int fd, std::string *into) {
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, kWaitLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        into->append(chunk, size_t(n));
    }
}

[[noreturn]] inline void finishChild(int reportFd, const std::function<std::string()> &body) {
    std::string report = body();
    fflush(stdout);
    fflush(stderr);
    writeAll(reportFd, report);
    close(reportFd);
    _exit(0);
}

inline void reap(pid_t pid, ChildOutcome *outcome) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome->exitedNormally = WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace child_run

// The child runs body() in a new session (so it has no controlling terminal), with `input`
// as its standard input.
inline ChildOutcome runWithoutTerminal(const std::string &input, const std::function<std::string()> &body) {
    ChildOutcome outcome;
    int in[2], out[2], err[2], report[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0 || pipe(report) != 0) {
        outcome.failure = "pipe failed";
        return outcome;
    }
    // The whole input goes into the pipe before the fork: a child that never reads its input
    // may exit at once, and a write into the pipe after that would raise SIGPIPE here. The
    // inputs of these tests are small enough for the pipe to hold them.
    if (input.size() > size_t(fcntl(in[1], F_GETPIPE_SZ))) {
        outcome.failure = "input larger than the pipe";
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1]}) close(fd);
        return outcome;
    }
    child_run::writeAll(in[1], input);
    close(in[1]);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (int fd : {in[0], out[0], out[1], err[0], err[1], report[0]}) close(fd);
        child_run::finishChild(report[1], body);
    }
    for (int fd : {in[0], out[1], err[1], report[1]}) close(fd);
    bool complete = child_run::readToEnd(report[0], &outcome.report) && child_run::readToEnd(out[0], &outcome.out) &&
                    child_run::readToEnd(err[0], &outcome.err);
    if (!complete) {
        outcome.failure = "child did not finish";
        kill(pid, SIGKILL);
    }
    for (int fd : {out[0], err[0], report[0]}) close(fd);
    child_run::reap(pid, &outcome);
    return outcome;
}

// One step of a terminal dialogue: wait until the terminal has shown `expect` (and
// `alsoExpect`, in either order) since the previous step, then type `type`.
struct TerminalStep {
    std::string expect;
    std::string type;
    std::string alsoExpect = "";
};

// The child runs body() on a fresh pseudo-terminal that is its controlling terminal and its
// standard input, output and error; the parent plays the user by the dialogue.
inline ChildOutcome runOnTerminal(const std::vector<TerminalStep> &dialogue,
                                  const std::function<std::string()> &body) {
    ChildOutcome outcome;
    int report[2];
    if (pipe(report) != 0) {
        outcome.failure = "pipe failed";
        return outcome;
    }
    fflush(stdout);
    fflush(stderr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        outcome.failure = "forkpty failed";
        return outcome;
    }
    if (pid == 0) {
        close(report[0]);
        child_run::finishChild(report[1], body);
    }
    close(report[1]);

    size_t seen = 0;
    for (const TerminalStep &step : dialogue) {
        auto shown = [&](const std::string &text) {
            return text.empty() || outcome.out.find(text, seen) != std::string::npos;
        };
        while (!shown(step.expect) || !shown(step.alsoExpect)) {
            pollfd p{master, POLLIN, 0};
            int ready = poll(&p, 1, child_run::kWaitLimitMs);
            if (ready < 0 && errno == EINTR) continue;
            char chunk[4096];
            ssize_t n = ready > 0 ? read(master, chunk, sizeof chunk) : -1;
            if (n <= 0) {
                outcome.failure = "terminal never showed \"" + step.expect + "\"";
                break;
            }
            outcome.out.append(chunk, size_t(n));
        }
        if (!outcome.failure.empty()) break;
        seen = std::max(outcome.out.find(step.expect, seen) + step.expect.size(),
                        step.alsoExpect.empty() ? 0 : outcome.out.find(step.alsoExpect, seen) + step.alsoExpect.size());
        child_run::writeAll(master, step.type);
    }
    bool complete = outcome.failure.empty() && child_run::readToEnd(report[0], &outcome.report);
    if (complete) child_run::readToEnd(master, &outcome.out);
    if (!complete) {
        if (outcome.failure.empty()) outcome.failure = "child did not finish";
        kill(pid, SIGKILL);
    }
    close(report[0]);
    close(master);
    child_run::reap(pid, &outcome);
    return outcome;
}
