// The messages of one submission, as the command calls queue them in the output buffer with
// the protocol's encoders. The submission decides when queued output goes out early: once
// sendThreshold bytes are pending, whole 8192-byte chunks are sent after each message, so
// that a long submission does not pile up in memory. When building fails before any of its
// bytes left the client, the complete messages it already added are taken back, so that a
// later command does not send them as a stray prefix.
#pragma once

#include "core/conn.h"
#include "exec/commands.h"
#include "io/socket_io.h"

class Submission {
public:
    // Output of one request leaves in whole chunks as soon as one is complete; a pipeline
    // lets more pile up.
    explicit Submission(PGconn *conn, int sendThreshold = pqSendChunkSize)
        : conn_(conn), startPending_(conn->sendPending), sendThreshold_(sendThreshold) {}

    // After an encoder queued a message: sends whole chunks once the threshold is reached,
    // noting that bytes of this submission may have left. 0, or -1 when that send failed.
    [[nodiscard]] int queued() {
        if (conn_->sendPending >= sendThreshold_)
            partlySent_ = true;
        return pqSendWholeChunks(conn_, sendThreshold_);
    }

    // An encoder or an early send failed: takes back the submission's complete messages
    // while none of their bytes has been sent.
    void discard() {
        if (!partlySent_ && conn_->sendPending >= startPending_) {
            conn_->sendPending = startPending_;
            conn_->sendMessageEnd = startPending_;
        }
    }

    // As discard, then reads what the server sent before the failure. Always -1, the
    // status of the failed submission.
    int fail() {
        discard();
        pqDrainAfterFailure(conn_);
        return -1;
    }

private:
    PGconn *conn_;
    int startPending_;
    int sendThreshold_;
    bool partlySent_ = false;
};
