// The programs themselves, run as a user runs them: every deliverable built
// with a small meal count, and one with the real one.

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/output_check.hpp"
#include "support/run_program.hpp"

namespace forkbench {
namespace {

struct deliverable {
    std::string name;
    std::string path;
    unsigned philosophers = 0;
    std::string kind;
    std::string role; // program, reference or extra
    std::string yield;   // off or on
    std::string padding; // bytes
};

std::vector<deliverable> manifest(std::string const& dir)
{
    std::vector<deliverable> rows;
    std::ifstream in(dir + "/deliverables.tsv");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> cells;
        for (std::string cell; std::getline(fields, cell, '\t');)
            cells.push_back(cell);
        if (cells.size() < 8)
            throw std::runtime_error("deliverables.tsv: a short row: " + line);
        rows.push_back({cells[0], dir + "/" + cells[0], static_cast<unsigned>(std::stoul(cells[3])), cells[1],
                        cells[6], cells[2], cells[4]});
    }
    return rows;
}

void check_run(deliverable const& d)
{
    auto const r = testing::run_program(d.path);
    ASSERT_FALSE(r.signalled) << d.name << " ended by signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "") << "nothing may go to standard error";

    bool whole = false;
    auto lines = testing::split_lines(r.out, &whole);
    EXPECT_TRUE(whole) << "the last line is cut";
    // Two lines for each philosopher and the time line: 11 for a table of five. The assertion also
    // ensures that lines.back() below has a line to return.
    ASSERT_EQ(lines.size(), 2 * d.philosophers + 1);
    // The sign allows for a clock set back during the run, the exponent for the default stream
    // format of large and small values.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(" time = -?[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?")))
        << "'" << lines.back() << "'";
    lines.pop_back();
    EXPECT_TRUE(testing::philosopher_lines_ok(lines, d.philosophers));
}

class SmallMeals : public ::testing::TestWithParam<deliverable> {};

TEST_P(SmallMeals, WellFormedRun) { check_run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Deliverables, SmallMeals, ::testing::ValuesIn(manifest(FORKBENCH_SMALL_MEALS_DIR)),
                         [](auto const& info) { return info.param.name; });

// Each program under its kind's name. A build of every one: the 35 of the
// three kinds and twelve of every other kind of the table (the references, a
// user's own). A build of the covering ones: three of every kind, taking
// every value of each setting, and over the kinds every value of one setting
// beside every value of each other.
TEST(SmallMeals, EveryKindIsBuiltAsTheBuildSays)
{
    auto const rows = manifest(FORKBENCH_SMALL_MEALS_DIR);
    std::map<std::string, std::vector<deliverable>> kinds;
    for (auto const& d : rows) {
        EXPECT_NE(d.name, "forkbench") << "the all-default combination is not delivered";
        EXPECT_TRUE(d.role == "program" || d.role == "reference" || d.role == "extra") << d.name << ": role " << d.role;
        if (d.role != "program") // the programs' own kinds: the first is named by no tag
            EXPECT_EQ(d.name.rfind("forkbench_" + d.kind, 0), 0u) << d.name;
        kinds[d.kind].push_back(d);
    }
    for (char const* kind : {"count", "bts", "cs", "std", "ticket", "mcs", "ttas", "futex"})
        EXPECT_EQ(kinds.count(kind), 1u) << "the kind " << kind;
    if (!FORKBENCH_SMALL_MEALS_COVERING) {
        std::size_t programs = 0;
        for (auto const& [kind, built] : kinds) {
            if (built.front().role == "program")
                programs += built.size();
            else
                EXPECT_EQ(built.size(), 12u) << kind;
        }
        EXPECT_EQ(programs, 35u);
        return;
    }
    using setting = std::string (*)(deliverable const&);
    setting const settings[] = {[](deliverable const& d) { return d.yield; },
                                [](deliverable const& d) { return std::to_string(d.philosophers); },
                                [](deliverable const& d) { return d.padding; }};
    std::size_t const values[] = {2, 3, 2};
    std::map<std::pair<std::size_t, std::size_t>, std::set<std::pair<std::string, std::string>>> pairs;
    for (auto const& [kind, built] : kinds) {
        EXPECT_EQ(built.size(), 3u) << kind;
        for (std::size_t s = 0; s < 3; ++s) {
            std::set<std::string> seen;
            for (auto const& d : built)
                seen.insert(settings[s](d));
            EXPECT_EQ(seen.size(), values[s]) << kind << ": every value of setting " << s;
            for (std::size_t t = s + 1; t < 3; ++t)
                for (auto const& d : built)
                    pairs[{s, t}].insert({settings[s](d), settings[t](d)});
        }
    }
    for (auto const& [which, seen] : pairs)
        EXPECT_EQ(seen.size(), values[which.first] * values[which.second])
            << "settings " << which.first << " and " << which.second << ": every pair of values";
}

TEST(RealMeals, ForkbenchCs)
{
    deliverable const d{"forkbench_cs", std::string(FORKBENCH_REAL_DIR) + "/forkbench_cs", 5, "cs", "program", "off", "8000"};
    check_run(d);
}

} // namespace
} // namespace forkbench
