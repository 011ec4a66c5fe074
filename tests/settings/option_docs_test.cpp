#include "settings/option_docs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace wexa {
namespace {

// Every core option has its docs and every docs row names one: the docs cannot leave a
// setting out or keep one that is gone.
TEST(OptionDocs, CoreOptionsAndTheirDocsMatch) {
    const auto core = CoreOptionsDocumented();
    ASSERT_TRUE(core) << core.error().Text();
    EXPECT_EQ(core->size(), coreOptionDocs().size());
}

TEST(OptionDocs, EveryOptionIsShownWithVariableFlagDefaultRangeAndMeaning) {
    auto all = *CoreOptionsDocumented();
    for (auto& o : ExtraOptionsDocumented()) {
        all.push_back(std::move(o));
    }
    std::map<std::string, documentedOption> byEnv;
    for (const auto& o : all) {
        SCOPED_TRACE(o.name);
        EXPECT_FALSE(o.env.empty());
        EXPECT_FALSE(o.flag.empty());
        EXPECT_FALSE(o.meaning.empty()) << "no docs text";
        EXPECT_FALSE(o.defaultText.empty());
        byEnv[o.env] = o;
    }
    struct Case {
        const char* env;
        const char* defaultValue;  // as the default file sets it
        const char* defaultText;
        const char* range;
    };
    const Case cases[] = {
        {"WEXA_TARGETS", "", "none, mandatory", ""},
        {"LISTEN_TCP", "8651", "8651", ""},
        {"API_IP", "", "empty (all addresses)", ""},
        {"TZ", "Asia/Irkutsk", "Asia/Irkutsk", ""},
        {"VERBOSE", "off", "off", "on or off"},
        {"API_MAX_CONNS", "128", "128", "at least 1"},
        {"API_IDLE_TIMEOUT", "60", "60", "1 to 31536000"},
        {"TCP_CONNECT_TIMEOUT", "0", "0 (off)", "0 to 31536000"},
        {"UDP_READERS", "1", "1", "1 to 16"},
        {"METRICS_ADDR", "", "empty (off)", ""},
        {"UDP_FAST_PATH", "off", "off", "on or off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        ASSERT_EQ(byEnv.count(c.env), 1U);
        const auto& o = byEnv.at(c.env);
        EXPECT_EQ(o.defaultValue, c.defaultValue);
        EXPECT_EQ(o.defaultText, c.defaultText);
        EXPECT_EQ(o.range, c.range);
        EXPECT_EQ(o.mandatory, o.defaultText == "none, mandatory");
    }
}

}  // namespace
}  // namespace wexa
