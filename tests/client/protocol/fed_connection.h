// Test fixture: a fresh connection object without a socket. The test plays the server by
// feeding bytes straight into the connection's input, as a receive would have put them there.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "connect/connection.h"
#include "core/conn.h"
#include "protocol/input_buffer.h"

struct FedConnection {
    PGconn *conn = nullptr;

    FedConnection()
    {
        conn = pqNewConnection();
        if (conn == nullptr) {
            ADD_FAILURE() << "fixture set-up failed";
            return;
        }
        conn->connState = CONN_READY;
    }
    ~FedConnection() { PQdisconnect(conn); }
    FedConnection(const FedConnection &) = delete;
    FedConnection &operator=(const FedConnection &) = delete;

    void feed(const std::string &bytes)
    {
        ASSERT_EQ(pqInputFeed(conn, bytes.data(), bytes.size()), 0);
    }

    // Every byte fed has been consumed.
    bool allConsumed() const { return pqInputUnconsumed(conn->input) == 0; }
    // Type byte of the first message not yet consumed.
    char nextType() const { return conn->input->data[conn->input->messageStart]; }
    std::string error() const { return conn->errorText.text; }
};
