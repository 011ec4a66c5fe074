/*
 * These tests cover the option library from the inside out: text conversion first, then building
 * options and configs, then Parse filling a record. The conversion cases are tables run through
 * one checker. The Parse tests share a fixture that holds a full option table, the bindings from
 * option names to record fields, and guards for the environment and command line. Each Parse test
 * sets variables or arguments first, parses, then compares the record or the error text. Both
 * sources are process-wide state, so changes to them go through the guards, which undo them when
 * the fixture is destroyed.
 */
#include "gonf/config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "gonf/env_fixture.hpp"

namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// A conversion case: the text, and either the value or the exact error text.
template <class T>
struct convCase {
    // Must not be null, since the checker appends it to a std::string.
    const char* text;
    // An empty optional, written {} in the tables, means the conversion must fail with exactly
    // err.
    std::optional<T> want;
    const char* err = "";
};

// T has to be named at the call, because it can't be deduced from a braced list. A mismatch
// between value and error ends the whole table, so later cases aren't reached.
template <class T>
void checkConversions(const std::vector<convCase<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{"text \""} + c.text + "\"");
        auto got = gonf::convertStr<T>(c.text);
        // This has to be an ASSERT: the lines below read the value or the error according to
        // c.want, which is valid only if got holds the same kind.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().Text());
        if (c.want) {
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_EQ(got.error().Text(), c.err);
        }
    }
}

// Also used by the Parse tests, which expect it behind the prefix "error for on: ".
const char* const boolErr = R"(bool env var should be "1" or "0")";

// Matching is exact: case counts, blanks aren't trimmed, and empty text is an error rather than
// false.
TEST(ConvertStr, AcceptsOnlyTheSixBooleanWords) {
    checkConversions<bool>({{"1", true},
                            {"yes", true},
                            {"on", true},
                            {"0", false},
                            {"no", false},
                            {"off", false},
                            {"true", {}, boolErr},
                            {"false", {}, boolErr},
                            {"ON", {}, boolErr},
                            {"Yes", {}, boolErr},
                            {" 1", {}, boolErr},
                            {"", {}, boolErr}});
}

// Bad form and overflow give different messages. One step past either bound, such as
// 9223372036854775808, is "value out of range", while a sign without digits is "invalid syntax".
// Leading zeros don't switch to octal, so "007" is 7.
TEST(ConvertStr, Int64IsStrictDecimalAndQuotesTheTextInErrors) {
    checkConversions<std::int64_t>({
        {"8080", 8080},
        {"+5", 5},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", int64Max},
        {"-9223372036854775808", int64Min},
        {"abc", {}, R"(parsing "abc": invalid syntax)"},
        {"", {}, R"(parsing "": invalid syntax)"},
        {"+", {}, R"(parsing "+": invalid syntax)"},
        {"+-5", {}, R"(parsing "+-5": invalid syntax)"},
        {" 1", {}, R"(parsing " 1": invalid syntax)"},
        {"1_000", {}, R"(parsing "1_000": invalid syntax)"},
        {"0x10", {}, R"(parsing "0x10": invalid syntax)"},
        {"1.5", {}, R"(parsing "1.5": invalid syntax)"},
        {"9223372036854775808", {}, R"(parsing "9223372036854775808": value out of range)"},
        {"-9223372036854775809", {}, R"(parsing "-9223372036854775809": value out of range)"},
    });
}

// The number is parsed in a wider type and then cut to eight bits: 300 is 256 + 44 and gives 44,
// and -1 gives 255. Text too large for the wider type still fails.
TEST(ConvertStr, Uint8KeepsTheLowEightBitsWithoutRangeCheck) {
    checkConversions<std::uint8_t>({
        {"7", 7},
        {"255", 255},
        {"256", 0},
        {"300", 44},
        {"-1", 255},
        {"x", {}, R"(parsing "x": invalid syntax)"},
        {"99999999999999999999", {}, R"(parsing "99999999999999999999": value out of range)"},
    });
}

