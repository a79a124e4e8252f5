// A GoogleTest fixture over a temporary realm (support/kdc.h): the realm starts once for the
// test suite and is used by this process; every test runs with a fresh ticket of the user
// principal, destroyed after it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "support/kdc.h"

class KdcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kdc_ = new TestKdc;
        startFailure_.clear();
        std::string failure;
        if (!kdc_->start(ZEMBRA_SOURCE_DIR, &failure)) {
            startFailure_ = failure;
            return;
        }
        kdc_->useInThisProcess();
    }
    static void TearDownTestSuite() {
        delete kdc_;
        kdc_ = nullptr;
    }

    // A fixture that adds its own steps calls this first and stops on HasFatalFailure().
    void SetUp() override {
        ASSERT_EQ(startFailure_, "");
        ASSERT_TRUE(kdc_->kinit());
    }
    void TearDown() override { kdc_->kdestroy(); }

    // This host's name in lower case, as in the service principal zembra/<host name>.
    static std::string localHostName() {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::string lower;
        for (char c : std::string(host)) lower.push_back(char(tolower(static_cast<unsigned char>(c))));
        return lower;
    }

    static inline TestKdc *kdc_ = nullptr;
    // Why the realm did not start ("" when it did); every test of the suite fails with it.
    static inline std::string startFailure_;
};
