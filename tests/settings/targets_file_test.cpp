/*
 * Feeds small texts to the parser of the targets file and compares either the two lists it yields
 * or the exact error text. Syntax errors name the line at fault, while a lack of main targets is
 * reported for the file as a whole. A last test goes through the file reader to see that a failed
 * open keeps the system's reason.
 */
#include "settings/targets_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wexa {
namespace {

TEST(TargetsFileTest, ListsCommentsAndFaults) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> targets;  // empty: want the error
        std::vector<std::string> mirror;
        // This field picks the branch in the loop: when it is set, parsing must fail with exactly
        // this text and the two lists above are not looked at.
        std::string error;
    };
    const Case cases[] = {
        {"both lists, comments and blanks",
         "# receivers\n\n  targets = udp://10.0.0.2:9000 , tcp://10.0.0.3:9000 # two\r\n"
         "mirror_targets=UDP://10.0.0.9:9000\n",
         {"udp://10.0.0.2:9000", "tcp://10.0.0.3:9000"},
         {"UDP://10.0.0.9:9000"},
         ""},
        {"no mirror, no final newline", "targets = udp://[::1]:9000", {"udp://[::1]:9000"}, {}, ""},
        {"an empty mirror list", "targets = udp://h:1\nmirror_targets =\n", {"udp://h:1"}, {}, ""},
        {"empty file", "", {}, {}, "no main targets ('targets = ...')"},
        {"an empty main list", "targets = \n", {}, {}, "no main targets ('targets = ...')"},
        {"only a mirror",
         "mirror_targets = udp://h:1\n",
         {},
         {},
         "no main targets ('targets = ...')"},
        {"unknown key",
         "targets = udp://h:1\nmirror = udp://h:2\n",
         {},
         {},
         "line 2: unknown key 'mirror'"},
        {"a key twice",
         "targets = udp://h:1\n# again\ntargets = udp://h:2\n",
         {},
         {},
         "line 3: 'targets' given twice"},
        {"no equals sign",
         "targets udp://h:1\n",
         {},
         {},
         "line 1: want 'targets = ...' or 'mirror_targets = ...'"},
        {"a stray comma",
         "targets = udp://h:1,,udp://h:2\n",
         {},
         {},
         "line 1: empty target in the list"},
        {"a trailing comma", "targets = udp://h:1,\n", {}, {}, "line 1: empty target in the list"},
        {"unknown scheme",
         "targets = http://h:1\n",
         {},
         {},
         "line 1: cannot parse target 'http://h:1': unknown scheme 'http'"},
        {"not a URL",
         "targets = udp://h:1\nmirror_targets = ::\n",
         {},
         {},
         "line 2: cannot parse target '::'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ParseTargetsFile(c.text);
        if (!c.error.empty()) {
            // Stops the test here if parsing succeeded, since there would be no error to read on
            // the next line.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().Text(), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(got->targets, c.targets);
        EXPECT_EQ(got->mirrorTargets, c.mirror);
    }
}

TEST(TargetsFileTest, AMissingFileSaysWhy) {
    const auto got = ReadTargetsFile("/nonexistent/targets");
    ASSERT_FALSE(got.has_value());
    // The whole text is compared, so the path is not part of it.
    EXPECT_EQ(got.error().Text(), "cannot open: No such file or directory");
}

}  // namespace
}  // namespace wexa
