// A failure of ours that escapes as an exception still reaches the user as a sentence.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "error.hpp"

namespace {

template <class Throw>
Error caught(Throw raise) {
    try {
        raise();
    } catch (...) {
        return Error::from_current_exception();
    }
    return Error::other("nothing was thrown");
}

TEST(UnexpectedFailure, IsAnOtherErrorInPlainWords) {
    const Error oom = caught([] { throw std::bad_alloc(); });
    EXPECT_EQ(oom.kind, Error::Kind::Other);
    EXPECT_EQ(oom.display(), "Something went wrong: out of memory");
    EXPECT_EQ(oom.exit_code(), 1);
    EXPECT_EQ(caught([] { throw std::runtime_error("broken pipe"); }).display(), "Something went wrong: broken pipe");
    EXPECT_EQ(caught([] { throw 42; }).display(), "Something went wrong: unexpected internal failure");
}

}  // namespace
