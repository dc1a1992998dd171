// Integer syntax, port numbers and header value lookup: pure rules, tested as tables.
#include "proxy/text_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

TEST(IntegerSyntax, SixtyFourBitReading) {
    struct Row {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const Row rows[] = {
        {"0", 0},
        {"16", 16},
        {"0x10", 16},
        {"0X1f", 31},
        {"$10", 16},
        {"x10", 16},
        {"X10", 16},
        {"+7", 7},
        {"  7  ", 7},
        {"\t7\r", 7},
        {"-0", 0},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"$7FFFFFFFFFFFFFFF", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"$8000000000000000", std::nullopt},
        {"$FFFFFFFF", 4294967295},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"1 2", std::nullopt},
        {"1.5", std::nullopt},
        {"--1", std::nullopt},
        {"0x-1", std::nullopt},
        {"12a", std::nullopt},
        {"$G", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(ParseInt64(r.text), r.value) << '"' << r.text << '"';
}

TEST(IntegerSyntax, ThirtyTwoBitReading) {
    struct Row {
        const char* text;
        std::optional<std::int32_t> value;
    };
    const Row rows[] = {
        {"81", 81},
        {" 81 ", 81},
        {"0x51", 81},
        {"$FFFFFFFF", -1},
        {"$80000000", INT32_MIN},
        {"$7FFFFFFF", INT32_MAX},
        {"$100000000", std::nullopt},
        {"2147483647", INT32_MAX},
        {"2147483648", std::nullopt},
        {"-2147483648", INT32_MIN},
        {"-2147483649", std::nullopt},
        {"-0", 0},
        {"-$10", -16},
        {"abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(ParseInt32(r.text), r.value) << '"' << r.text << '"';
}

TEST(IntegerSyntax, PortFromText) {
    struct Row {
        const char* text;
        std::uint16_t port;
    };
    const Row rows[] = {
        {"", 80},           {"  ", 80},       {"abc", 80},     {"81", 81},
        {" 81\t", 81},      {"0x51", 81},     {"$51", 81},     {"0", 0},
        {"65617", 81},      {"65535", 65535}, {"-1", 65535},   {"$FFFFFFFF", 65535},
        {"4294967377", 80}, {"8080", 8080},   {"+8080", 8080}, {"1e3", 80},
    };
    for (const auto& r : rows) EXPECT_EQ(PortFromText(r.text, 80), r.port) << '"' << r.text << '"';
}

TEST(HeaderValueLookup, Table) {
    struct Row {
        THeaderList headers;
        const char* name;
        const char* value;
    };
    const Row rows[] = {
        {{"Host: origin", "Content-Length: 12"}, "Content-Length", "12"},
        {{"content-length: 4"}, "Content-Length", "4"},
        {{"CONTENT-LENGTH:4"}, "content-length", "4"},
        {{"Content-Length : 4"}, "Content-Length", ""},
        {{" Content-Length: 4"}, "Content-Length", ""},
        {{"Content-Length: 3", "Content-Length: 9"}, "Content-Length", "3"},
        {{"Content-Length:   7  \t"}, "Content-Length", "7"},
        {{"Content-Length:"}, "Content-Length", ""},
        {{"Content-Length:    "}, "Content-Length", ""},
        {{"X-Long: a ", "   b", "\tc  ", "Next: d"}, "X-Long", "a b c"},
        {{"X-Long: a", "Next: d", " e"}, "X-Long", "a"},
        {{"Content-Length-X: 5"}, "Content-Length", ""},
        {{"no colon here"}, "no colon here", ""},
        {{"Key: a: b"}, "Key", "a: b"},
        {{}, "Host", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(GetHeaderValue(r.headers, r.name), r.value)
            << r.name << " in " << (r.headers.empty() ? "" : r.headers[0]);
}

}  // namespace
