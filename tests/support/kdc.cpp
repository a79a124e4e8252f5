// The temporary realm of kdc.h: runs the start and stop scripts and reads the environment
// file they write.
#include "support/kdc.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Makes one shell word of any text. A quote inside closes the string, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'. Empty text still gives a word, ''.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

bool TestKdc::start(const std::string &sourceDir, std::string *failure) {
    char pattern[] = "/tmp/zembra-kdc-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern must be a writable array. dir_ is set only
    // after success, so stop() has nothing to remove otherwise.
    if (mkdtemp(pattern) == nullptr) {
        *failure = "mkdtemp failed";
        return false;
    }
    dir_ = pattern;
    scriptDir_ = sourceDir + "/testserver/kdc";
    std::string command = quoted(scriptDir_ + "/start_kdc.sh") + " " + quoted(dir_) + " " + quoted(user_) + " " +
                          quoted(password_) + " >" + quoted(dir_ + "/start.out") + " 2>&1";
    if (system(command.c_str()) != 0) {
        std::ifstream log(dir_ + "/start.out");
        std::stringstream text;
        text << log.rdbuf();
        *failure = "start_kdc.sh failed: " + text.str();
        // Comes after the log is read, because stopping removes the directory that holds it.
        stop();
        return false;
    }
    std::ifstream env(dir_ + "/env");
    std::string line;
    while (std::getline(env, line)) {
        // Splits at the first equals sign, so a value may contain more of them: A=b=c gives A and
        // b=c. Lines without one are skipped.
        size_t equals = line.find('=');
        if (equals != std::string::npos) environment_.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return true;
}

void TestKdc::stop() {
    for (auto &[name, previous] : saved_) {
        // A variable that was absent is unset, not set to empty, since programs can tell the two
        // apart.
        if (previous.first)
            setenv(name.c_str(), previous.second.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    saved_.clear();
    if (!dir_.empty()) {
        std::string command = quoted(scriptDir_ + "/stop_kdc.sh") + " " + quoted(dir_);
        if (system(command.c_str()) != 0) fprintf(stderr, "stop_kdc.sh %s failed\n", dir_.c_str());
        // An empty dir_ marks the realm as stopped, so the destructor's call after an explicit
        // stop() runs no script.
        dir_.clear();
    }
    environment_.clear();
}

void TestKdc::useInThisProcess() {
    for (const char *name : {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5_KTNAME", "KRB5CCNAME"}) {
        // The old value is copied into saved_ before setenv, which may invalidate the pointer
        // getenv returned.
        const char *previous = getenv(name);
        saved_.push_back({name, {previous != nullptr, previous != nullptr ? previous : ""}});
        setenv(name, value(name).c_str(), 1);
    }
}

bool TestKdc::kinit() {
    // The variables are set for this command alone, so it works without useInThisProcess, but
    // start() must have loaded them.
    std::string command = "KRB5_CONFIG=" + quoted(value("KRB5_CONFIG")) + " KRB5CCNAME=" +
                          quoted(value("KRB5CCNAME")) + " kinit " + quoted(user_) + " >/dev/null 2>&1";
    FILE *pipe = popen(command.c_str(), "w");
    if (pipe == nullptr) return false;
    fprintf(pipe, "%s\n", password_.c_str());
    // pclose closes the pipe, waits for kinit and returns its exit status.
    return pclose(pipe) == 0;
}

void TestKdc::kdestroy() {
    std::string cache = value("KRB5CCNAME");
    // Turns FILE:/tmp/x into the plain path unlink needs.
    if (cache.rfind("FILE:", 0) == 0) cache = cache.substr(5);
    unlink(cache.c_str());
}

// The first match wins; an unknown name gives the same "" as an empty value.
std::string TestKdc::value(const std::string &name) const {
    for (const auto &[key, text] : environment_)
        if (key == name) return text;
    return "";
}
