#pragma once
// A fresh platform event for each test, closed after it.

#include <gtest/gtest.h>

#include "platform/event.hpp"

namespace forkbench::testing {

class EventTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(event, nullptr); }
    void TearDown() override { platform::close_event(event); }
    platform::event_handle event = platform::create_event();
};

} // namespace forkbench::testing