// The result has one item more than there are commas, so empty text gives a list with one empty
// string, not an empty list.
TEST(ConvertStr, TextListsSplitAtEveryCommaWithoutTrimming) {
    using list = std::vector<std::string>;
    checkConversions<list>({
        {"a,b", list{"a", "b"}},
        {"a, b", list{"a", " b"}},
        {"", list{""}},
        {"a,", list{"a", ""}},
        {"a,,b", list{"a", "", "b"}},
    });
}

// Unlike a single integer, a bad item isn't reported. Malformed items, including " 8652" with its
// blank, become 0, and numbers out of range become the nearest int64 bound.
TEST(ConvertStr, IntegerListsNeverFailButZeroOrClampBadItems) {
    using list = std::vector<std::int64_t>;
    checkConversions<list>({
        {"8651,8652", list{8651, 8652}},
        {"8651, 8652", list{8651, 0}},
        {"1,,2", list{1, 0, 2}},
        {"", list{0}},
        {"abc", list{0}},
        {"-3,+4", list{-3, 4}},
        {"99999999999999999999,-99999999999999999999", list{int64Max, int64Min}},
    });
}

TEST(ConvertStr, TextIsKeptAsGiven) {
    checkConversions<std::string>({{" a, b ", std::string{" a, b "}}, {"", std::string{}}});
}

// Support goes by exact type: int is refused although std::int64_t works, and a list of uint8 is
// refused although a single one converts. The messages use the library's own type names, so double
// appears as float64.
TEST(ConvertStr, UnsupportedTypesNameTheProblem) {
    EXPECT_EQ(gonf::convertStr<double>("1").error().Text(), "unknown type");
    EXPECT_EQ(gonf::convertStr<int>("1").error().Text(), "unknown type");
    EXPECT_EQ(gonf::convertStr<std::vector<bool>>("1").error().Text(),
              "only string slices allowed, bool given");
    EXPECT_EQ(gonf::convertStr<std::vector<double>>("1").error().Text(),
              "only string slices allowed, float64 given");
    EXPECT_EQ(gonf::convertStr<std::vector<std::uint8_t>>("1").error().Text(),
              "only string slices allowed, uint8 given");
}

TEST(NewOption, AppliesParametersInOrder) {
    // The parameter of kind 99 is unknown and must be passed over without disturbing those after
    // it.
    const auto opt = gonf::NewOption(
        "ports", {gonf::Env("FIRST"), gonf::Flag("p"), gonf::Flags({"port", "ports"}),
                  gonf::Env("SECOND"), gonf::Desc("ports to use"), gonf::Param{99, {}},
                  gonf::Default(std::int64_t{1}), gonf::AllowEmptyString(true)});
    EXPECT_EQ(opt.name, "ports");
    EXPECT_EQ(opt.envName, "SECOND");  // a later one replaces an earlier one
    // Flag and Flags add to the list, where Env replaces, and the order is kept because it later
    // decides which flag wins.
    EXPECT_EQ(opt.cliFlags, (std::vector<std::string>{"p", "port", "ports"}));
    EXPECT_EQ(opt.desc, "ports to use");
    EXPECT_TRUE(opt.defValSet);
    // any_cast needs the exact stored type, so the default has to be given as std::int64_t{1}; a
    // plain 1 would be stored as int and throw here.
    EXPECT_EQ(std::any_cast<std::int64_t>(opt.defVal), 1);
    EXPECT_FALSE(opt.isMandatory);
    EXPECT_TRUE(opt.allowEmptyString);

    const auto bare = gonf::NewOption("bare", {});
    EXPECT_TRUE(bare.envName.empty());  // nothing is derived from the name
    EXPECT_TRUE(bare.cliFlags.empty());
    EXPECT_FALSE(bare.defValSet);

    // An environment parameter holding an int instead of text is a programming error, so it throws
    // rather than returning an error value.
    EXPECT_THROW(gonf::NewOption("bad", {gonf::Param{gonf::optTypeEnv, 5}}), std::logic_error);
}

TEST(NewConfig, LaterOptionWithTheSameNameWins) {
    const auto cfg = gonf::NewConfig(
        {gonf::NewOption("a", {gonf::Env("ONE")}), gonf::NewOption("a", {gonf::Env("TWO")})});
    ASSERT_EQ(cfg.options.size(), 1U);
    EXPECT_EQ(cfg.options.at("a").envName, "TWO");
}

