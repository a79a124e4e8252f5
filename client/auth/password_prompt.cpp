// The new-password prompt: reads one line from the controlling terminal (echo off), or from
// standard input with the prompt on standard error when the process has no terminal, and asks
// twice so that a typing error cannot lock the user out.
#include <openssl/crypto.h>
#include <termios.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/expiry.h"
#include "core/sys_helpers.h"

bool prompt_state = false;

namespace {

// Reads and drops the rest of an over-long input line.
void discardRestOfLine(FILE *in) {
    char piece[128];
    for (;;) {
        if (fgets(piece, sizeof piece, in) == nullptr) break;
        size_t n = strlen(piece);
        bool lineEnded = n > 0 && piece[n - 1] == '\n';
        OPENSSL_cleanse(piece, sizeof piece);
        if (lineEnded) break;
    }
}

}  // namespace

char *simple_prompt(const char *prompt, int maxLength, bool echo) {
    if (maxLength < 0) maxLength = 0;
    char *text = static_cast<char *>(malloc(size_t(maxLength) + 1));
    if (text == nullptr) return nullptr;
    text[0] = '\0';

    prompt_state = true;

    FILE *in = fopen("/dev/tty", "r");
    FILE *out = fopen("/dev/tty", "w");
    bool ownTerminal = in != nullptr && out != nullptr;
    // The terminal stream reads through a buffer of our own, wiped after use, so the typed
    // text does not stay behind in freed memory.
    char inputBuffer[BUFSIZ];
    if (ownTerminal) {
        setvbuf(in, inputBuffer, _IOLBF, sizeof inputBuffer);
    } else {
        if (in != nullptr) fclose(in);
        if (out != nullptr) fclose(out);
        in = stdin;
        out = stderr;
    }

    // Without echo: switch ECHO off on the input terminal and restore its settings after the
    // line. Standard input that is no terminal has nothing to switch.
    struct termios saved;
    bool echoChanged = false;
    if (!echo && tcgetattr(fileno(in), &saved) == 0) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        echoChanged = tcsetattr(fileno(in), TCSAFLUSH, &quiet) == 0;
    }

    if (prompt != nullptr) {
        fputs(prompt, out);
        fflush(out);
    }

    if (fgets(text, maxLength + 1, in) == nullptr) text[0] = '\0';

    size_t length = strlen(text);
    if (length > 0 && text[length - 1] != '\n') discardRestOfLine(in);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';

    if (!echo) {
        if (echoChanged) tcsetattr(fileno(in), TCSAFLUSH, &saved);
        fputc('\n', out);
        fflush(out);
    }

    if (ownTerminal) {
        fclose(in);
        fclose(out);
        OPENSSL_cleanse(inputBuffer, sizeof inputBuffer);
    }

    prompt_state = false;
    return text;
}

int pqPromptNewPassword(char **newPassword) {
    *newPassword = nullptr;
    char *first = simple_prompt("New password: ", pqNewPasswordMaxLength, false);
    if (first == nullptr || first[0] == '\0') {
        fputs("Error: New password cannot be empty.\n\n", stderr);
        fflush(stderr);
        pqFreeSecret(first);
        return -1;
    }

    char *second = simple_prompt("Retype new password: ", pqNewPasswordMaxLength, false);
    bool same = second != nullptr && strcmp(first, second) == 0;
    pqFreeSecret(second);
    if (!same) {
        fputs("Error: Passwords do not match.\n\n", stderr);
        fflush(stderr);
        pqFreeSecret(first);
        return -1;
    }

    *newPassword = first;
    return 0;
}
