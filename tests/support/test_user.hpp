// A local user made for one test with useradd (root only), removed again with its home
// when the object goes. Users left by runs that died first are removed by the next one
// made.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class TestUser {
public:
    // Throws std::runtime_error when the user cannot be made.
    explicit TestUser(const std::string& shell = "/bin/bash");
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    // Whether users can be made here: running as root, with useradd installed.
    static bool can_create();

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace testsupport
