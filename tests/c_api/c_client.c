/*
 * A plain C11 program that uses the client library the way an outside user does: only the
 * public header and libzembra_client.so. It runs against the protocol test server
 * (scenario c_client_scenario.json; run_c_client.sh starts it and passes the port) and
 * checks every outcome exactly. Exit status 0 when every check held, 1 otherwise.
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zembra_client.h"

/* Number of failed checks so far; main turns a nonzero count into exit status 1. It has no lock:
   promptThread, the one extra thread, does not touch it. The child forked by checkPromptState
   counts in its own copy, so its failures reach the parent only through its exit status. */
static int failures;

/* Prints the caller's line, the name of the check and the formatted detail, then counts the
   failure. It does not stop the program, so one run can report many mismatches; a caller that
   cannot go on has to return by itself, as checkConnectionDefaults does. */
static void fail(int line, const char *what, const char *format, ...)
{
    va_list args;
    fprintf(stderr, "c_client.c:%d: %s: ", line, what);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    failures++;
}

/* Compares as long long, so int, bool, enum, size_t and unsigned values can share this one helper
   through the cast in CHECK_INT. */
static void checkInt(int line, const char *what, long long got, long long want)
{
    if (got != want)
        fail(line, what, "got %lld, want %lld", got, want);
}

/* want NULL means the call must return NULL. */
static void checkStr(int line, const char *what, const char *got, const char *want)
{
    /* Two NULLs agree. After this line the test below looks for a single NULL before it calls
       strcmp, which must not be given one. */
    if (got == NULL && want == NULL)
        return;
    /* Quotes are printed only round real strings, so a NULL pointer reads as NULL and the text
       NULL reads as "NULL" in the report. */
    if (got == NULL || want == NULL || strcmp(got, want) != 0)
        fail(line, what, "got %s%s%s, want %s%s%s", got ? "\"" : "", got ? got : "NULL",
             got ? "\"" : "", want ? "\"" : "", want ? want : "NULL", want ? "\"" : "");
}

/* These are macros so that __LINE__ names the line of the check and not a line in the helper. Each
   argument is evaluated once, so calls with side effects, such as PQsendCopyData, can stand
   directly in a check. */
#define CHECK_INT(what, got, want) checkInt(__LINE__, (what), (long long)(got), (long long)(want))
#define CHECK_STR(what, got, want) checkStr(__LINE__, (what), (got), (want))

/* Every notice, server or local, lands here instead of on standard error. */
static struct {
    /* Notices received since the last clearNotices. */
    int count;
    /* The texts of all notices since the last clear, one after the other, so a single comparison
       checks their number and order. The two fields below keep the latest notice only. */
    char text[4096];
    char severity[64];
    char message[1024];
} notices;

/* Installed on the connection by main. It copies what the checks need into the fixed buffers above
   and leaves the result alone, neither keeping nor freeing it. */
static void recordNotice(void *arg, const PGqueryResult *res)
{
    const char *severity = PQgetReportField(res, 'S');
    const char *message = PQgetReportField(res, 'M');
    (void)arg;
    notices.count++;
    /* The bound of strncat leaves out the NUL it adds itself, hence the extra 1. With 4000
       characters stored, 4096 - 4000 - 1 = 95 more fit and the rest is cut. */
    strncat(notices.text, PQgetResultErrorText(res),
            sizeof notices.text - strlen(notices.text) - 1);
    /* A field the notice lacks comes back as NULL, which must not be passed to %s, so it is stored
       as "(none)". */
    snprintf(notices.severity, sizeof notices.severity, "%s", severity ? severity : "(none)");
    snprintf(notices.message, sizeof notices.message, "%s", message ? message : "(none)");
}

/* Call this before a step that compares notices, because the text and count carry over from
   earlier commands. Zero bytes also make each buffer a valid empty string, which strncat needs as
   its start. */
static void clearNotices(void)
{
    memset(&notices, 0, sizeof notices);
}

/* Reads and frees results until the command is finished; returns how many there were. */
static int drainResults(PGconn *conn)
{
    int n = 0;
    PGqueryResult *res;
    /* NULL marks the end of the command, and a new command should start only after it. Results
       belong to the caller, so each is freed here. */
    while ((res = PQnextResult(conn)) != NULL) {
        PQfreeResult(res);
        n++;
    }
    return n;
}

