// The programs themselves, run as a user runs them: every deliverable built
// with a small meal count, and one with the real one.

#include <fstream>
#include <regex>
#include <sstream>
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
};

std::vector<deliverable> manifest(std::string const& dir)
{
    std::vector<deliverable> rows;
    std::ifstream in(dir + "/deliverables.tsv");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, kind, yield, count;
        fields >> name >> kind >> yield >> count;
        rows.push_back({name, dir + "/" + name, static_cast<unsigned>(std::stoul(count)), kind});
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

TEST(SmallMeals, AllThirtyFiveAreBuiltAndTheTwelveReferences)
{
    auto const rows = manifest(FORKBENCH_SMALL_MEALS_DIR);
    std::size_t references = 0;
    for (auto const& d : rows) {
        EXPECT_NE(d.name, "forkbench") << "the all-default combination is not delivered";
        if (d.kind == "std") {
            ++references;
            EXPECT_EQ(d.name.rfind("forkbench_std", 0), 0u) << d.name;
        }
    }
    EXPECT_EQ(rows.size() - references, 35u);
    EXPECT_EQ(references, 12u);
}

TEST(RealMeals, ForkbenchCs)
{
    deliverable const d{"forkbench_cs", std::string(FORKBENCH_REAL_DIR) + "/forkbench_cs", 5, "cs"};
    check_run(d);
}

} // namespace
} // namespace forkbench