// A record in the shape the settings use, with every supported field type.
struct sample {
    std::string Name;
    bool On = false;
    std::vector<std::string> Items;
    std::vector<std::int64_t> Ports;
    // Differs from the table's default of 60, so a test can tell a field that was never reached
    // from one that was defaulted.
    std::int64_t Count = -1;
    std::uint8_t Small = 0;
    std::string Untouched = "keep";
    // convertStr refuses the types of Ratio and Bits. They can take a default but not text.
    double Ratio = 0.5;
    std::vector<bool> Bits;
};

class ParseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A variable left over from the calling shell would win over flags and defaults, so each
        // one the table reads is cleared first. Unset remembers the old value for the guard to put
        // back.
        for (const char* name : {"GONFT_NAME", "GONFT_ON", "GONFT_ITEMS", "GONFT_PORTS",
                                 "GONFT_COUNT", "GONFT_SMALL", "GONFT_RATIO", "GONFT_BITS"}) {
            env.Unset(name);
        }
    }

    // Only the parameters of "name" vary between tests. It is bound first, so its errors show
    // before any other option is looked at.
    static gonf::Config table(std::vector<gonf::Param> nameParams) {
        using namespace gonf;
        // "small", "ratio" and "bits" have no flag and can only come from the environment or their
        // default. Each default is given in its field's own type, because Parse doesn't convert
        // defaults.
        return NewConfig({
            NewOption("name", std::move(nameParams)),
            NewOption("on", {Env("GONFT_ON"), Flag("on"), Default(false)}),
            NewOption("items",
                      {Env("GONFT_ITEMS"), Flag("items"), Default(std::vector<std::string>{"d"})}),
            NewOption("ports", {Env("GONFT_PORTS"), Flag("ports"),
                                Default(std::vector<std::int64_t>{8651})}),
            NewOption("count", {Env("GONFT_COUNT"), Flag("count"), Default(std::int64_t{60})}),
            NewOption("small", {Env("GONFT_SMALL"), Default(std::uint8_t{3})}),
            NewOption("ratio", {Env("GONFT_RATIO"), Default(0.25)}),
            NewOption("bits", {Env("GONFT_BITS"), Default(std::vector<bool>{})}),
        });
    }
    static gonf::Config table() {
        return table({gonf::Env("GONFT_NAME"), gonf::Flags({"name", "alias"}),
                      gonf::Default("dflt"), gonf::Desc("a name")});
    }

    // Fields are filled in this order, and tests depend on it: name before items, items before
    // count, ratio before bits. The entry with the empty name belongs to no option, and Parse must
    // leave its field alone.
    static const std::vector<gonf::Binding<sample>>& bindings() {
        static const std::vector<gonf::Binding<sample>> b{
            {"name", &sample::Name},   {"on", &sample::On},       {"items", &sample::Items},
            {"ports", &sample::Ports}, {"count", &sample::Count}, {"small", &sample::Small},
            {"", &sample::Untouched},  {"ratio", &sample::Ratio}, {"bits", &sample::Bits}};
        return b;
    }

    // Parses the full table into rec; returns the error text, or "" on success.
    std::string parse(const gonf::Config& cfg) {
        auto err = cfg.Parse(&rec, bindings());
        return err ? err->Text() : "";
    }

    gonftest::envGuard env;
    // Starts with an empty argument list, so the test program's own arguments are never parsed as
    // options.
    gonftest::commandLineGuard cli;
    // Fresh for each test, but kept across several parse calls within one.
    sample rec;
};

TEST_F(ParseTest, DefaultsFillEveryFieldAndUnnamedFieldsKeepTheirValue) {
    ASSERT_EQ(parse(table()), "");
    EXPECT_EQ(rec.Name, "dflt");
    EXPECT_FALSE(rec.On);
    EXPECT_EQ(rec.Items, (std::vector<std::string>{"d"}));
    EXPECT_EQ(rec.Ports, (std::vector<std::int64_t>{8651}));
    EXPECT_EQ(rec.Count, 60);
    EXPECT_EQ(rec.Small, 3);
    EXPECT_EQ(rec.Untouched, "keep");
    EXPECT_EQ(rec.Ratio, 0.25);  // an unsupported type may still take its default
}

