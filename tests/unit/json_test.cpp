#include <gtest/gtest.h>

#include "common/json.hpp"

TEST(JsonParse, EmptyText) {
    auto r = json::parse("");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "EOF while parsing a value at line 1 column 0");
}