/* The option table of an empty connection string, with a clean environment. */
static void checkConnectionDefaults(void)
{
    /* What one row of the library's table should hold. NULL and "" are different expectations
       here: no value at all against an empty value. */
    struct Row {
        const char *name, *primaryEnv, *fallbackEnv, *builtinDefault, *value, *label, *flag;
        int width;
    };
    /* The user default depends on who runs the test, so it is worked out here from the effective
       user ID. Without a password entry the library is expected to give NULL. */
    const struct passwd *pw = getpwuid(geteuid());
    const char *user = pw ? pw->pw_name : NULL;
    /* The order of these rows is part of the check: row i is compared with entry i of the
       library's table. */
    const struct Row rows[] = {
        {"authtype", "ZEMSH_AUTHTYPE", "PGAUTHTYPE", "", "", "Database-Authtype", "D", 20},
        {"service", "ZEMSH_SERVICE", "PGSERVICE", NULL, NULL, "Database-Service", "", 20},
        {"user", "ZEMSH_USER", "PGUSER", NULL, user, "Database-User", "", 20},
        {"password", "ZEMSH_PASSWORD", "PGPASSWORD", NULL, NULL, "Database-Password", "*", 20},
        {"connect_timeout", "ZEMSH_CONNECT_TIMEOUT", "PGCONNECT_TIMEOUT", NULL, NULL,
         "Connect-timeout", "", 10},
        {"dbname", "ZEMSH_DATABASE", "PGDATABASE", NULL, NULL, "Database-Name", "", 20},
        {"host", "ZEMSH_HOST", "PGHOST", NULL, NULL, "Database-Host", "", 40},
        {"hostaddr", "ZEMSH_HOSTADDR", "PGHOSTADDR", NULL, NULL, "Database-Host-IP-Address", "",
         45},
        {"port", "ZEMSH_PORT", "PGPORT", "5433", "5433", "Database-Port", "", 6},
        {"preferred_address_family", "ZEMSH_AFPREF", "PGAFPREF", NULL, NULL,
         "Preferred-Address-Family", "", 6},
        {"tty", "ZEMSH_TTY", "PGTTY", "", "", "Backend-Debug-TTY", "D", 40},
        {"options", "ZEMSH_OPTIONS", "PGOPTIONS", "", "", "Backend-Debug-Options", "D", 40},
        {"requiressl", "ZEMSH_REQUIRESSL", "PGREQUIRESSL", "0", "0", "Require-SSL", "D", 1},
        {"sslmode", "ZEMSH_SSLMODE", "PGSSLMODE", "prefer", "prefer", "SSL-Mode", "", 8},
        {"krbsrvname", "ZEMSH_KRBSRVNAME", "PGKRBSRVNAME", "zembra", "zembra",
         "Kerberos-service-name", "", 20},
        {"krbhostname", "ZEMSH_KRBHOSTNAME", "PGKRBHOSTNAME", "", "", "Kerberos-host-name", "",
         40},
    };
    const size_t count = sizeof rows / sizeof rows[0];
    ConnOption *options = PQconnectionDefaults();
    size_t i;
    char what[128];

    if (options == NULL) {
        fail(__LINE__, "PQconnectionDefaults", "returned NULL");
        return;
    }
    /* Stops at the shorter of the two tables, so neither is read past its end. Afterwards i is the
       number of rows compared: a library table of 15 entries leaves i at 15, and the count check
       below reports it against the 16 rows here. */
    for (i = 0; i < count && options[i].optionName != NULL; i++) {
        const ConnOption *o = &options[i];
        const struct Row *r = &rows[i];
/* Uses the field name twice, as text in the label and as the member to read, so the two cannot
   drift apart. It expands to two statements and must not be the whole body of an if without
   braces. */
#define ROW_STR(field, want)                                                                   \
    snprintf(what, sizeof what, "defaults row %zu (%s) " #field, i, r->name);                  \
    CHECK_STR(what, o->field, want)
        ROW_STR(optionName, r->name);
        ROW_STR(primaryEnv, r->primaryEnv);
        ROW_STR(fallbackEnv, r->fallbackEnv);
        ROW_STR(builtinDefault, r->builtinDefault);
        ROW_STR(value, r->value);
        ROW_STR(displayLabel, r->label);
        ROW_STR(displayFlag, r->flag);
#undef ROW_STR
        snprintf(what, sizeof what, "defaults row %zu (%s) displayWidth", i, r->name);
        CHECK_INT(what, o->displayWidth, r->width);
    }
    CHECK_INT("defaults row count", i, count);
    /* An entry with a NULL name ends the library's table. If the library has more options than the
       rows above, the first extra name shows up here. */
    CHECK_STR("defaults end row", options[i].optionName, NULL);
    /* The table belongs to the caller and is released as a whole. The call with NULL after it must
       simply return. */
    PQfreeOptions(options);
    PQfreeOptions(NULL);
}

/* Calls on no connection and no result answer with their fixed values. */
static void checkNullObjects(void)
{
    /* The address is only compared, never read through; it shows whether PQcopyDone wrote to the
       out pointer. */
    PGqueryResult *untouched = (PGqueryResult *)&failures; /* any non-NULL marker */
    char buffer[10];

    /* The fixed answers differ from call to call, so each is pinned separately: PQsocketOf gives
       -1, as 0 is a valid descriptor, while PQserverPid gives 0. */
    CHECK_STR("PQerrorText(NULL)", PQerrorText(NULL), "connection pointer is NULL\n");
    CHECK_INT("PQconnectionState(NULL)", PQconnectionState(NULL), CONN_FAILED);
    CHECK_INT("PQtransactionState(NULL)", PQtransactionState(NULL), 4);
    CHECK_INT("PQsocketOf(NULL)", PQsocketOf(NULL), -1);
    CHECK_INT("PQserverPid(NULL)", PQserverPid(NULL), 0);
    CHECK_INT("PQprotocolMajor(NULL)", PQprotocolMajor(NULL), 0);
    CHECK_INT("PQserverVersionNumber(NULL)", PQserverVersionNumber(NULL), 0);
    CHECK_INT("PQisAuthenticationFailure(NULL)", PQisAuthenticationFailure(NULL), 0);
    CHECK_STR("PQdatabaseName(NULL)", PQdatabaseName(NULL), NULL);
    CHECK_STR("PQuserName(NULL)", PQuserName(NULL), NULL);
    CHECK_STR("PQhostOf(NULL)", PQhostOf(NULL), NULL);
    CHECK_STR("PQportOf(NULL)", PQportOf(NULL), NULL);
    CHECK_STR("PQserverParameter(NULL)", PQserverParameter(NULL, "server_version"), NULL);
    CHECK_INT("PQsetErrorDetail(NULL)", PQsetErrorDetail(NULL, 2), 1);
    CHECK_INT("PQsetNonBlockingMode(NULL)", PQsetNonBlockingMode(NULL, 1), -1);
    CHECK_INT("PQqueryBusy(NULL)", PQqueryBusy(NULL), 0);
    CHECK_INT("PQreadInput(NULL)", PQreadInput(NULL), 0);
    CHECK_INT("PQsendSimpleQuery(NULL)", PQsendSimpleQuery(NULL, "select 1"), 0);
    CHECK_INT("PQexec(NULL) is NULL", PQexec(NULL, "select 1") == NULL, 1);
    CHECK_INT("PQnextResult(NULL) is NULL", PQnextResult(NULL) == NULL, 1);
    CHECK_INT("PQnextNotification(NULL) is NULL", PQnextNotification(NULL) == NULL, 1);
    /* Failure is -1 from the COPY calls but 0 from PQsendSimpleQuery above; both kinds return 1 on
       success in the checks further down. Callers cannot test them the same way. */
    CHECK_INT("PQsendCopyData(NULL)", PQsendCopyData(NULL, "x", 1), -1);
    CHECK_INT("PQfinishCopy(NULL)", PQfinishCopy(NULL, NULL), -1);
    /* checkCopyIn expects the same 0 from a COPY that succeeded, so the return value alone does
       not tell the cases apart. The next check therefore looks at the out pointer too. */
    CHECK_INT("PQcopyDone(NULL)", PQcopyDone(NULL, &untouched), 0);
    CHECK_INT("PQcopyDone(NULL) leaves the out pointer",
              untouched == (PGqueryResult *)&failures, 1);
    CHECK_INT("PQcreateCancelHandle(NULL) is NULL", PQcreateCancelHandle(NULL) == NULL, 1);
    CHECK_INT("PQrequestCancel(NULL)", PQrequestCancel(NULL), 0);
    CHECK_INT("PQreplaceNoticeReceiver(NULL) is NULL",
              PQreplaceNoticeReceiver(NULL, recordNotice, NULL) == NULL, 1);

    /* The cancel text is cut to the buffer, NUL included. */
    memset(buffer, 'x', sizeof buffer);
    /* The buffer has 10 bytes, so 9 characters of the message, "PQcancel(", and the NUL fit. The
       fill with 'x' above makes a missing NUL visible in the text check. */
    CHECK_INT("PQcancel(NULL handle)", PQcancel(NULL, buffer, sizeof buffer), 0);
    CHECK_STR("PQcancel(NULL handle) text", buffer, "PQcancel(");
    PQfreeCancelHandle(NULL);

    /* A missing result counts as a fatal error. The status checks below rely on this: if PQexec
       returned NULL, they would report a wrong status instead of crashing. */
    CHECK_INT("PQgetResultStatus(NULL)", PQgetResultStatus(NULL), PGRES_FATAL_ERROR);
    CHECK_STR("PQgetResultErrorText(NULL)", PQgetResultErrorText(NULL), "");
    CHECK_STR("PQgetReportField(NULL)", PQgetReportField(NULL, 'M'), NULL);
    CHECK_INT("PQrowCount(NULL)", PQrowCount(NULL), 0);
    CHECK_INT("PQcolumnCount(NULL)", PQcolumnCount(NULL), 0);
    CHECK_STR("PQcolumnName(NULL)", PQcolumnName(NULL, 0), NULL);
    CHECK_INT("PQcolumnNullable(NULL)", PQcolumnNullable(NULL, 0), 1);
    CHECK_INT("PQfindColumn(NULL)", PQfindColumn(NULL, "id"), -1);
    CHECK_STR("PQvalue(NULL)", PQvalue(NULL, 0, 0), NULL);
    CHECK_INT("PQvalueIsNull(NULL)", PQvalueIsNull(NULL, 0, 0), 1);
    CHECK_INT("PQvalueLength(NULL)", PQvalueLength(NULL, 0, 0), 0);
    /* No result gives a NULL tag, while the row and id texts below are empty strings.
       checkServerError expects "" as the tag of a result that holds an error. */
    CHECK_STR("PQcommandTag(NULL)", PQcommandTag(NULL), NULL);
    CHECK_STR("PQaffectedRows(NULL)", PQaffectedRows(NULL), "");
    CHECK_STR("PQinsertedIdText(NULL)", PQinsertedIdText(NULL), "");
    CHECK_INT("PQinsertedId(NULL)", PQinsertedId(NULL), 0);
    CHECK_INT("PQparamAttr(NULL)", PQparamAttr(NULL, 0), -1);
    PQfreeResult(NULL);
    PQdisconnect(NULL);
}

/* Uses each status code as the index of its name, so the table must keep the order of the enum,
   which has to run from 0 to 12. Codes outside that range must give the fixed invalid text. */
static void checkStatusNames(void)
{
    static const char *const names[] = {
        "PGRES_EMPTY_QUERY",   "PGRES_COMMAND_OK",    "PGRES_TUPLES_OK",
        "PGRES_COPY_OUT",      "PGRES_COPY_IN",       "PGRES_COPY_MESSAGE",
        "PGRES_PARTIAL_RESULT", "PGRES_FINAL_RESULT", "PGRES_BAD_RESPONSE",
        "PGRES_NONFATAL_ERROR", "PGRES_FATAL_ERROR",  "PGRES_PIPELINE_SYNC",
        "PGRES_PIPELINE_ABORTED",
    };
    unsigned int status;
    char what[64];
    for (status = PGRES_EMPTY_QUERY; status <= PGRES_PIPELINE_ABORTED; status++) {
        snprintf(what, sizeof what, "PQstatusName(%u)", status);
        CHECK_STR(what, PQstatusName(status), names[status]);
    }
    CHECK_STR("PQstatusName(13)", PQstatusName(13), "invalid ExecStatusType code");
    /* Turned into a signed int, UINT_MAX becomes -1 and would pass a test of the upper bound
       alone, so this catches a signed comparison in the lookup. */
    CHECK_STR("PQstatusName(UINT_MAX)", PQstatusName(UINT_MAX), "invalid ExecStatusType code");
}

static void checkEscapeText(void)
{
    /* The length is an upper limit on the bytes read from the source. In "a'b'c" with length 2
       only a' is read, and the doubled quote gives a''. In "ab" with length 10 the NUL must end
       the reading. */
    struct Case {
        const char *name, *from;
        size_t length;
        const char *want;
    } cases[] = {
        {"quote and backslash", "it's\\", 5, "it''s\\\\"},
        {"stops at the NUL", "ab", 10, "ab"},
        {"stops at the length", "a'b'c", 2, "a''"},
        {"empty", "", 0, ""},
        {"only quotes", "''", 2, "''''"},
    };
    size_t i;
    char to[64], what[96];
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        /* Old bytes are overwritten with 'x' so that output without a closing NUL cannot pass by
           luck. Escaping at most doubles the input, so 5 bytes need up to 11 with the NUL, well
           inside 64. */
        memset(to, 'x', sizeof to);
        snprintf(what, sizeof what, "PQescapeText %s: count", cases[i].name);
        CHECK_INT(what, PQescapeText(to, cases[i].from, cases[i].length), strlen(cases[i].want));
        snprintf(what, sizeof what, "PQescapeText %s: text", cases[i].name);
        CHECK_STR(what, to, cases[i].want);
    }
}

