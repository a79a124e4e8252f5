// The authentication exchange over a real socket pair: the exact password messages of every
// password method, local refusals that send nothing, and the lock hook around the
// Kerberos/GSSAPI steps.
#include "auth/auth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/conn.h"
#include "protocol/input_buffer.h"
#include "connect/connection.h"

namespace {

// Checks fe_sendauth and its helpers with the test acting as the server on the far end of a socket
// pair. The fixture gives one end to conn_ and keeps the other as peer_; a test sets salts,
// password or flags, calls answer with a request code, then compares the return value, the error
// text and the bytes that received() drains. Draining empties the socket, so bytes left unread by
// one case would show up in the next comparison. Some tests replace the trace stream, the lock
// hook or standard output, and put them back before they end.
constexpr int kBufferSize = 16384;

class AuthExchange : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn_.socketFd = fds[0];
        peer_ = fds[1];
        conn_.sendBuffer = static_cast<char *>(malloc(kBufferSize));
        conn_.sendCapacity = kBufferSize;
        conn_.input = pqNewInputBuffer(kBufferSize);
        textBufferInit(&conn_.errorText);
        textBufferInit(&conn_.scratchText);
        // Seeding the error text lets a test tell whether a call wrote to it, and whether it
        // replaced the old text or added to it.
        ASSERT_EQ(textBufferAppend(&conn_.errorText, "earlier text\n"), 0);
        conn_.userName.reset(strdup("alice"));
        conn_.password.reset(strdup("secret"));
    }
    void TearDown() override {
        if (conn_.socketFd >= 0) close(conn_.socketFd);
        // A test that closes the peer itself sets peer_ to -1, so the descriptor is not closed
        // twice.
        if (peer_ >= 0) close(peer_);
        free(conn_.sendBuffer);
        pqFreeInputBuffer(conn_.input);
        textBufferRelease(&conn_.errorText);
        textBufferRelease(&conn_.scratchText);
    }

    int answer(int code) {
        return fe_sendauth(code, &conn_, conn_.hostName.get(), conn_.password.get(), &conn_.errorText);
    }

    // Everything the client has written so far (the writes are complete when a call returns).
    std::string received() {
        std::string bytes;
        char chunk[4096];
        for (;;) {
            // Without blocking, an empty queue ends the loop, so a call that sent nothing yields
            // "" instead of hanging the test.
            ssize_t n = recv(peer_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) break;
            bytes.append(chunk, size_t(n));
        }
        return bytes;
    }

    std::string errorText() const { return conn_.errorText.text; }

    // The parameter type accepts only a literal of exactly four bytes plus its NUL, checked at
    // compile time. memcpy leaves the NUL out and copes with zero bytes inside the salt.
    void setAuthSalt(const char (&salt)[5]) { memcpy(conn_.authSalt, salt, 4); }

    PGconn conn_{};
    int peer_ = -1;
};

// A complete password message: type, length counting itself and the body, body, NUL.
std::string passwordMessage(char type, const std::string &response) {
    // For "secret" this is 4 + 6 + 1 = 11, giving 'p', 00 00 00 0b, the six letters and a NUL:
    // twelve bytes in all, as the type byte is not counted. An empty response has length 5.
    uint32_t length = uint32_t(4 + response.size() + 1);
    std::string message(1, type);
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(char(length >> shift));
    return message + response + std::string(1, '\0');
}