TEST_F(ParseTest, PresentEnvironmentVariableWinsOverFlags) {
    env.Set("GONFT_ON", "on");
    env.Set("GONFT_COUNT", "7");
    // Covers both spellings, a separate value and one after "=". The source is chosen per option:
    // "on" and "count" ignore their flags, while "ports" uses its own.
    cli.Args({"-on", "0", "-count=8", "-ports", "1,2"});
    ASSERT_EQ(parse(table()), "");
    EXPECT_TRUE(rec.On);
    EXPECT_EQ(rec.Count, 7);
    EXPECT_EQ(rec.Ports, (std::vector<std::int64_t>{1, 2}));  // no variable: the flag
}

// A variable that is set but empty still counts as present for a text option, so the flag is
// skipped and the default is used, not "fromflag".
TEST_F(ParseTest, EmptyEnvironmentTextFallsBackToTheDefaultWithoutAskingTheFlags) {
    env.Set("GONFT_NAME", "");
    cli.Args({"-name", "fromflag"});
    ASSERT_EQ(parse(table()), "");
    EXPECT_EQ(rec.Name, "dflt");
}

TEST_F(ParseTest, EmptyEnvironmentTextCountsWhenAllowed) {
    env.Set("GONFT_NAME", "");
    ASSERT_EQ(parse(table(
                  {gonf::Env("GONFT_NAME"), gonf::Default("dflt"), gonf::AllowEmptyString(true)})),
              "");
    EXPECT_EQ(rec.Name, "");
}

// The fallback to the default for empty text applies to string fields only. Other types convert ""
// by their usual rules: lists get one item, bool and integer fail.
TEST_F(ParseTest, EmptyEnvironmentTextOfOtherTypesIsConverted) {
    env.Set("GONFT_ITEMS", "");
    env.Set("GONFT_PORTS", "");
    ASSERT_EQ(parse(table()), "");
    EXPECT_EQ(rec.Items, (std::vector<std::string>{""}));
    EXPECT_EQ(rec.Ports, (std::vector<std::int64_t>{0}));

    env.Set("GONFT_ON", "");
    EXPECT_EQ(parse(table()), std::string{"error for on: "} + boolErr);
    // "on" is filled before "count", so its error would hide the one expected next.
    env.Unset("GONFT_ON");
    env.Set("GONFT_COUNT", "");
    EXPECT_EQ(parse(table()), R"(error for count: parsing "": invalid syntax)");
}