/* The exported data flag and the bool-returning policy check, as C sees them. */
static void checkPasswordPolicy(void)
{
    /* The expected messages also fix the order of the rules. "ALICE" has no digit, yet the user
       name rule must answer, and without regard to case; "abcdefghi" has no digit either, yet its
       length is reported. */
    struct Case {
        const char *name, *password;
        bool ok;
        const char *message, *hint;
    } cases[] = {
        {"same as the user", "ALICE", false, "The password may not be the same as the user name",
         ""},
        {"too long", "abcdefghi", false, "The password is too long",
         "Maximum password length is 8 characters"},
        {"too short", "ab1", false, "The password is too short",
         "Minimum password length is 4 characters"},
        {"no digit", "abcdef", false,
         "The password must have at least 1 numeric characters (0-9)", ""},
        {"invalid byte", "abc\001d1", false, "The password has the invalid character 0x01",
         "Only printable ascii characters [0x20,0x7e] are accepted"},
        {"accepted", "abcde1", true, "", ""},
    };
    /* Filled by position. With these numbers nine characters are too long, three are too short,
       and six letters without a digit fail the numeric rule. */
    const struct PasswordPolicy policy = {8, 4, 0, 0, 0, 1, 0};
    size_t i;
    /* checkPasswordComplexity is given no buffer sizes, so these arrays must have room for its
       longest message and hint. */
    char message[128], hint[128], what[96];

    CHECK_INT("prompt_state", prompt_state, false);
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        /* Emptied for each case, so text left by the case before cannot satisfy a check. The
           accepted password expects both to be empty after the call. */
        message[0] = hint[0] = '\0';
        snprintf(what, sizeof what, "checkPasswordComplexity %s: result", cases[i].name);
        CHECK_INT(what, checkPasswordComplexity("alice", cases[i].password, &policy, message, hint),
                  cases[i].ok);
        snprintf(what, sizeof what, "checkPasswordComplexity %s: message", cases[i].name);
        CHECK_STR(what, message, cases[i].message);
        snprintf(what, sizeof what, "checkPasswordComplexity %s: hint", cases[i].name);
        CHECK_STR(what, hint, cases[i].hint);
    }
}