// The expected responses are fixed strings, not computed here, so a mistake in the client's
// hashing cannot hide by being repeated in the test. Each alternative code must give the same
// response as its plain code.
TEST_F(AuthExchange, PasswordResponsesAreExact) {
    struct Case {
        const char *name;
        int code;
        const char *password;
        const char *user;
        std::string response;
    } cases[] = {
        {"clear text", AUTH_CODE_CLEARTEXT, "secret", "alice", "secret"},
        {"empty password sent as one NUL", AUTH_CODE_CLEARTEXT, "", "alice", ""},
        {"crypt", AUTH_CODE_CRYPT, "test", "alice", "aaqPiZY5xR5l."},
        {"md5", AUTH_CODE_MD5, "secret", "alice", "md1e1190904d9308268dc4b82f8b3110753"},
        {"md5 alternative code", AUTH_CODE_MD5_ALT, "secret", "alice", "md1e1190904d9308268dc4b82f8b3110753"},
        {"md5 with empty user name hashes the password alone", AUTH_CODE_MD5, "secret", "",
         "md59c55cd3b5e91b3ba806214dd3c323cc1"},
        {"sha512", AUTH_CODE_SHA512, "secret", "alice",
         "sha512ba32f3104a4c3fa6dc931414f765cc20ad8e2a421bef1ec7291045f8ddc12d1ea053c1ea9a66e9"
         "df44c26db3b1dc62ef4d98b2e7275c444f274d36673240995c"},
        {"sha512 alternative code", AUTH_CODE_SHA512_ALT, "secret", "alice",
         "sha512ba32f3104a4c3fa6dc931414f765cc20ad8e2a421bef1ec7291045f8ddc12d1ea053c1ea9a66e9"
         "df44c26db3b1dc62ef4d98b2e7275c444f274d36673240995c"},
    };
    for (const Case &c : cases) {
        conn_.password.reset(c.password != nullptr ? strdup(c.password) : nullptr);
        conn_.userName.reset(c.user != nullptr ? strdup(c.user) : nullptr);
        // Both salts contain a zero byte, and this one also has 0xff. Code that handled them as C
        // strings would stop early and produce another digest.
        setAuthSalt("\x01\x00\xff\x7f");
        memcpy(conn_.cryptSaltChars, "aa", 2);
        memcpy(conn_.userSalt, "u\0s\1t", 5);
        conn_.userSaltLength = 5;
        EXPECT_EQ(answer(c.code), 0) << c.name << ": " << errorText();
        // Compares everything that was sent, so an extra or split-off message would fail as well.
        EXPECT_EQ(received(), passwordMessage('p', c.response)) << c.name;
    }
}

// The user name and password are those of the md5 case above, and the digest differs because the
// request salt goes into it.
TEST_F(AuthExchange, RequestSaltChangesResponseButNotStoredForm) {
    setAuthSalt("\x09\x08\x07\x06");
    ASSERT_EQ(answer(AUTH_CODE_MD5), 0);
    EXPECT_EQ(received(), passwordMessage('p', "mdbfad973f04d664d9e9d93a10fc25a816b"));
}

// Calls pqSendPassword directly with the text to send. Although it looks like the start of an md5
// response, it must go out unhashed, under type 'n' instead of 'p'.
TEST_F(AuthExchange, ExpiredPasswordTextIsSentUnchangedInAnNMessage) {
    ASSERT_EQ(pqSendPassword(&conn_, "md5abc", AUTH_CODE_PASSWORD_EXPIRED), 0);
    EXPECT_EQ(received(), passwordMessage('n', "md5abc"));
}

TEST_F(AuthExchange, RefusedLocallyWithNothingSent) {
    struct Case {
        const char *name;
        int code;
        bool passwordMissing;
        const char *text;
    } cases[] = {
        {"clear text without password", AUTH_CODE_CLEARTEXT, true, "fe_sendauth: no password supplied\n"},
        {"crypt without password", AUTH_CODE_CRYPT, true, "fe_sendauth: no password supplied\n"},
        {"md5 without password", AUTH_CODE_MD5, true, "fe_sendauth: no password supplied\n"},
        {"sha512 without password", AUTH_CODE_SHA512, true, "fe_sendauth: no password supplied\n"},
        {"md5 alternative without password", AUTH_CODE_MD5_ALT, true, "fe_sendauth: no password supplied\n"},
        {"sha512 alternative without password", AUTH_CODE_SHA512_ALT, true,
         "fe_sendauth: no password supplied\n"},
        {"code 1", 1, false, "Unknown authentication method requested by server\n"},
        {"code 12", 12, false, "Unknown authentication method requested by server\n"},
        {"code 65537", 0x10001, false, "Unknown authentication method requested by server\n"},
        {"negative code", -1, false, "Unknown authentication method requested by server\n"},
        {"SCM credentials", AUTH_CODE_SCM_CREDENTIALS, false, "SCM_CRED authentication method not supported\n"},
    };
    for (const Case &c : cases) {
        // Reset for every case, so that the expected text can only come from this call. The exact
        // comparison also shows that the refusal replaces the earlier text.
        textBufferFormat(&conn_.errorText, "earlier text\n");
        // conn_.password still holds "secret" from SetUp, so in the "without password" cases this
        // flag alone causes the refusal.
        conn_.passwordMissing = c.passwordMissing;
        EXPECT_EQ(answer(c.code), -1) << c.name;
        EXPECT_EQ(errorText(), c.text) << c.name;
        EXPECT_EQ(received(), "") << c.name;
    }
}

TEST_F(AuthExchange, OkSendsNothing) {
    EXPECT_EQ(answer(AUTH_CODE_OK), 0);
    EXPECT_EQ(received(), "");
}

