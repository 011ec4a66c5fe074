#pragma once

#include <gtest/gtest.h>

#include "packet/buffer_pools.hpp"

namespace wexa {

// Counts into a fresh statistics record for the test's duration, as NewStats makes one.
class PoolStatsFixture : public ::testing::Test {
protected:
    void SetUp() override { processPoolStats = &counted; }
    void TearDown() override { processPoolStats = nullptr; }

    poolStats counted;
};

}  // namespace wexa
