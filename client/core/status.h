// How the library's internal calls report failure; every layer follows it.
//
// - A call that can fail and has nothing else to return returns int: 0 on success, -1 on
//   failure. Where a connection is at hand, the failure text is in conn->errorText (a caller
//   may put context in front of it or replace it); calls without a connection say in their
//   comment where the text goes, if anywhere. Callers test `!= 0` or `< 0`, so that a
//   status never reads as a truth value.
// - A call that returns a value keeps the value's form: a count or length (negative on
//   failure), a pointer (NULL on failure), a PollResult, or a reader's tri-state (1 ready,
//   0 more input needed, -1 failed), as its comment states.
// - A predicate (is..., has..., ...Matches) answers a question, cannot fail, and returns bool.
// - Every call of the first two kinds is [[nodiscard]], so that an ignored failure does not
//   build. Where ignoring one is right (a best-effort step, a failure already reported some
//   other way), the call is cast to void with a comment that says why.
// - The formatted appends of TextBuffer are the one exception: they compose error texts, and
//   a text they cannot compose turns into "out of memory\n" in the buffer itself, so the
//   failure shows in the very text and is not lost by ignoring the result.
#pragma once
