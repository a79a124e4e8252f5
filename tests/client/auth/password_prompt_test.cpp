// The password prompt on a real pseudo-terminal (prompt shown, typing not echoed, terminal
// settings restored, prompt_state while reading) and on standard input without a terminal
// (prompt on standard error, long lines cut, line ends removed).
#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "auth/expiry.h"
#include "client/auth/child_run.h"
#include "zembra_client.h"

namespace {

// Calls simple_prompt in the child and reports "[text]" plus whether echo is on afterwards.
std::string promptOnce(const char *prompt, int maxLength, bool echo) {
    // The returned text is heap memory owned by the caller, hence the free below once it has been
    // copied into the report.
    char *text = simple_prompt(prompt, maxLength, echo);
    std::string report = text != nullptr ? "[" + std::string(text) + "]" : "<null>";
    free(text);
    struct termios now;
    // Read after the prompt has returned, so it shows the restored setting and not the one used
    // while typing. Without a terminal on standard input the call fails and the report has no echo
    // part.
    if (tcgetattr(STDIN_FILENO, &now) == 0) report += (now.c_lflag & ECHO) ? " echo-on" : " echo-off";
    report += prompt_state ? " state=1" : " state=0";
    return report;
}

// With echo off the terminal does not show the typed newline, so the prompt has to write one
// itself. With echo on the terminal already shows it, and a second one would leave an empty line
// in the output. The terminal turns each "\n" written into "\r\n".
TEST(PasswordPromptTerminal, ReadsTheTerminalWithEchoAsAsked) {
    struct Case {
        const char *name;
        bool echo;
        const char *typed;
        std::string report;
        std::string shown;  // everything the terminal showed, line ends as the terminal sends them
    } cases[] = {
        {"echo off: typing is not shown, a newline follows", false, "hunter2\n", "[hunter2] echo-on state=0",
         "Secret: \r\n"},
        {"echo on: the terminal shows the typing", true, "visible\n", "[visible] echo-on state=0",
         "Secret: visible\r\n"},
        {"carriage return and newline both removed", false, "abc\r\n", "[abc] echo-on state=0", "Secret: \r\n"},
    };
    for (const Case &c : cases) {
        ChildOutcome outcome = runOnTerminal({{"Secret: ", c.typed}}, [&] { return promptOnce("Secret: ", 100, c.echo); });
        ASSERT_EQ(outcome.failure, "") << c.name << "; terminal showed: " << outcome.out;
        EXPECT_TRUE(outcome.exitedNormally) << c.name;
        // The report expects echo-on in the unechoed cases too: leaving echo off would make the
        // user's shell type blindly after the program ends.
        EXPECT_EQ(outcome.report, c.report) << c.name;
        EXPECT_EQ(outcome.out, c.shown) << c.name;
    }
}

TEST(PasswordPromptTerminal, PromptStateIsSetOnlyWhileReading) {
    // A second thread watches prompt_state and tells the user (on the terminal) when it
    // sees the flag up; only then is the answer typed.
    ChildOutcome outcome = runOnTerminal({{"Pw: ", "x\n", "<reading>"}}, [] {
        // Taken before the reader thread starts, so it records the idle value.
        bool before = prompt_state;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            free(simple_prompt("Pw: ", 100, false));
            done = true;
        });
        while (!prompt_state) usleep(1000);
        // This text is what releases the answer. Typing it earlier could let the read finish
        // before the loop above ever saw the flag raised, and the loop would then not end.
        fputs("<reading>", stderr);
        fflush(stderr);
        // Joining first makes sure that the prompt has returned before the flag is sampled again
        // for the report.
        reader.join();
        return std::string(before ? "1" : "0") + (prompt_state ? "1" : "0") + (done ? "done" : "");
    });
    ASSERT_EQ(outcome.failure, "") << outcome.out;
    // Flag down before, flag down after, reader finished.
    EXPECT_EQ(outcome.report, "00done");
}

TEST(PasswordPromptTerminal, NewPasswordAskedTwiceWithoutEcho) {
    ChildOutcome outcome = runOnTerminal({{"New password: ", "S3cret-word\n"}, {"Retype new password: ", "S3cret-word\n"}},
                                         [] {
                                             // Starts as null, so a result without a password is
                                             // reported as "<null>" and the free below remains
                                             // valid.
                                             char *password = nullptr;
                                             int result = pqPromptNewPassword(&password);
                                             std::string report = std::to_string(result) + ":" +
                                                                  (password != nullptr ? password : "<null>");
                                             free(password);
                                             return report;
                                         });
    ASSERT_EQ(outcome.failure, "") << outcome.out;
    EXPECT_EQ(outcome.report, "0:S3cret-word");
    // The exact comparison also proves that neither entry was echoed.
    EXPECT_EQ(outcome.out, "New password: \r\nRetype new password: \r\n");
}

