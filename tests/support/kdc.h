// A temporary Kerberos realm for tests: testserver/kdc/start_kdc.sh builds it in a fresh
// directory with an MIT KDC on a free loopback port, the service principals zembra/localhost
// and zembra/<host name> in a keytab, and a user principal with a known password.
#pragma once

#include <string>
#include <utility>
#include <vector>

class TestKdc {
public:
    TestKdc() = default;
    TestKdc(const TestKdc &) = delete;
    TestKdc &operator=(const TestKdc &) = delete;
    ~TestKdc() { stop(); }

    // Starts the realm (sourceDir is the repository root). False with *failure set when
    // the script fails.
    bool start(const std::string &sourceDir, std::string *failure);
    // Stops the KDC, restores the environment changed by useInThisProcess and removes the
    // directory. Safe to call twice.
    void stop();

    // Points this process (and children started later) at the realm: KRB5_CONFIG,
    // KRB5_KDC_PROFILE, KRB5_KTNAME and KRB5CCNAME, a private credentials cache.
    void useInThisProcess();

    // kinit of the user principal with its password on standard input, into the private
    // cache. True on success.
    bool kinit();
    // Removes the private cache.
    void kdestroy();

    // A value from the realm's environment file (KRB5_CONFIG, KRB5CCNAME, KRB5_REALM...).
    std::string value(const std::string &name) const;
    // "NAME=value" entries for a child process's environment.
    const std::vector<std::pair<std::string, std::string>> &environment() const { return environment_; }

    const std::string &directory() const { return dir_; }
    std::string userPrincipal() const { return user_ + "@" + value("KRB5_REALM"); }
    const std::string &user() const { return user_; }
    const std::string &password() const { return password_; }

private:
    std::string dir_;
    std::string scriptDir_;
    std::string user_ = "alice";
    std::string password_ = "Kerb3r0s-pw";
    std::vector<std::pair<std::string, std::string>> environment_;
    // Variables replaced by useInThisProcess, with their earlier values (or absent).
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};
