#pragma once
// Names for the cases of a parameterised suite, made from the text that
// describes each (describe(param), found by argument lookup): readable in
// test listings and the same in every build, where GoogleTest's default
// prints the parameter's bytes, pointers included.

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace forkbench::testing {

// Letters, digits and underscores only, as GoogleTest requires of a name.
inline std::string case_name(std::string_view text)
{
    std::string name;
    for (char const c : text)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name.empty() ? "_" : name;
}

struct described {
    template <class Param>
    std::string operator()(::testing::TestParamInfo<Param> const& info) const
    {
        return case_name(describe(info.param));
    }
};

} // namespace forkbench::testing
