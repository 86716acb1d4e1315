#include "common/text.hpp"

#include <gtest/gtest.h>

namespace text = common::text;

TEST(Text, StripUsesPythonWhitespace) {
    EXPECT_EQ(text::strip("\x1c\u3000 a b \u00a0\n"), "a b");
    EXPECT_EQ(text::strip("\u200b a"), "\u200b a");  // zero-width space is not whitespace
}
