#pragma once
// Fixture for a lock kind bound to recording events: a fresh log for every
// test, and no event left open once the test's mutexes are gone.

#include <gtest/gtest.h>

#include "support/recording_events.hpp"

namespace forkbench::testing {

template <class Events>
class recorded_events_test : public ::testing::Test {
protected:
    void SetUp() override { Events::reset(); }
    void TearDown() override { EXPECT_EQ(log.open(), 0) << "an event was left open"; }
    event_log& log = Events::log();
};

} // namespace forkbench::testing