/* Runs the blocking prompt on a second thread, so that promptChild can look at prompt_state while
   the prompt waits. The answer goes out through the argument, may be read only after pthread_join,
   and is freed by promptChild. */
static void *promptThread(void *answer)
{
    *(char **)answer = simple_prompt("Password: ", 20, true);
    return NULL;
}

/* In a child without a controlling terminal, so that simple_prompt reads standard input (a
   pipe) and writes the prompt to standard error (another pipe): once the prompt text has
   arrived, prompt_state as this program sees it must be 1, and 0 again after the line. */
static int promptChild(void)
{
    /* The copy of descriptor 2 keeps the real standard error reachable while the prompt writes
       into a pipe. */
    int in[2], err[2], saved = dup(2), tty;
    char seen[16] = "";
    size_t got = 0;
    ssize_t n;
    bool during, after;
    char *answer = NULL;
    pthread_t thread;

    /* setsid fails for a process group leader, which a freshly forked child is not; this is one
       reason the test runs in a child. Status 3 marks a failed set-up, apart from 1 for failed
       checks. */
    if (setsid() < 0 || saved < 0 || pipe(in) != 0 || pipe(err) != 0)
        return 3;
    tty = open("/dev/tty", O_RDONLY);
    if (tty >= 0) /* the prompt would read a real terminal */
        return 3;
    /* Both descriptors must be replaced before the thread starts, because simple_prompt uses them
       at once. */
    if (dup2(in[0], 0) < 0 || dup2(err[1], 2) < 0)
        return 3;
    if (pthread_create(&thread, NULL, promptThread, &answer) != 0)
        return 3;
    /* A pipe may deliver the ten bytes of the prompt in pieces, so reading goes on until all have
       come. At most 10 of the 16 zeroed bytes are filled, which keeps the text terminated. */
    while (got < strlen("Password: ") && (n = read(err[0], seen + got, 10 - got)) > 0)
        got += (size_t)n;
    /* Must be read before the write below: no line has been sent yet, so the prompt is still
       waiting for one. */
    during = prompt_state;
    if (write(in[1], "secret\n", 7) != 7)
        return 3;
    /* After the join the thread is done, so both the answer and the final prompt_state can be read
       without a race. */
    pthread_join(thread, NULL);
    after = prompt_state;
    /* Comes before the checks, because fail writes to standard error and its reports would
       otherwise go into the pipe and be lost. */
    dup2(saved, 2);

    CHECK_STR("prompt text", seen, "Password: ");
    CHECK_INT("prompt_state while prompting", during, true);
    CHECK_STR("prompt answer", answer, "secret");
    CHECK_INT("prompt_state after the line", after, false);
    free(answer);
    return failures > 0 ? 1 : 0;
}

