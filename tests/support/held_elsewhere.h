// A table held open by another process for the length of a test's body.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "access/access.h"

namespace xdbtest {

// A child process opens `path` in `mode` (with lock scheme `scheme`) and
// keeps it open while `body` runs; the child's open must succeed, and its
// close after `body`. The child starts the engine itself when the test has
// not (`start_engine`).
template <class Body>
void
while_held(const std::string& path, int32_t mode, int32_t scheme, Body body, bool start_engine = false)
{
    int opened[2], release[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(opened[0]);
        ::close(release[1]);
        AccessTable held{};
        char ok = (!start_engine || acc_start(20) >= 0) && acc_open(&held, path.c_str(), mode, scheme) == 0 ? 1 : 0;
        (void)!::write(opened[1], &ok, 1);
        char byte;
        (void)!::read(release[0], &byte, 1);  // until the parent closes its end
        ::_exit(ok && acc_close(&held) == 0 ? 0 : 1);
    }
    ::close(opened[1]);
    ::close(release[0]);
    char ok = 0;
    ASSERT_EQ(::read(opened[0], &ok, 1), 1);
    ::close(opened[0]);
    ASSERT_EQ(ok, 1);
    body();
    ::close(release[1]);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
}

}  // namespace xdbtest
