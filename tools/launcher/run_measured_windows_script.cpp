// run_measured script, status and left: the package's plan of passes, and
// every planned run not yet made, one at a time.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "run_measured_windows.hpp"

namespace launcher {

// The wall times of the runs made so far: each pass folder's reports.
int left(char const* results, long passes, long programs)
{
    long made = 0;
    double seconds = 0;
    for (long p = 1; p <= passes; ++p) {
        std::string const folder = std::string(results) + "\\pass" + std::to_string(p) + "\\";
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((folder + "*.report").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            continue;
        do {
            std::FILE* f = std::fopen((folder + found.cFileName).c_str(), "r");
            if (!f)
                continue;
            char line[256];
            while (std::fgets(line, sizeof line, f))
                if (std::strncmp(line, "wall_us=", 8) == 0) {
                    seconds += std::atof(line + 8) / 1e6;
                    ++made;
                }
            std::fclose(f);
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    long const remaining = passes * programs - made;
    if (made == 0 || remaining <= 0)
        return 0;
    long const rest = static_cast<long>(seconds / made * remaining + 0.5);
    std::printf("     about %ldm%02lds of runs left\n", rest / 60, rest % 60);
    return 0;
}

} // namespace launcher

namespace {

constexpr long max_passes = 10000;

bool exists(std::string const& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The lines of a small text file, without their ends; false if it cannot be read.
bool read_lines(std::string const& path, std::vector<std::string>& lines)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, f) && lines.size() < 10000) {
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        lines.push_back(line);
    }
    std::fclose(f);
    return true;
}

// The names the build gives its programs: nothing that could reach outside
// the package's folder.
bool program_name(std::string const& name)
{
    if (name.rfind("forkbench", 0) != 0)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A count of passes, or -1 for anything else.
long passes_of(std::string const& text)
{
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::atol(text.c_str());
}

// The order pass `pass` runs its programs in: a shuffle of its own, seeded
// by the pass alone, so that a run again goes on with the rest of a pass in
// the order it began. The machine's pace drifts within a pass and runs close
// in time move together: in one fixed order a lock kind's programs would run
// side by side in every pass, and a pass's drift would move its pairs alike.
std::vector<std::size_t> order_of(long pass, std::size_t count)
{
    std::uint64_t state = 0x666f726b62656e63ull ^ static_cast<std::uint64_t>(pass);
    auto const next = [&state] { // splitmix64: the same numbers on every compiler and library
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t i = count; i > 1; --i) // Fisher-Yates; from 64-bit draws the modulo leaves no bias worth a name
        std::swap(order[i - 1], order[next() % i]);
    return order;
}

struct plan {
    long passes = 0;
    std::vector<std::string> programs;
};

// The package's programs, from programs.txt: each named as the build names them.
bool package_programs(std::string const& here, std::vector<std::string>& programs)
{
    std::vector<std::string> lines;
    if (!read_lines(here + "\\programs.txt", lines)) {
        std::printf("forkbench: this folder holds no programs.txt; unpack the whole package and run forkbench.cmd "
                    "from it\n");
        return false;
    }
    for (auto const& line : lines)
        if (!line.empty()) {
            if (!program_name(line)) {
                std::printf("forkbench: programs.txt names \"%s\", which is no forkbench program; unpack the package "
                            "again\n", line.c_str());
                return false;
            }
            programs.push_back(line);
        }
    return !programs.empty();
}

// The plan in results, checked against the package: its passes a count, its
// programs the package's own.
bool read_plan(std::string const& out, std::vector<std::string> const& programs, plan& planned)
{
    std::vector<std::string> lines;
    read_lines(out + "\\plan.txt", lines);
    for (auto const& line : lines) {
        std::size_t const eq = line.find('=');
        std::string const key = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (key == "passes" && planned.passes == 0)
            planned.passes = passes_of(value);
        else if (key == "program") {
            if (std::find(programs.begin(), programs.end(), value) == programs.end()) {
                std::printf("forkbench: %s\\plan.txt plans \"%s\", which this package does not hold; delete the "
                            "folder results to start over\n", out.c_str(), value.c_str());
                return false;
            }
            planned.programs.push_back(value);
        }
    }
    if (planned.passes < 1 || planned.passes > max_passes || planned.programs.empty()) {
        std::printf("forkbench: %s\\plan.txt is damaged (no passes from 1 to %ld, or no programs); delete the folder "
                    "results to start over\n", out.c_str(), max_passes);
        return false;
    }
    return true;
}

bool write_plan(std::string const& out, long passes, std::vector<std::string> const& programs)
{
    std::string text = "passes=" + std::to_string(passes) + "\r\n";
    for (auto const& name : programs)
        text += "program=" + name + "\r\n";
    return launcher::write_file(out + "\\plan.txt", text);
}

bool copy_into(std::string const& from, std::string const& to)
{
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

// Ctrl-C and Ctrl-Break stop the script between runs (the run under way is
// killed and made again next time); cmd, which hears them too, is left to
// end as it does.
BOOL WINAPI on_stop(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    launcher::stop_asked = true;
    return TRUE;
}

// What status() may take at most: a results folder on a lost network drive,
// or a file there that is no file (a pipe), would hold it for ever.
constexpr DWORD status_bound_ms = 15000;

DWORD WINAPI give_up(LPVOID)
{
    Sleep(status_bound_ms);
    std::printf("forkbench: the folder results did not answer within %lu s (is it on a drive that is gone, or is a "
                "file there not a file?); look at it, then run forkbench.cmd again\n", status_bound_ms / 1000);
    std::fflush(stdout);
    ExitProcess(1);
}

int missing_runs(std::string const& out, plan const& planned)
{
    int missing = 0;
    for (long p = 1; p <= planned.passes; ++p)
        for (auto const& name : planned.programs)
            if (!exists(out + "\\pass" + std::to_string(p) + "\\" + name + ".report"))
                ++missing;
    return missing;
}

} // namespace

namespace launcher {

int status(std::string const& here)
{
    if (HANDLE watchdog = CreateThread(nullptr, 0, give_up, nullptr, 0, nullptr))
        CloseHandle(watchdog);
    std::string const out = here + "\\results";
    std::vector<std::string> programs;
    plan planned;
    if (!package_programs(here, programs) || !read_plan(out, programs, planned))
        return 1;
    int const missing = missing_runs(out, planned);
    if (missing > 0) {
        std::printf("forkbench: %d of the %ld planned runs are not made; run forkbench.cmd again to make them\n",
                    missing, planned.passes * static_cast<long>(planned.programs.size()));
        return 1;
    }
    std::printf("forkbench: every run is made. Bring the folder back:\n    %s\nand on the Linux machine: "
                "./forkbench compare --import DIR\n", out.c_str());
    return 0;
}

int script(std::string const& here, std::string const& asked)
{
    long const asked_passes = asked.empty() ? 0 : passes_of(asked);
    if (asked_passes < 0) {
        std::printf("forkbench: the one argument is the number of passes, a whole number such as 8, not \"%s\"\n",
                    asked.c_str());
        return 2;
    }
    if (!asked.empty() && (asked_passes < 1 || asked_passes > max_passes)) {
        std::printf("forkbench: the number of passes is at least 1 and at most %ld\n", max_passes);
        return 2;
    }
    std::vector<std::string> programs;
    if (!package_programs(here, programs))
        return 2;
    std::string const out = here + "\\results";
    CreateDirectoryA(out.c_str(), nullptr);
    if (!(GetFileAttributesA(out.c_str()) & FILE_ATTRIBUTE_DIRECTORY) || !exists(out)) {
        std::printf("forkbench: cannot make the folder %s; unpack the package where you may write\n", out.c_str());
        return 1;
    }
    // Held open without sharing until this process ends, however it ends.
    HANDLE lock = CreateFileA((out + "\\.lock").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock == INVALID_HANDLE_VALUE) {
        std::printf("forkbench: another forkbench.cmd is measuring in %s; wait for it to end (two at once would "
                    "spoil each other's figures)\n", out.c_str());
        return 2;
    }
    plan planned;
    if (exists(out + "\\plan.txt")) {
        if (!read_plan(out, programs, planned))
            return 2;
        if (asked_passes > planned.passes) {
            std::printf("forkbench: adding passes to the comparison in %s: %ld made or planned, now %ld\n",
                        out.c_str(), planned.passes, asked_passes);
            planned.passes = asked_passes;
            if (!write_plan(out, planned.passes, planned.programs)) {
                std::printf("forkbench: cannot write %s\\plan.txt (is the disk full?)\n", out.c_str());
                return 1;
            }
        } else {
            std::printf("forkbench: going on with the comparison in %s, %ld passes\n", out.c_str(), planned.passes);
        }
    } else {
        planned.passes = asked_passes > 0 ? asked_passes : 8;
        planned.programs = programs;
        if (!copy_into(here + "\\deliverables.tsv", out + "\\deliverables.tsv")
            || !copy_into(here + "\\build_info.json", out + "\\build_info.json")
            || !write_plan(out, planned.passes, planned.programs)) {
            std::printf("forkbench: cannot write into %s (is the disk full?)\n", out.c_str());
            return 1;
        }
    }
    std::fflush(stdout);
    if (!exists(out + "\\machine.txt") && describe((out + "\\machine.txt").c_str()) != 0)
        return 1;
    SetConsoleCtrlHandler(on_stop, TRUE);
    // The last line after a stop, as after any end: what is still to be made. Exit status 2: cmd adds nothing.
    auto const stopped = [&](std::string const& cut) {
        std::printf("forkbench: stopped%s\n", cut.empty() ? "" : ("; the run of " + cut + " under way is not kept").c_str());
        status(here);
        return 2;
    };
    long const count = static_cast<long>(planned.programs.size());
    for (long p = 1; p <= planned.passes; ++p) {
        std::string const folder = out + "\\pass" + std::to_string(p);
        CreateDirectoryA(folder.c_str(), nullptr);
        std::vector<std::size_t> const order = order_of(p, planned.programs.size());
        for (long i = 0; i < count; ++i) {
            std::string const& name = planned.programs[order[static_cast<std::size_t>(i)]];
            std::string const prefix = folder + "\\" + name;
            if (exists(prefix + ".report"))
                continue;
            if (stop_asked)
                return stopped("");
            std::printf("[pass %ld/%ld, %ld/%ld] %s\n", p, planned.passes, i + 1, count, name.c_str());
            std::fflush(stdout);
            std::string const program = here + "\\programs\\" + name + ".exe";
            auto const make = [&] { return run(600, program.c_str(), prefix) == 0 && exists(prefix + ".report"); };
            bool made = make();
            if (stop_asked)
                return stopped(name);
            if (!made) { // what it could not do is on standard error; once more, as a user would
                std::printf("forkbench: the launcher could not make this run; trying it once more\n");
                std::fflush(stdout);
                Sleep(1000);
                made = make();
            }
            if (stop_asked) // a Ctrl-C that landed in the first try or the retry
                return stopped(made ? "" : name);
            if (!made) {
                std::printf("forkbench: the launcher failed; run this again to go on\n");
                return 1;
            }
            left(out.c_str(), planned.passes, count);
            std::fflush(stdout);
        }
    }
    CloseHandle(lock);
    return 0;
}

} // namespace launcher