static void checkPromptState(void)
{
    int status = 0;
    pid_t child;

    /* Empties the stdio buffers before the fork; otherwise the child's exit would write the same
       pending output a second time. */
    fflush(NULL);
    child = fork();
    /* The child leaves through exit, so it never returns into main to run the remaining checks. */
    if (child == 0)
        exit(promptChild());
    if (child < 0 || waitpid(child, &status, 0) != child) {
        fail(__LINE__, "prompt child", "could not run");
        return;
    }
    /* A child killed by a signal fails here as well, not only one that exits with a nonzero
       status. */
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(__LINE__, "prompt child", "exit status %d (3: no set-up)", status);
}

/* The three-column answer to "select id, name, note from items". */
static void checkItemRows(const char *label, const PGqueryResult *res)
{
    char what[128];
/* Formats the label into the shared buffer and yields it as the value of a comma expression. There
   is one buffer, so a check may use W only once. */
#define W(s) (snprintf(what, sizeof what, "%s: %s", label, s), what)
    CHECK_INT(W("status"), PQgetResultStatus(res), PGRES_TUPLES_OK);
    CHECK_STR(W("status name"), PQstatusName(PQgetResultStatus(res)), "PGRES_TUPLES_OK");
    CHECK_STR(W("error text"), PQgetResultErrorText(res), "");
    CHECK_INT(W("rows"), PQrowCount(res), 2);
    CHECK_INT(W("columns"), PQcolumnCount(res), 3);
    CHECK_STR(W("column 0"), PQcolumnName(res, 0), "id");
    CHECK_STR(W("column 1"), PQcolumnName(res, 1), "name");
    CHECK_STR(W("column 2"), PQcolumnName(res, 2), "note");
    CHECK_INT(W("column 0 type"), PQcolumnType(res, 0), 6);
    CHECK_INT(W("column 1 type"), PQcolumnType(res, 1), 9);
    CHECK_INT(W("column 0 format"), PQcolumnFormat(res, 0), 0);
    CHECK_INT(W("all binary"), PQallBinary(res), 0);
    /* An unquoted name is folded to lower case and finds column 2. In double quotes the case is
       kept, and no column is called NOTE. */
    CHECK_INT(W("find NOTE"), PQfindColumn(res, "NOTE"), 2);
    CHECK_INT(W("find \"NOTE\""), PQfindColumn(res, "\"NOTE\""), -1);
    CHECK_STR(W("value 0,0"), PQvalue(res, 0, 0), "1");
    CHECK_INT(W("length 0,0"), PQvalueLength(res, 0, 0), 1);
    CHECK_STR(W("value 0,1"), PQvalue(res, 0, 1), "it's");
    CHECK_INT(W("null 0,1"), PQvalueIsNull(res, 0, 1), 0);
    /* NULL: an empty string, length 0, flagged as NULL. */
    CHECK_STR(W("value 0,2"), PQvalue(res, 0, 2), "");
    CHECK_INT(W("length 0,2"), PQvalueLength(res, 0, 2), 0);
    CHECK_INT(W("null 0,2"), PQvalueIsNull(res, 0, 2), 1);
    /* An empty string is not NULL. */
    CHECK_STR(W("value 1,1"), PQvalue(res, 1, 1), "");
    CHECK_INT(W("null 1,1"), PQvalueIsNull(res, 1, 1), 0);
    CHECK_STR(W("value 1,2"), PQvalue(res, 1, 2), "second");
    CHECK_INT(W("length 1,2"), PQvalueLength(res, 1, 2), 6);
    CHECK_STR(W("tag"), PQcommandTag(res), "SELECT 2");
    /* A SELECT has no affected rows, although its tag carries a number; the count comes from
       PQrowCount. */
    CHECK_STR(W("affected rows"), PQaffectedRows(res), "");
#undef W
}

