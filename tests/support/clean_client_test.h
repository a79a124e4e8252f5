// A GoogleTest fixture whose whole suite runs in a clean client environment: a scratch home
// directory and none of the outside option variables (useCleanClientEnvironment), so that no
// test reads the real password, service or certificate files.
#pragma once

#include <gtest/gtest.h>

#include "support/test_server.h"

namespace zembra_test {

class CleanClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new ScratchDir;
        useCleanClientEnvironment(home_->path());
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }

    static inline ScratchDir *home_ = nullptr;
};

}  // namespace zembra_test
