#pragma once
// Every lock kind of the build's table, as a GoogleTest type list. A case
// is listed with its kind's type (LockContract.FreshMutexIsFree<...bts_kind>),
// the same in every build.

#include <gtest/gtest.h>

#include "forkbench/lock_kinds.hpp"

namespace forkbench::testing {

using every_lock_kind = lock_kinds::all<::testing::Types>;

} // namespace forkbench::testing