static void checkMultiStatement(PGconn *conn)
{
    const char *text = "select id, name, note from items; insert into items values (3, 'x'), (4, "
                       "'y'); update items set note = 'z'";
    PGqueryResult *res, *next;

    /* PQexec hands back the last result of the text. */
    clearNotices();
    /* All three statements run, but only the UPDATE's result comes back, so it has no rows or
       columns from the SELECT. */
    res = PQexec(conn, text);
    CHECK_INT("multi PQexec status", PQgetResultStatus(res), PGRES_COMMAND_OK);
    CHECK_STR("multi PQexec tag", PQcommandTag(res), "UPDATE 3");
    CHECK_STR("multi PQexec affected rows", PQaffectedRows(res), "3");
    CHECK_INT("multi PQexec rows", PQrowCount(res), 0);
    CHECK_INT("multi PQexec columns", PQcolumnCount(res), 0);
    CHECK_STR("multi PQexec connection error text", PQerrorText(conn), "");
    CHECK_INT("multi PQexec transaction state", PQtransactionState(conn), 0);
    PQfreeResult(res);

    /* PQexecFirst and PQnextResultAfter walk every result of the same text. */
    res = PQexecFirst(conn, text);
    checkItemRows("multi first", res);
    /* An index out of range is a notice through the result's handlers, and the default. */
    CHECK_STR("row out of range value", PQvalue(res, 2, 0), NULL);
    CHECK_INT("column out of range null flag", PQvalueIsNull(res, 0, 3), 1);
    CHECK_INT("column out of range nullable", PQcolumnNullable(res, -1), 1);
    /* Nothing was cleared since the start of this function, so these three lines must be all the
       notices of both runs. Row 2 is refused because two rows are numbered 0 and 1. */
    CHECK_STR("out of range notices", notices.text,
              "row number 2 is out of range 0..1\ncolumn number 3 is out of range 0..2\n"
              "column number -1 is out of range 0..2\n");
    CHECK_STR("out of range notice severity", notices.severity, "NOTICE");
    /* The old result is an argument of this call, so it may be freed only afterwards. The same
       order is kept at each step of the walk. */
    next = PQnextResultAfter(conn, res);
    PQfreeResult(res);
    res = next;
    CHECK_INT("multi second status", PQgetResultStatus(res), PGRES_COMMAND_OK);
    CHECK_STR("multi second tag", PQcommandTag(res), "INSERT 0 2");
    CHECK_STR("multi second affected rows", PQaffectedRows(res), "2");
    /* In the tag "INSERT 0 2" the first number is the inserted id and the second the row count. */
    CHECK_STR("multi second inserted id text", PQinsertedIdText(res), "0");
    CHECK_INT("multi second inserted id", PQinsertedId(res), 0);
    next = PQnextResultAfter(conn, res);
    PQfreeResult(res);
    res = next;
    CHECK_STR("multi third tag", PQcommandTag(res), "UPDATE 3");
    next = PQnextResultAfter(conn, res);
    PQfreeResult(res);
    CHECK_INT("multi end is NULL", next == NULL, 1);
    CHECK_INT("multi end again is NULL", PQnextResult(conn) == NULL, 1);
    CHECK_INT("multi transaction state", PQtransactionState(conn), 0);

    /* A transaction block shows in the transaction state. */
    res = PQexec(conn, "begin");
    CHECK_STR("begin tag", PQcommandTag(res), "BEGIN");
    /* The states seen in this program are 0 when idle, 1 while a command or COPY is running, 2
       inside a transaction block and 4 without a connection. */
    CHECK_INT("in transaction", PQtransactionState(conn), 2);
    PQfreeResult(res);
    res = PQexec(conn, "rollback");
    CHECK_STR("rollback tag", PQcommandTag(res), "ROLLBACK");
    CHECK_INT("after rollback", PQtransactionState(conn), 0);
    PQfreeResult(res);

    /* A server notice reaches the receiver; the command still succeeds. */
    clearNotices();
    res = PQexec(conn, "vacuum");
    CHECK_INT("vacuum status", PQgetResultStatus(res), PGRES_COMMAND_OK);
    CHECK_STR("vacuum tag", PQcommandTag(res), "VACUUM");
    CHECK_INT("vacuum notices", notices.count, 1);
    CHECK_STR("vacuum notice text", notices.text, "NOTICE :  nothing to vacuum\n");
    CHECK_STR("vacuum notice message", notices.message, "nothing to vacuum");
    PQfreeResult(res);
}

