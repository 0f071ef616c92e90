// The programs themselves, run as a user runs them: every deliverable built
// with a small meal count, and one with the real one.

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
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
                        cells[6]});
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
    ASSERT_EQ(lines.size(), 2 * d.philosophers + 1);
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(" time = -?[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?")))
        << "'" << lines.back() << "'";
    lines.pop_back();
    EXPECT_TRUE(testing::philosopher_lines_ok(lines, d.philosophers));
}

class SmallMeals : public ::testing::TestWithParam<deliverable> {};

TEST_P(SmallMeals, WellFormedRun) { check_run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Deliverables, SmallMeals, ::testing::ValuesIn(manifest(FORKBENCH_SMALL_MEALS_DIR)),
                         [](auto const& info) { return info.param.name; });

// The 35 of the three kinds, and twelve of every other kind of the table (the
// references, a user's own), each under its kind's name.
TEST(SmallMeals, AllThirtyFiveAreBuiltAndTwelveOfEveryOtherKind)
{
    auto const rows = manifest(FORKBENCH_SMALL_MEALS_DIR);
    std::size_t programs = 0;
    std::map<std::string, std::size_t> others;
    for (auto const& d : rows) {
        EXPECT_NE(d.name, "forkbench") << "the all-default combination is not delivered";
        if (d.role == "program") {
            ++programs;
            continue;
        }
        EXPECT_TRUE(d.role == "reference" || d.role == "extra") << d.name << ": role " << d.role;
        ++others[d.kind];
        EXPECT_EQ(d.name.rfind("forkbench_" + d.kind, 0), 0u) << d.name;
    }
    EXPECT_EQ(programs, 35u);
    for (char const* reference : {"std", "ticket", "mcs", "ttas", "futex"})
        EXPECT_EQ(others.count(reference), 1u) << "the reference kind " << reference;
    for (auto const& [kind, count] : others)
        EXPECT_EQ(count, 12u) << kind;
}

TEST(RealMeals, ForkbenchCs)
{
    deliverable const d{"forkbench_cs", std::string(FORKBENCH_REAL_DIR) + "/forkbench_cs", 5, "cs", "program"};
    check_run(d);
}

} // namespace
} // namespace forkbench
