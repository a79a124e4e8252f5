// The result handed out when a command ran out of memory and not even its error result could
// be allocated: one static error result, so that "no result" never stands for a failure that
// was not reported. It owns nothing; PQfreeResult leaves it alone and nothing writes to it.
#include "core/result.h"

#include "core/conn.h"
#include "core/text_buffer.h"

namespace {

char outOfMemoryText[] = "out of memory for query result\n";

PGqueryResult makeOutOfMemoryResult()
{
    PGqueryResult res{};
    res.status = PGRES_FATAL_ERROR;
    res.resultKind = kOrdinaryResult;
    res.copyMessageType = kNoCopyMessage;
    res.errorText = outOfMemoryText;
    return res;
}

PGqueryResult outOfMemoryResult = makeOutOfMemoryResult();

}  // namespace

PGqueryResult *pqOutOfMemoryResult(void) { return &outOfMemoryResult; }

bool pqIsOutOfMemoryResult(const PGqueryResult *res) { return res == &outOfMemoryResult; }

void pqReportResultOutOfMemory(PGconn *conn)
{
    textBufferFormat(&conn->errorText, "%s", outOfMemoryText);
}
