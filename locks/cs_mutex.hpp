#pragma once
// cs_mutex: the lock contract met by one platform critical section, one call
// per operation. Raises nothing and checks nothing.

#include "locks/hot_path.hpp"
#include "locks/lock_contract.hpp"
#include "platform/critical_section.hpp"

namespace forkbench {

class cs_mutex {
public:
    cs_mutex() noexcept { platform::initialize(section_); }
    ~cs_mutex() { platform::destroy(section_); }
    cs_mutex(cs_mutex const&) = delete;
    cs_mutex& operator=(cs_mutex const&) = delete;

    FORKBENCH_HOT_PATH void lock() noexcept { platform::enter(section_); }
    FORKBENCH_HOT_PATH bool try_lock() noexcept { return platform::try_enter(section_); }
    FORKBENCH_HOT_PATH void unlock() noexcept { platform::leave(section_); }

private:
    platform::critical_section section_;
};

static_assert(lockable<cs_mutex>);
static_assert(sizeof(cs_mutex) == sizeof(platform::critical_section));
static_assert(std::is_standard_layout_v<cs_mutex>);

} // namespace forkbench
