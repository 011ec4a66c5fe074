#include "settings/target_group.hpp"

#include <gtest/gtest.h>

namespace {

using list = std::vector<std::string>;

TEST(NewTargetGroup, SplitsTargetsByTransportOrRejectsThem) {
    const std::string nulTarget{"udp://a:1\0b", 11};  // not cut short at the NUL
    struct Case {
        list targets;
        list tcp;
        list udp;
        std::string err;  // empty: accepted
    };
    const Case cases[] = {
        {{"tcp://10.0.0.1:7000", "udp://10.0.0.2:7001", "tcp://10.0.0.3:7002"},
         {"10.0.0.1:7000", "10.0.0.3:7002"},
         {"10.0.0.2:7001"},
         ""},
        {{"udp://10.0.0.1:9000", "udp://10.0.0.1:9000"},
         {},
         {"10.0.0.1:9000", "10.0.0.1:9000"},
         ""},
        {{"UDP://10.0.0.1:9000"}, {}, {"10.0.0.1:9000"}, ""},
        {{"udp://10.0.0.1:9000/any/path?q=1"}, {}, {"10.0.0.1:9000"}, ""},
        {{"udp://user:secret@10.0.0.1:9000/any/path?q=1#frag"}, {}, {"10.0.0.1:9000"}, ""},
        {{"udp:10.0.0.1:9000"}, {}, {""}, ""},
        {{"tcp://receiver.example:9000"}, {"receiver.example:9000"}, {}, ""},
        {{"tcp://[::1]:9000"}, {"[::1]:9000"}, {}, ""},
        {{"tcp://[::1]"}, {"[::1]"}, {}, ""},
        {{"tcp://host"}, {"host"}, {}, ""},
        {{}, {}, {}, ""},
        {{"10.0.0.1:9000"}, {}, {}, "cannot parse target '10.0.0.1:9000'"},
        {{"localhost:9000"},
         {},
         {},
         "cannot parse target 'localhost:9000': unknown scheme 'localhost'"},
        {{""}, {}, {}, "cannot parse target '': unknown scheme ''"},
        {{"udp://a:1", ""}, {}, {}, "cannot parse target '': unknown scheme ''"},
        {{"HTTP://a:1"}, {}, {}, "cannot parse target 'HTTP://a:1': unknown scheme 'http'"},
        {{" udp://10.0.0.1:9000"}, {}, {}, "cannot parse target ' udp://10.0.0.1:9000'"},
        {{"tcp://host:abc"}, {}, {}, "cannot parse target 'tcp://host:abc'"},
        {{nulTarget}, {}, {}, "cannot parse target '" + nulTarget + "'"},
        {{"udp://a:1", "tcp://b:x", "bad"}, {}, {}, "cannot parse target 'tcp://b:x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.targets));
        auto group = wexa::newTargetGroup(c.targets, 100);
        if (!c.err.empty()) {
            ASSERT_FALSE(group);
            EXPECT_EQ(group.error().Text(), c.err);
            continue;
        }
        ASSERT_TRUE(group) << group.error().Text();
        EXPECT_EQ((*group)->tcpTargets, c.tcp);
        EXPECT_EQ((*group)->udpTargets, c.udp);
        EXPECT_EQ((*group)->weightPerc, 100);
        EXPECT_TRUE((*group)->active);
    }
}

}  // namespace