static void checkServerError(PGconn *conn)
{
    const char *message = "syntax error at or near \"broken\"";
    /* Level 0 gives the first line only, level 1 adds DETAIL and HINT, and level 2 puts the C
       field before the V field and adds a LOCATION line made from the fields R, F and L. */
    struct Case {
        const char *name;
        int verbosity;
        const char *text;
    } cases[] = {
        {"terse", 0, "ERROR 7001:  syntax error at or near \"broken\" at character 8\n"},
        {"default", 1,
         "ERROR 7001:  syntax error at or near \"broken\" at character 8\n"
         "DETAIL:  broken is not a column\nHINT:  check the spelling\n"},
        {"verbose", 2,
         "ERROR 42601/7001:  syntax error at or near \"broken\" at character 8\n"
         "DETAIL:  broken is not a column\nHINT:  check the spelling\n"
         "LOCATION:  scanner_yyerror, scan.l:1180\n"},
    };
    size_t i;
    char what[96];
    PGqueryResult *res, *next;

    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        PQsetErrorDetail(conn, cases[i].verbosity);
        res = PQexec(conn, "select broken");
        snprintf(what, sizeof what, "%s error: status", cases[i].name);
        CHECK_INT(what, PQgetResultStatus(res), PGRES_FATAL_ERROR);
        snprintf(what, sizeof what, "%s error: text", cases[i].name);
        CHECK_STR(what, PQgetResultErrorText(res), cases[i].text);
        snprintf(what, sizeof what, "%s error: connection text", cases[i].name);
        CHECK_STR(what, PQerrorText(conn), cases[i].text);
        PQfreeResult(res);
    }
    /* The call returns the level it replaces, 2 from the last round of the loop. It also puts back
       level 1, under which the later error texts are compared. */
    CHECK_INT("verbosity restored, previous", PQsetErrorDetail(conn, 1), 2);

    res = PQexec(conn, "select broken");
    CHECK_STR("error status name", PQstatusName(PQgetResultStatus(res)), "PGRES_FATAL_ERROR");
    CHECK_STR("field S", PQgetReportField(res, 'S'), "ERROR");
    CHECK_STR("field C", PQgetReportField(res, 'C'), "42601");
    CHECK_STR("field V", PQgetReportField(res, 'V'), "7001");
    CHECK_STR("field M", PQgetReportField(res, 'M'), message);
    /* The position counts characters from 1: "select " takes seven, so "broken" starts at 8. */
    CHECK_STR("field P", PQgetReportField(res, 'P'), "8");
    CHECK_STR("field D", PQgetReportField(res, 'D'), "broken is not a column");
    CHECK_STR("field H", PQgetReportField(res, 'H'), "check the spelling");
    CHECK_STR("field F", PQgetReportField(res, 'F'), "scan.l");
    CHECK_STR("field L", PQgetReportField(res, 'L'), "1180");
    CHECK_STR("field R", PQgetReportField(res, 'R'), "scanner_yyerror");
    CHECK_STR("field W absent", PQgetReportField(res, 'W'), NULL);
    CHECK_INT("error rows", PQrowCount(res), 0);
    CHECK_STR("error tag", PQcommandTag(res), "");
    PQfreeResult(res);

    /* An error in the middle of a text stops the rest of it. */
    res = PQexecFirst(conn, "select id, name, note from items; select broken; update items set "
                            "note = 'z'");
    checkItemRows("error text first", res);
    next = PQnextResultAfter(conn, res);
    PQfreeResult(res);
    res = next;
    CHECK_INT("error text second status", PQgetResultStatus(res), PGRES_FATAL_ERROR);
    CHECK_STR("error text second state", PQgetReportField(res, 'C'), "42601");
    next = PQnextResultAfter(conn, res);
    PQfreeResult(res);
    CHECK_INT("error text stops", next == NULL, 1);
    /* Normally NULL and so without effect; it releases the result if the check above failed and
       there was one. */
    PQfreeResult(next);

    /* The connection stays usable. */
    res = PQexec(conn, "select id, name, note from items");
    checkItemRows("after the error", res);
    /* The successful command has cleared the error text that the failed one left on the
       connection. */
    CHECK_STR("after the error connection text", PQerrorText(conn), "");
    PQfreeResult(res);
}

static void checkCopyIn(PGconn *conn)
{
    /* Columns are separated by tabs, and \N, written with a doubled backslash in C, is the COPY
       text form of NULL. */
    static const char *const lines[] = {"1\tone\n", "2\t\\N\n", "3\tit's\n"};
    size_t i;
    PGqueryResult *res, *done = NULL;

    CHECK_INT("copy data while idle", PQsendCopyData(conn, "x\n", 2), -1);
    CHECK_STR("copy data while idle text", PQerrorText(conn), "no COPY in progress\n");

    res = PQexec(conn, "copy items from stdin");
    CHECK_INT("copy status", PQgetResultStatus(res), PGRES_COPY_IN);
    CHECK_STR("copy status name", PQstatusName(PQgetResultStatus(res)), "PGRES_COPY_IN");
    CHECK_INT("copy columns", PQcolumnCount(res), 2);
    CHECK_INT("copy overall format", PQallBinary(res), 0);
    CHECK_INT("copy column 1 format", PQcolumnFormat(res, 1), 0);
    PQfreeResult(res);
    CHECK_INT("copy transaction state", PQtransactionState(conn), 1);

    /* An empty piece is accepted and adds no row: the final tag still counts the three lines sent
       below. */
    CHECK_INT("copy empty piece", PQsendCopyData(conn, "", 0), 1);
    for (i = 0; i < sizeof lines / sizeof lines[0]; i++)
        CHECK_INT("copy piece", PQsendCopyData(conn, lines[i], (int)strlen(lines[i])), 1);
    CHECK_INT("copy done", PQcopyDone(conn, &done), 0);
    CHECK_INT("copy final status", PQgetResultStatus(done), PGRES_COMMAND_OK);
    CHECK_STR("copy final tag", PQcommandTag(done), "COPY 3");
    PQfreeResult(done);
    /* PQcopyDone has already read to the end of the command, so nothing is left to drain. */
    CHECK_INT("copy results after done", drainResults(conn), 0);
    CHECK_INT("copy ended, idle", PQtransactionState(conn), 0);

    /* The server refuses the data: PQcopyDone fails and says why. */
    clearNotices();
    res = PQexec(conn, "copy rejects from stdin");
    CHECK_INT("rejected copy status", PQgetResultStatus(res), PGRES_COPY_IN);
    PQfreeResult(res);
    CHECK_INT("rejected copy piece", PQsendCopyData(conn, "a\tb\n", 4), 1);
    /* The pointer still holds the result freed above. Resetting it lets the check below show that
       a failed PQcopyDone hands out no result. */
    done = NULL;
    CHECK_INT("rejected copy done", PQcopyDone(conn, &done), 1);
    CHECK_INT("rejected copy no result", done == NULL, 1);
    CHECK_STR("rejected copy text", PQerrorText(conn),
              "ERROR :  extra data after last expected column\n");
    /* The refusal goes to the notice receiver as well as into the connection's error text, so it
       is counted once here. */
    CHECK_INT("rejected copy notices", notices.count, 1);
    CHECK_STR("rejected copy notice", notices.text,
              "ERROR :  extra data after last expected column\n");
    /* Reads whatever may remain, without checking how much, so that the connection is idle for the
       next command. */
    drainResults(conn);
    CHECK_INT("rejected copy ended, idle", PQtransactionState(conn), 0);

    /* A new command ends an open COPY with a CopyFail of its own. */
    res = PQexec(conn, "copy items from stdin");
    CHECK_INT("abandoned copy status", PQgetResultStatus(res), PGRES_COPY_IN);
    PQfreeResult(res);
    /* Sent while the COPY is still open. The row checks that follow prove that this is the
       SELECT's own result and not the error of the COPY it ended. */
    res = PQexec(conn, "select id, name, note from items");
    checkItemRows("after an abandoned copy", res);
    PQfreeResult(res);
}

