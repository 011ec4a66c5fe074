/*
 * Pins the exact text of the JSON output: string escapes, number forms, and the indented and
 * compact layouts of jsonWriter. Members are written in call order, and finish, called on the
 * moved writer, gives either the document or an error. The write helpers for lists, maps and zones
 * produce a value only, so inside an object a call of key has to come before each.
 */
#include "api/json.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace wexa {
namespace {

std::string encodedString(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

TEST(JsonString, EscapesAsTheApiDocumentsDo) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {R"(a"b\c/)", R"("a\"b\\c/")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"\x01\x08\x0c\x1f"sv, R"("\u0001\u0008\u000c\u001f")"},
        {"\0x"sv, R"("\u0000x")"},
        {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
        {"\x7f", "\"\x7f\""},  // DEL is printable for JSON
        {"é € 😀", "\"é € 😀\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
        {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
        {"\xff", R"("\ufffd")"},
        {"ok\xc3", R"("ok\ufffd")"},                            // cut short
        {"\xe2\x82", R"("\ufffd\ufffd")"},                      // each bad byte on its own
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
        {"\x80z", R"("\ufffdz")"},                              // a stray continuation byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(encodedString(c.in), c.want);
    }
}

TEST(JsonFloat, ShortestFormWithAnExponentOnlyOutsideTheUsualRange) {
    struct Case {
        double in;
        const char* want;
    };
    // The magnitude decides the form: plain digits from 1e-6 up to but not including 1e21, an
    // exponent outside, with zero plain and keeping its sign. So 1e-6 gives 0.000001, but 9.99e-7
    // keeps its exponent. 9007199254740993 is 2^53 + 1, which no double holds, so the literal
    // itself is already ...992.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {100, "100"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {3600.000123, "3600.000123"},
        {-123456.789, "-123456.789"},
        {1.0000000000000002, "1.0000000000000002"},
        {0.0000015, "0.0000015"},
        {1e-6, "0.000001"},
        {0.000001234, "0.000001234"},
        {9.99e-7, "9.99e-7"},
        {1e-7, "1e-7"},
        {-2.5e-8, "-2.5e-8"},
        {1.5e-10, "1.5e-10"},
        {5e-324, "5e-324"},
        {1e20, "100000000000000000000"},
        {999999999999999900000.0, "999999999999999900000"},  // shortest digits, not exact
        {9007199254740993.0, "9007199254740992"},
        {1e21, "1e+21"},
        {1.23456789e23, "1.23456789e+23"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::string out;
        EXPECT_TRUE(appendJsonFloat(out, c.in));
        EXPECT_EQ(out, c.want);
    }
}

TEST(JsonFloat, NonFiniteValuesFailTheDocument) {
    struct Case {
        double in;
        const char* want;
    };
    const Case cases[] = {
        {std::nan(""), "json: unsupported value: NaN"},
        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::string out;
        EXPECT_FALSE(appendJsonFloat(out, c.in));
        // A refused value leaves the output untouched.
        EXPECT_EQ(out, "");

        // The calls go on after the bad value and finish still reports it, so one check at the end
        // covers the whole document.
        jsonWriter w{4};
        w.beginObject();
        w.member("Uptime", 1.5);
        w.member("CPU", c.in);
        w.member("Version", "0.2.1");
        w.endObject();
        auto doc = std::move(w).finish();
        ASSERT_FALSE(doc.has_value());
        EXPECT_EQ(doc.error().Text(), c.want);
    }
}

// One document with every kind of member, for the two layouts.
Result<std::string> sampleDocument(int indent) {
    jsonWriter w{indent};
    w.beginObject();
    w.member("Name", "a<b");
    // The largest 64-bit value has no exact double, so it shows that integers are not written by
    // way of floating point.
    w.member("Count", std::uint64_t{18446744073709551615U});
    w.member("Delta", std::int64_t{-5});
    w.member("On", true);
    w.member("Ratio", 0.25);
    w.key("Empty");
    writeStringList(w, {});
    w.key("Ports");
    writeIntList(w, {8641, 8642});
    w.key("Zone");
    // A zone is written as an empty object, and a null pointer as null.
    writeZone(w, date::locate_zone("UTC"));
    w.key("NoZone");
    writeZone(w, nullptr);
    w.key("Nested");
    w.beginObject();
    w.key("Map");
    writeStringMap(w, {});
    w.key("List");
    writeStringList(w, {"x"});
    w.endObject();
    w.endObject();
    return std::move(w).finish();
}

TEST(JsonWriter, IndentedLayoutPutsEachMemberOnItsOwnLine) {
    const std::string want = R"({
    "Name": "a\u003cb",
    "Count": 18446744073709551615,
    "Delta": -5,
    "On": true,
    "Ratio": 0.25,
    "Empty": [],
    "Ports": [
        8641,
        8642
    ],
    "Zone": {},
    "NoZone": null,
    "Nested": {
        "Map": {},
        "List": [
            "x"
        ]
    }
})";  // no newline after the closing brace
    auto doc = sampleDocument(4);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(*doc, want);

    // Only the tail is compared: it holds three depths, at 2, 4 and 6 blanks, and the closing
    // braces.
    auto two = sampleDocument(2);
    ASSERT_TRUE(two.has_value());
    EXPECT_NE(
        two->find(
            "\n  \"Nested\": {\n    \"Map\": {},\n    \"List\": [\n      \"x\"\n    ]\n  }\n}"),
        std::string::npos)
        << *two;
}

TEST(JsonWriter, CompactLayoutHasNoBlanks) {
    auto doc = sampleDocument(0);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(*doc, R"({"Name":"a\u003cb","Count":18446744073709551615,"Delta":-5,"On":true,)"
                    R"("Ratio":0.25,"Empty":[],"Ports":[8641,8642],"Zone":{},"NoZone":null,)"
                    R"("Nested":{"Map":{},"List":["x"]}})");
}

TEST(JsonWriter, SizeMapKeysAreSortedAsTexts) {
    // Without an indent argument the layout is the compact one.
    jsonWriter w;
    // As text "1024" comes before "128", since 0 is less than 2 in the second place, and
    // "4294967295" comes before "65536". The entry with count 0 is written too.
    writeSizeMap(w, {{128, 1}, {1024, 2}, {65536, 3}, {256, 0}, {4294967295U, 4}});
    auto doc = std::move(w).finish();
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(*doc, R"({"1024":2,"128":1,"256":0,"4294967295":4,"65536":3})");
}

TEST(JsonWriter, StringMapKeysAreSortedAsBytes) {
    jsonWriter w;
    // By bytes, B (0x42) comes before a (0x61), and é, which starts with 0xc3, after all ASCII
    // letters.
    writeStringMap(w, {{"b", "1"}, {"B", "2"}, {"\xc3\xa9", "3"}, {"a", "4"}});
    auto doc = std::move(w).finish();
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(*doc, "{\"B\":\"2\",\"a\":\"4\",\"b\":\"1\",\"\xc3\xa9\":\"3\"}");
}

}  // namespace
}  // namespace wexa
