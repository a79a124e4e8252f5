// The messages of one submission, as the command calls build them in the output buffer. When
// building fails before any of its bytes left the client, the complete messages it already
// added are taken back, so that a later command does not send them as a stray prefix.
#pragma once

#include "core/conn.h"
#include "exec/commands.h"
#include "protocol/message_buffer.h"

class Submission {
public:
    // Complete messages go out in whole 8192-byte chunks once sendThreshold bytes are
    // pending (8192, as pqEndMessage; a pipeline lets more pile up).
    explicit Submission(PGconn *conn, int sendThreshold = kEarlySendThreshold)
        : conn_(conn), startPending_(conn->sendPending), sendThreshold_(sendThreshold) {}

    // Completes the message, noting whether that may have sent bytes of this submission.
    int end() {
        if (conn_->sendMessageEnd >= sendThreshold_)
            partlySent_ = true;
        pqQueueMessage(conn_);
        return pqSendWholeChunks(conn_, sendThreshold_);
    }

    // A put or an end failed: takes back the submission's complete messages while none of
    // their bytes has been sent.
    void discard() {
        if (!partlySent_ && conn_->sendPending >= startPending_) {
            conn_->sendPending = startPending_;
            conn_->sendMessageEnd = startPending_;
        }
    }

    // As discard, then reads what the server sent before the failure.
    int fail() {
        discard();
        pqDrainAfterFailure(conn_);
        return 0;
    }

private:
    // Output size at which pqEndMessage starts sending on its own.
    static constexpr int kEarlySendThreshold = 8192;

    PGconn *conn_;
    int startPending_;
    int sendThreshold_;
    bool partlySent_ = false;
};
