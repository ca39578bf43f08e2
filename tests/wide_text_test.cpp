// The wide text that the window's toolkit on Windows hands to the system, read and written
// through the platform layer on every system.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.hpp"

namespace {

TEST(WideText, WellFormedTextComesBackWhole) {
    // ASCII, two-byte, three-byte and four-byte UTF-8 (the last a surrogate pair in UTF-16).
    for (const std::string text : {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 12", "\xF0\x9F\x8E\xB9 keys",
                                   "\xD0\x9F\xD1\x80\xD0\xB5\xD1\x81\xD0\xB5\xD1\x82\xD1\x8B"}) {
        const std::wstring wide = krl::platform::wide_text(text);
        EXPECT_EQ(krl::platform::utf8_from_wide(wide), text) << text;
    }
    // One character beyond U+FFFF is one wide unit where wchar_t is 32 bits, a pair where it is 16.
    EXPECT_EQ(krl::platform::wide_text("\xF0\x9F\x8E\xB9").size(), sizeof(wchar_t) == 2 ? 2u : 1u);
}

TEST(WideText, WhatIsIllFormedBecomesTheReplacementCharacter) {
    const std::string replacement = "\xEF\xBF\xBD";
    // A stray continuation byte and a byte that never starts UTF-8.
    EXPECT_EQ(krl::platform::utf8_from_wide(krl::platform::wide_text("a\x80z")), "a" + replacement + "z");
    EXPECT_EQ(krl::platform::utf8_from_wide(krl::platform::wide_text("\xFF")), replacement);
    // An unpaired surrogate in wide text.
    const std::wstring lone{L'x', static_cast<wchar_t>(0xD800), L'y'};
    EXPECT_EQ(krl::platform::utf8_from_wide(lone), "x" + replacement + "y");
}

}  // namespace
