// A bound that an environment variable may shorten but never lengthen or switch off.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/platform.hpp"
#include "scoped_env.hpp"

namespace {

TEST(EnvShortened, OnlyAShorterWholeNumberOfSecondsCounts) {
    using std::chrono::seconds;
    // The bound passed in is 600 seconds, so a row gets another result only for plain digits from
    // 1 to 599. The twenty-digit value does not fit in 64 bits and must not wrap round into some
    // short bound.
    const std::pair<std::optional<std::string>, seconds> cases[] = {
        {std::nullopt, seconds(600)},
        {"1", seconds(1)},
        {"599", seconds(599)},
        {"600", seconds(600)},
        {"601", seconds(600)},
        {"86400", seconds(600)},
        {"99999999999999999999", seconds(600)},
        {"0", seconds(600)},
        {"00", seconds(600)},
        {"-3", seconds(600)},
        {"+3", seconds(600)},
        {"3s", seconds(600)},
        {" 3", seconds(600)},
        {"", seconds(600)},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        testenv::ScopedEnv env;
        // Unset and set to "" are separate rows, so nullopt removes the name, which also clears a
        // value inherited from the calling shell.
        if (value) env.set("BKF_TEST_BOUND", *value);
        else env.unset("BKF_TEST_BOUND");
        EXPECT_EQ(platform::env_shortened("BKF_TEST_BOUND", seconds(600)), expected);
    }
}

}  // namespace