static void checkCancel(PGconn *conn)
{
    char buffer[256] = "untouched";
    /* Made before the query starts; PQcancel later works from this handle and is not given the
       connection. */
    CancelHandle *handle = PQcreateCancelHandle(conn);
    PGqueryResult *res;

    CHECK_INT("cancel handle", handle != NULL, 1);
    /* PQsendSimpleQuery returns without waiting for the answer, which leaves room to cancel;
       PQexec would block until the query ended. */
    CHECK_INT("send the long query", PQsendSimpleQuery(conn, "select pg_sleep(1000)"), 1);
    CHECK_INT("busy while it runs", PQtransactionState(conn), 1);
    /* A 1 says only that the request went out. The effect on the query arrives as an ordinary
       error result, read next. */
    CHECK_INT("PQcancel", PQcancel(handle, buffer, sizeof buffer), 1);
    res = PQnextResult(conn);
    CHECK_INT("cancelled status", PQgetResultStatus(res), PGRES_FATAL_ERROR);
    CHECK_STR("cancelled state", PQgetReportField(res, 'C'), "57014");
    CHECK_STR("cancelled text", PQgetResultErrorText(res),
              "ERROR :  canceling statement due to user request\n");
    PQfreeResult(res);
    CHECK_INT("cancelled command ends", PQnextResult(conn) == NULL, 1);
    CHECK_INT("idle after the cancel", PQtransactionState(conn), 0);
    PQfreeCancelHandle(handle);

    /* Shows that the cancel hit only the query it was meant for and that the connection still
       works. */
    res = PQexec(conn, "select id, name, note from items");
    checkItemRows("after the cancel", res);
    PQfreeResult(res);
}

int main(int argc, char **argv)
{
    char conninfo[256];
    PGconn *conn;
    int fd;

    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    /* The checks that need no connection come first. checkPromptState forks, so running it before
       PQopen also keeps the child from inheriting the connection's socket. */
    checkConnectionDefaults();
    checkNullObjects();
    checkStatusNames();
    checkEscapeText();
    checkPasswordPolicy();
    checkPromptState();

    snprintf(conninfo, sizeof conninfo,
             "host=127.0.0.1 port=%s dbname=shop user=alice sslmode=disable connect_timeout=60",
             argv[1]);
    conn = PQopen(conninfo);
    /* A failed open may still return an object that carries the error, so the state is tested too.
       PQerrorText and PQdisconnect both accept NULL, so one path serves both cases. */
    if (conn == NULL || PQconnectionState(conn) != CONN_READY) {
        fprintf(stderr, "c_client.c: PQopen failed: %s", PQerrorText(conn));
        PQdisconnect(conn);
        return 1;
    }
    /* Installed before the first command, so that no notice of the checks below is missed. */
    CHECK_INT("previous receiver is the default",
              PQreplaceNoticeReceiver(conn, recordNotice, NULL) != NULL, 1);
    CHECK_STR("error text when ready", PQerrorText(conn), "");
    CHECK_STR("database", PQdatabaseName(conn), "shop");
    CHECK_STR("user", PQuserName(conn), "alice");
    CHECK_STR("host", PQhostOf(conn), "127.0.0.1");
    CHECK_STR("port", PQportOf(conn), argv[1]);
    CHECK_STR("sslmode", PQsslModeOf(conn), "disable");
    CHECK_INT("transaction state", PQtransactionState(conn), 0);
    CHECK_INT("server pid", PQserverPid(conn), 4242);
    CHECK_INT("protocol major", PQprotocolMajor(conn), 3);
    /* The number is built from the version text checked below: 8 * 10000 + 1 * 100 + 0 = 80100 for
       v8.1.0. */
    CHECK_INT("server version", PQserverVersionNumber(conn), 80100);
    CHECK_STR("server_version", PQserverParameter(conn, "server_version"), "v8.1.0");
    CHECK_STR("client_encoding", PQserverParameter(conn, "client_encoding"), "UTF8");
    CHECK_STR("unknown parameter", PQserverParameter(conn, "no_such_parameter"), NULL);
    fd = PQsocketOf(conn);
    CHECK_INT("socket open", fd >= 0, 1);
    CHECK_INT("not an authentication failure", PQisAuthenticationFailure(conn), 0);

    /* These share one connection. Each reads its commands to the end and leaves the connection
       idle, which the next one relies on. */
    checkMultiStatement(conn);
    checkServerError(conn);
    checkCopyIn(conn);
    checkCancel(conn);

    PQdisconnect(conn);
    if (failures > 0) {
        fprintf(stderr, "c_client: %d check(s) failed\n", failures);
        return 1;
    }
    printf("c_client: all checks passed\n");
    return 0;
}
