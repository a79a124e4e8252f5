/*
 * copy_text.cpp — escaping for COPY's text format: \\ for a backslash, \t, \n and \r for
 * the separators, everything else as it is.
 */
#include "convert/copy_text.h"

namespace zconvert {

void appendCopyField(std::string *out, const char *text, size_t length)
{
    const char *p = text;
    const char *end = text + length;
    const char *run = p;
    for (; p < end; ++p) {
        const char *escape;
        switch (*p) {
        case '\\':
            escape = "\\\\";
            break;
        case '\t':
            escape = "\\t";
            break;
        case '\n':
            escape = "\\n";
            break;
        case '\r':
            escape = "\\r";
            break;
        default:
            continue;
        }
        out->append(run, static_cast<size_t>(p - run));
        out->append(escape, 2);
        run = p + 1;
    }
    out->append(run, static_cast<size_t>(end - run));
}

} // namespace zconvert