TEST_F(AuthExchange, UnbuildableOrUnsendableResponseFails) {
    // A salt crypt(3) rejects: no response exists, so nothing may go out.
    memcpy(conn_.cryptSaltChars, "!!", 2);
    EXPECT_EQ(answer(AUTH_CODE_CRYPT), -1);
    EXPECT_EQ(errorText(), "fe_sendauth: error sending password authentication\n");
    EXPECT_EQ(received(), "");

    // A user salt length outside the salt storage is refused rather than read past it.
    conn_.userSaltLength = 65;
    EXPECT_EQ(answer(AUTH_CODE_SHA512), -1);
    // One copy of the message, though the previous step left the same text behind: a failure
    // overwrites the error text and does not pile up.
    EXPECT_EQ(errorText(), "fe_sendauth: error sending password authentication\n");
    EXPECT_EQ(received(), "");

    // The server has gone: the send fails (and no SIGPIPE ends the process).
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(answer(AUTH_CODE_CLEARTEXT), -1);
    EXPECT_EQ(errorText(), "fe_sendauth: error sending password authentication\n");
}

TEST_F(AuthExchange, PasswordNeverReachesTheTrace) {
    FILE *trace = tmpfile();
    ASSERT_NE(trace, nullptr);
    conn_.traceStream = trace;
    conn_.password.reset(strdup("Tr4cedS3cret"));
    memcpy(conn_.cryptSaltChars, "aa", 2);
    ASSERT_EQ(answer(AUTH_CODE_CLEARTEXT), 0);
    conn_.password.reset(strdup("test"));  // crypt response aaqPiZY5xR5l.
    ASSERT_EQ(answer(AUTH_CODE_CRYPT), 0);
    ASSERT_EQ(pqSendPassword(&conn_, "N3wS3cret", AUTH_CODE_PASSWORD_EXPIRED), 0);
    // Detached before the file is closed, so that conn_ does not keep a pointer to a closed
    // stream.
    conn_.traceStream = nullptr;
    std::string text;
    // Moves back to the start, which is also required when switching a stream from writing to
    // reading.
    rewind(trace);
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, trace)) > 0) text.append(chunk, n);
    fclose(trace);
    // An empty trace would pass all the searches below without proving anything.
    EXPECT_NE(text, "");
    // The short entries catch a password that was traced only in part. The crypt response is
    // listed too, since it must stay out of the trace just like the password.
    for (const char *secret : {"Tr4cedS3cret", "aaqPiZY5xR5l.", "N3wS3cret", "Tr4ced", "N3w"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in trace:\n" << text;
    received();
}

// The lock hook's calls, each with whether the connection's error text still held the text
// from before the step ("old") or the step's own failure ("new").
std::string lockCalls;
// The hook receives only the acquire flag, so it finds the connection through this pointer, which
// must be set before the hook can run.
const PGconn *lockedConn = nullptr;
// Appends one word per call. When a step fails inside the lock and writes its error there, the
// result is "lock:old unlock:new ".
void recordingLockHook(int acquire) {
    bool old = strcmp(lockedConn->errorText.text, "earlier text\n") == 0;
    lockCalls += std::string(acquire ? "lock:" : "unlock:") + (old ? "old " : "new ");
}

TEST_F(AuthExchange, LockHookHeldOnlyAroundKerberosAndGssSteps) {
    // No credentials anywhere: every Kerberos and GSSAPI step fails inside the lock, and the
    // GSSAPI steps write their failure into the error text before the lock is released.
    const char *savedCache = getenv("KRB5CCNAME");
    // Copied because the setenv below may invalidate the string getenv returned; afterwards
    // savedCache is only tested for null.
    std::string savedCacheValue = savedCache != nullptr ? savedCache : "";
    // A cache path that does not exist keeps credentials on the developer's machine from letting a
    // step succeed.
    setenv("KRB5CCNAME", "FILE:/nonexistent/zembra-no-cache", 1);
    PQlockHook saved = globalLockHook;
    globalLockHook = recordingLockHook;
    lockedConn = &conn_;
    // Kerberos 5 is expected to end with "unlock:old": its step leaves the error text untouched
    // while the lock is held, unlike the two GSSAPI steps. An empty string means the hook was not
    // called at all.
    struct Case {
        const char *name;
        int code;
        const char *calls;
    } cases[] = {
        {"kerberos 5", AUTH_CODE_KERBEROS5, "lock:old unlock:old "},
        {"gss start", AUTH_CODE_GSS, "lock:old unlock:new "},
        {"gss continue", AUTH_CODE_GSS_CONTINUE, "lock:old unlock:new "},
        {"clear text", AUTH_CODE_CLEARTEXT, ""},
        {"md5", AUTH_CODE_MD5, ""},
        {"sha-512", AUTH_CODE_SHA512, ""},
        {"expired password (payload missing)", AUTH_CODE_PASSWORD_EXPIRED, ""},
        {"scm credentials", AUTH_CODE_SCM_CREDENTIALS, ""},
        {"ok", AUTH_CODE_OK, ""},
        {"unknown", 1, ""},
    };
    for (const Case &c : cases) {
        lockCalls.clear();
        // The hook compares against exactly this text, so a message left by the previous case
        // would be reported as "new" at once.
        textBufferFormat(&conn_.errorText, "earlier text\n");
        // The result is ignored because some codes succeed and others fail; only the hook calls
        // count here.
        answer(c.code);
        EXPECT_EQ(lockCalls, c.calls) << c.name;
    }
    // The hook is global, so leaving it in place would affect later tests in the same process.
    globalLockHook = saved;
    if (savedCache != nullptr)
        setenv("KRB5CCNAME", savedCacheValue.c_str(), 1);
    else
        unsetenv("KRB5CCNAME");
    received();
}

// Runs fe_sendauth with standard output redirected into a pipe and returns what it wrote.
std::string captureStdout(PGconn *conn, int code, int *result) {
    // Text buffered earlier must go to the real output now, or it would be flushed into the pipe
    // and counted as the call's own.
    fflush(stdout);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "<pipe failed>";
    int savedStdout = dup(STDOUT_FILENO);
    // Nothing reads the pipe until the call has returned, so the output has to fit the pipe's
    // buffer, as these short notices do.
    dup2(pipeFds[1], STDOUT_FILENO);
    *result = fe_sendauth(code, conn, conn->hostName.get(), conn->password.get(), &conn->errorText);
    // Must come before the descriptor is restored; otherwise the buffered notice would go to the
    // real output and the pipe would stay empty.
    fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    // The dup2 above replaced the other write end. With this one closed too, the read loop reaches
    // end of file instead of waiting forever.
    close(pipeFds[1]);
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
    close(pipeFds[0]);
    return text;
}

TEST_F(AuthExchange, ExpiryNoticesGoToStandardOutput) {
    struct Case {
        const char *name;
        int code;
        const char *text;
    } cases[] = {
        {"password changed", AUTH_CODE_PASSWORD_CHANGED, "Password changed.\n\n"},
        {"grace period", AUTH_CODE_PASSWORD_GRACE,
         "The password will expire soon. Please change password with \"\\password\".\n\n"},
    };
    conn_.connectDeadline = 1;  // long passed: no pause
    for (const Case &c : cases) {
        // Without this reset the second case would be refused as a repeated notice.
        conn_.passwordNoticeShown = false;  // each case stands for a connect of its own
        int result = -1;
        EXPECT_EQ(captureStdout(&conn_, c.code, &result), c.text) << c.name;
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_EQ(received(), "") << c.name;

        // Any second notice of the same connect is refused without a word or a pause.
        for (const Case &again : cases) {
            EXPECT_EQ(captureStdout(&conn_, again.code, &result), "") << c.name << ", " << again.name;
            EXPECT_EQ(result, -1) << c.name << ", " << again.name;
            EXPECT_EQ(errorText(), "protocol violation: more than one password notice during "
                               "authentication\n")
                << c.name << ", " << again.name;
        }
    }
}

// The pause after a notice is one second, cut short by the connect's deadline.
TEST_F(AuthExchange, NoticePauseEndsAtTheConnectDeadline) {
    // The time is 1000000.25 seconds and is passed in, so the test neither reads a clock nor
    // sleeps. Deadline 1000001 is 0.75 seconds away and gives 750000000 nanoseconds; 1000002 is
    // 1.75 seconds away and is capped at one second. Deadline 1000000 passed a quarter of a second
    // ago and gives 0, not a negative pause, while a deadline of 0 means there is none.
    const timespec now = {1000000, 250000000};
    struct Case {
        const char *name;
        time_t deadline;
        int64_t pause;
    } cases[] = {
        {"no deadline", 0, 1000000000},
        {"deadline far ahead", 1000010, 1000000000},
        {"deadline in just over a second", 1000002, 1000000000},
        {"deadline within the second", 1000001, 750000000},
        {"deadline at this second", 1000000, 0},
        {"deadline passed", 999990, 0},
    };
    for (const Case &c : cases) {
        conn_.connectDeadline = c.deadline;
        EXPECT_EQ(pqPasswordNoticePause(&conn_, now), c.pause) << c.name;
    }
}

}  // namespace
