#pragma once
// The lines of a text, each without its newline; `whole` tells whether the
// text ended with a newline.

#include <string>
#include <vector>

namespace forkbench::testing {

inline std::vector<std::string> split_lines(std::string const& text, bool* whole = nullptr)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t const end = text.find('\n', begin);
        if (end == std::string::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    if (whole)
        *whole = text.empty() || text.back() == '\n';
    return lines;
}

} // namespace forkbench::testing
