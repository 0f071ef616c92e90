/*
 * One pass over the lines notes where each philosopher starts and ends, stopping at the first
 * malformed, out-of-range or repeated line; a second pass over the numbers finds missing or
 * misordered pairs.
 */
#pragma once
// Checks the lines a dinner writes: one starting and one ending line per
// philosopher 1..N, each whole, starting before ending.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace forkbench::testing {

inline ::testing::AssertionResult philosopher_lines_ok(std::vector<std::string> const& lines, unsigned count)
{
    // Indexed by philosopher number, slot 0 unused; -1 means not seen, as 0 is a valid line index.
    std::vector<int> started(count + 1, -1), ended(count + 1, -1);
    std::regex const pattern("Thread ([1-9][0-9]*) (starting|ending)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        // The whole line must match, so two outputs run together fail here, as does "Thread 07
        // ending".
        if (!std::regex_match(lines[i], m, pattern))
            return ::testing::AssertionFailure() << "line " << i + 1 << " is not a philosopher line: '"
                                                 << lines[i] << "'";
        unsigned long const n = std::stoul(m[1]);
        // Guards the indexing below: with count 5 the last slot is 5.
        if (n < 1 || n > count)
            return ::testing::AssertionFailure() << "philosopher " << n << " of " << count;
        std::vector<int>& seen = m[2] == "starting" ? started : ended;
        if (seen[n] != -1)
            return ::testing::AssertionFailure() << "line '" << lines[i] << "' appears twice";
        seen[n] = static_cast<int>(i);
    }
    for (unsigned n = 1; n <= count; ++n) {
        if (started[n] == -1 || ended[n] == -1)
            return ::testing::AssertionFailure() << "philosopher " << n << " is missing a line";
        // Different philosophers' lines may interleave freely.
        if (started[n] > ended[n])
            return ::testing::AssertionFailure() << "philosopher " << n << " ended before it started";
    }
    return ::testing::AssertionSuccess();
}

} // namespace forkbench::testing
