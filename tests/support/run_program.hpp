#pragma once
// Runs a program without a shell and collects what it wrote and how it ended.

#include <string>
#include <vector>

#include "support/lines.hpp"

namespace forkbench::testing {

struct program_result {
    std::string out;
    std::string err;
    int exit_code = -1;   // valid when !signalled
    int signal = 0;       // the signal that ended it, if any
    bool signalled = false;
};

program_result run_program(std::string const& path, std::vector<std::string> const& args = {});

} // namespace forkbench::testing
