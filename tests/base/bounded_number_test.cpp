// BoundedStrtoll: the same number and end position as strtoll on a terminated
// copy, without reading past the end it is given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/bounded_number.h"

namespace {

struct SNumberCase {
    const char* text;
    int base;
};

// Texts that end where the number ends: what strtoll reads from a terminated
// copy is the reference.
TEST(BoundedStrtoll, AgreesWithStrtollOnTerminatedTexts) {
    const SNumberCase cases[] = {
        {"0", 10},
        {"1700000000 -j ACCEPT", 10},
        {"  \t\n\v\f\r42x", 10},
        {"+17", 10},
        {"-17", 10},
        {"- 5", 10},
        {"+", 10},
        {"", 10},
        {"abc", 10},
        {"12a", 10},
        {"0x10", 10},
        {"9223372036854775807", 10},
        {"9223372036854775808", 10},
        {"99999999999999999999999 tail", 10},
        {"-9223372036854775807", 10},
        {"-9223372036854775808", 10},
        {"-9223372036854775809", 10},
        {"-99999999999999999999999", 10},
        {"5;ext=1\r\n", 16},
        {"a\r\n", 16},
        {"A\r\n", 16},
        {"1F\r\n", 16},
        {"0x1F\r\n", 16},
        {"0X1f", 16},
        {"-0x5", 16},
        {"0x", 16},
        {"0xg", 16},
        {"0x\r\n", 16},
        {"zz\r\n", 16},
        {"\r\n", 16},
        {"  -1\r\n", 16},
        {"7FFFFFFFFFFFFFFF", 16},
        {"8000000000000000", 16},
        {"-8000000000000000", 16},
        {"-8000000000000001", 16},
        {"FFFFFFFFFFFFFFFFFFFFFFFF\r\n", 16},
        {"101102", 2},
        {"zZ!", 36},
    };
    for (const SNumberCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
        const std::string text = c.text;
        char* libEnd = nullptr;
        long long expected = strtoll(text.c_str(), &libEnd, c.base);
        // an exactly sized copy without terminator: ASan reports any read beyond it
        std::vector<char> bytes(text.begin(), text.end());
        const char* begin = bytes.data();
        const char* after = nullptr;
        EXPECT_EQ(BoundedStrtoll(begin, begin + bytes.size(), c.base, &after), expected);
        EXPECT_EQ(after - begin, libEnd - text.c_str());
        EXPECT_EQ(BoundedStrtoll(begin, begin + bytes.size(), c.base, nullptr), expected);
    }
}

// The end given cuts the text: digits beyond it do not count.
TEST(BoundedStrtoll, StopsAtTheGivenEnd) {
    struct {
        const char* text;
        size_t length;
        int base;
        long long value;
        size_t consumed;
    } cases[] = {
        // "0x" with no digit after it within the end is the number 0
        {"12345", 3, 10, 123, 3}, {"  -9", 2, 10, 0, 0}, {"-9", 1, 10, 0, 0},
        {"0x1F", 2, 16, 0, 1},    {"0x1F", 3, 16, 1, 3}, {"FFFF", 0, 16, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.length));
        std::vector<char> bytes(c.text, c.text + c.length);
        const char* begin = bytes.data();
        const char* after = nullptr;
        EXPECT_EQ(BoundedStrtoll(begin, begin + bytes.size(), c.base, &after), c.value);
        EXPECT_EQ(static_cast<size_t>(after - begin), c.consumed);
    }
}

TEST(BoundedStrtoll, UnsupportedBaseReadsNothing) {
    const char text[] = "123";
    for (int base : {-1, 0, 1, 37}) {
        const char* after = nullptr;
        EXPECT_EQ(BoundedStrtoll(text, text + 3, base, &after), 0);
        EXPECT_EQ(after, text);
    }
}

}  // namespace
