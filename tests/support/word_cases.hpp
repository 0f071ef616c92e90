#pragma once
// The tables of the lock-word suites: a word before an operation, the word
// after it and what the operation returned or signalled; each case named by
// its own text (see case_names.hpp).

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

namespace forkbench::testing {

// try_lock on a forced word.
struct word_case {
    char const* what;
    std::uint32_t before;
    std::uint32_t after;
    bool result;
};

inline std::string describe(word_case const& c) { return c.what; }
inline void PrintTo(word_case const& c, std::ostream* out) { *out << describe(c); }

// unlock of a forced word, and how many signals it gave.
struct unlock_case {
    std::uint32_t before;
    std::uint32_t after;
    int signals;
};

inline std::string describe(unlock_case const& c)
{
    char text[32];
    std::snprintf(text, sizeof text, "word %08X", static_cast<unsigned>(c.before));
    return text;
}
inline void PrintTo(unlock_case const& c, std::ostream* out) { *out << describe(c); }

} // namespace forkbench::testing