// The order is that of the option's declaration, name before alias, not that of the command line.
// An empty flag value counts as not given, so "-name=" lets alias supply "b".
TEST_F(ParseTest, FirstNonEmptyFlagInDeclarationOrderWins) {
    struct Case {
        std::vector<std::string> args;
        const char* want;
    };
    const Case cases[] = {
        {{"-alias", "b", "-name", "a"}, "a"},
        {{"-name=", "-alias", "b"}, "b"},
        {{"-name", "", "--alias="}, "dflt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        cli.Args(c.args);
        ASSERT_EQ(parse(table()), "");
        EXPECT_EQ(rec.Name, c.want);
    }
}

TEST_F(ParseTest, FlagValuesAreConvertedAndTheirErrorsReported) {
    cli.Args({"-on", "true"});
    EXPECT_EQ(parse(table()), std::string{"error for on: "} + boolErr);
    // Args replaces the earlier arguments, so "on" is back to its default and Parse gets as far as
    // "count".
    cli.Args({"--count", "12x"});
    EXPECT_EQ(parse(table()), R"(error for count: parsing "12x": invalid syntax)");
}

TEST_F(ParseTest, MissingValuesAndOptions) {
    struct Case {
        const char* what;
        std::vector<gonf::Param> nameParams;
        const char* err;
    };
    // A mandatory option fails even when it has a default, and a default of the wrong type is
    // reported instead of converted.
    const Case cases[] = {
        {"mandatory",
         {gonf::Env("GONFT_NAME"), gonf::Mandatory()},
         "error for name: missing mandatory config option"},
        {"mandatory with default",
         {gonf::Mandatory(), gonf::Default("x")},
         "error for name: missing mandatory config option"},
        {"no default", {gonf::Env("GONFT_NAME")}, "error for name: default value not defined"},
        {"default of another type",
         {gonf::Default(std::int64_t{1})},
         "error for name: default value does not have the field's type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(table(c.nameParams)), c.err);
    }
    // A variable that is present but empty doesn't satisfy a mandatory option either.
    env.Set("GONFT_NAME", "");
    EXPECT_EQ(parse(table({gonf::Env("GONFT_NAME"), gonf::Flag("name"), gonf::Mandatory()})),
              "error for name: missing mandatory config option");
}

TEST_F(ParseTest, FirstFailingFieldStopsTheFillAfterEarlierFieldsTookTheirValues) {
    env.Set("GONFT_NAME", "given");
    env.Set("GONFT_COUNT", "5");
    auto cfg = table();
    // The binding for "items" stays, so Parse meets a field whose option is gone.
    cfg.options.erase("items");
    EXPECT_EQ(parse(cfg), "error for items: option not found");
    EXPECT_EQ(rec.Name, "given");
    EXPECT_EQ(rec.Count, -1);  // after the failing field: untouched
}

TEST_F(ParseTest, UnsupportedFieldTypesFailOnceAValueIsGiven) {
    env.Set("GONFT_RATIO", "1.5");
    EXPECT_EQ(parse(table()), "error for ratio: unknown type");
    // "ratio" comes before "bits", so its error has to be cleared first.
    env.Unset("GONFT_RATIO");
    env.Set("GONFT_BITS", "1,0");
    EXPECT_EQ(parse(table()), "error for bits: only string slices allowed, bool given");
}

TEST_F(ParseTest, DestinationMustBeAPointerToARecordAndFlagsAreParsedAnyway) {
    int parsed = 0;
    // Counts the calls instead of parsing. It refers to a local variable, which is fine because
    // cli restores the hook after the test and nothing calls it in between.
    gonf::parseFlags = [&parsed] { ++parsed; };
    const auto cfg = table();
    int notRecord = 0;
    EXPECT_EQ(cfg.Parse(sample{}, bindings())->Text(), "should be pointer");
    EXPECT_EQ(cfg.Parse(&notRecord, bindings())->Text(), "should be a pointer to a struct");
    EXPECT_EQ(cfg.Parse(static_cast<sample*>(nullptr), bindings())->Text(),
              "should be a pointer to a struct");
    // One call for each refused destination: a record by value, a pointer to an int and a null
    // record pointer.
    EXPECT_EQ(parsed, 3);
}

TEST_F(ParseTest, RegistersEveryFlagWithItsDescriptionAsHelp) {
    cli.Args({"-h"});
    // The result is ignored: only the help output, the recorded exit status and the registered
    // flags matter here. The exit hook merely notes the status, so the test carries on after the
    // usage text.
    parse(table());
    EXPECT_EQ(cli.ExitStatus, 2);
    EXPECT_NE(cli.Output.find("  -alias value\n    \ta name\n"), std::string::npos) << cli.Output;
    EXPECT_NE(cli.Output.find("  -name value\n    \ta name\n"), std::string::npos);
    EXPECT_NE(cli.Output.find("  -ports value\n"), std::string::npos);
    EXPECT_EQ(gonf::flags.count("count"), 1U);
    EXPECT_EQ(gonf::flags.count("small"), 0U);  // declared without flags
}

TEST_F(ParseTest, TwoOptionsDeclaringOneFlagIsAProgrammingError) {
    auto cfg = table();
    // "twin" has no binding, yet its flag still clashes: flags are registered for the options in
    // the config, not just for bound fields.
    cfg.options["twin"] = gonf::NewOption("twin", {gonf::Flag("count")});
    EXPECT_THROW(parse(cfg), std::logic_error);
}

}  // namespace