// Successive simple_prompt calls on one standard input without a terminal; the report lists
// each result.
std::string promptSeveral(int calls, int maxLength) {
    // All calls share one standard input, so characters left over from a cut line would turn up in
    // the next result.
    std::string report;
    for (int i = 0; i < calls; ++i) {
        char *text = simple_prompt(i == 0 ? "first: " : "next: ", maxLength, false);
        report += text != nullptr ? "[" + std::string(text) + "]" : "<null>";
        free(text);
    }
    return report;
}

// Both sides of the limit are covered: 100 characters are kept whole, and of 101 the last is
// dropped along with its line end. "next" in the second result proves that the whole remainder was
// discarded. With a maximum of 3, "abcdef" gives "abc" and the following call starts at "xy". End
// of input yields an empty text, not null.
TEST(PasswordPromptWithoutTerminal, ReadsStandardInputAndPromptsOnStandardError) {
    const std::string hundred(100, 'a');
    struct Case {
        const char *name;
        std::string input;
        int calls;
        int maxLength;
        std::string report;
    } cases[] = {
        {"one line", "pw1\n", 1, 100, "[pw1]"},
        {"exactly 100 characters kept whole", hundred + "\nnext\n", 2, 100, "[" + hundred + "][next]"},
        {"line of 101 cut to 100, rest of the line dropped", hundred + "b\nnext\n", 2, 100, "[" + hundred + "][next]"},
        {"very long line: the rest is dropped in pieces", hundred + std::string(1000, 'c') + "\nnext\n", 2, 100,
         "[" + hundred + "][next]"},
        {"carriage return and newline removed", "abc\r\n", 1, 100, "[abc]"},
        {"every trailing line end removed", "abc\r\r\n", 1, 100, "[abc]"},
        {"a carriage return inside the line stays", "a\rb\n", 1, 100, "[a\rb]"},
        {"end of input without newline", "last", 1, 100, "[last]"},
        {"nothing to read gives an empty text", "", 2, 100, "[][]"},
        {"empty line", "\nnext\n", 2, 100, "[][next]"},
        {"small maximum", "abcdef\nxy\n", 2, 3, "[abc][xy]"},
    };
    for (const Case &c : cases) {
        ChildOutcome outcome = runWithoutTerminal(c.input, [&] { return promptSeveral(c.calls, c.maxLength); });
        ASSERT_EQ(outcome.failure, "") << c.name;
        EXPECT_EQ(outcome.report, c.report) << c.name;
        // The prompts and the newline after each unechoed answer go to standard error.
        std::string prompts = "first: \n";
        // The first call uses another prompt text, so the loop starts at 1.
        for (int i = 1; i < c.calls; ++i) prompts += "next: \n";
        EXPECT_EQ(outcome.err, prompts) << c.name;
        EXPECT_EQ(outcome.out, "") << c.name;
    }
}

// A refusal returns -1 and leaves the password null. An empty first entry ends the dialogue at
// once, so the "x" on the next line is never asked for. A missing second entry reads as an empty
// text and is reported as a mismatch. The comparison respects case, unlike the user name check of
// the password policy.
TEST(PasswordPromptWithoutTerminal, NewPasswordRefusals) {
    struct Case {
        const char *name;
        std::string input;
        std::string report;
        std::string err;
    } cases[] = {
        {"equal entries", "Same-pw1\nSame-pw1\n", "0:Same-pw1", "New password: \nRetype new password: \n"},
        {"empty first entry: no second prompt", "\nx\n", "-1:<null>",
         "New password: \nError: New password cannot be empty.\n\n"},
        {"no input at all", "", "-1:<null>", "New password: \nError: New password cannot be empty.\n\n"},
        {"entries differ", "one-pw\ntwo-pw\n", "-1:<null>",
         "New password: \nRetype new password: \nError: Passwords do not match.\n\n"},
        {"entries differ only in case", "Case-pw\ncase-pw\n", "-1:<null>",
         "New password: \nRetype new password: \nError: Passwords do not match.\n\n"},
        {"second entry missing", "only-once\n", "-1:<null>",
         "New password: \nRetype new password: \nError: Passwords do not match.\n\n"},
    };
    for (const Case &c : cases) {
        ChildOutcome outcome = runWithoutTerminal(c.input, [] {
            char *password = nullptr;
            int result = pqPromptNewPassword(&password);
            std::string report = std::to_string(result) + ":" + (password != nullptr ? password : "<null>");
            free(password);
            return report;
        });
        ASSERT_EQ(outcome.failure, "") << c.name;
        EXPECT_EQ(outcome.report, c.report) << c.name;
        // Fixes the number of prompts as well as the error line, since a superfluous second prompt
        // would appear here.
        EXPECT_EQ(outcome.err, c.err) << c.name;
        EXPECT_EQ(outcome.out, "") << c.name;
    }
}

}  // namespace
