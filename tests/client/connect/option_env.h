// Test support for the option, service-file and password-file tests: a private temporary
// directory, and a clean environment (every variable the option code reads is unset for the
// test and restored afterwards), with PGSYSCONFDIR and ZEMSH_HOME pointing into the directory
// so that no test sees the real home or configuration files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "connect/options.h"

class OptionEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zembra-options-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const ConnOption *o = connectionOptions; o->optionName != nullptr; ++o) {
            clearVar(o->primaryEnv);
            clearVar(o->fallbackEnv);
        }
        for (const char *name : {"PGSYSCONFDIR", "ZEMSH_HOME"}) clearVar(name);
        setVar("PGSYSCONFDIR", dir_);
        setVar("ZEMSH_HOME", dir_);
    }

    void TearDown() override {
        for (const auto &[name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Sets (or with NULL unsets) a variable; the original value comes back in TearDown.
    void setVar(const std::string &name, const char *value) {
        remember(name);
        if (value != nullptr) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    void setVar(const std::string &name, const std::string &value) { setVar(name, value.c_str()); }
    void clearVar(const std::string &name) { setVar(name, nullptr); }

    // Writes a file in the temporary directory and returns its path.
    std::string writeFile(const std::string &name, const std::string &content, mode_t mode = 0600) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        chmod(path.c_str(), mode);
        return path;
    }

    std::string dir_;

private:
    void remember(const std::string &name) {
        if (saved_.count(name) != 0) return;
        const char *value = getenv(name.c_str());
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};
