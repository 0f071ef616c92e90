// run_measured.exe, the launcher of a comparison made on a Windows machine.
//
//   run_measured describe FILE
//       writes what the machine is: Windows version (and Wine's, when it runs
//       under Wine), the processor's brand string, logical processors,
//       memory, and a hash of the machine's id that tells two machines apart
//       without naming either.
//   run_measured left RESULTS PASSES PROGRAMS
//       prints how long the runs still to come of PASSES passes of PROGRAMS
//       programs will take, at the pace of the reports in RESULTS so far.
//   run_measured script PACKAGE [PASSES]
//       the package's script (forkbench.cmd) but for its last pause: makes
//       PACKAGE\results, plans PASSES passes (8) of the programs that
//       programs.txt lists, or goes on with the plan there (adding passes
//       when PASSES is more), and makes every planned run not yet made, one
//       script at a time in a folder (a lock file held open without sharing).
//   run_measured status PACKAGE
//       says whether every planned run of PACKAGE\results is made, and how
//       many are not (exit status 1).
//   run_measured run TIMEOUT_SECONDS PROGRAM PREFIX
//       runs PROGRAM with no arguments and no input in a job object and
//       writes PREFIX.out and PREFIX.err (what it wrote, each bounded) and
//       then PREFIX.report (how it ended and what it cost). Each file is
//       written aside and then moved into place, the report last, so a run
//       whose report exists is whole, and a cut one leaves no report.
//
// Nothing the program starts outlives the run: every process it makes stays
// in the job, which is killed at the time-out, when the program ends and
// leaves a process running, when it writes past its bound, and when this
// launcher ends in any way (the job dies with its last handle).
//
// The report, one key=value a line: status (the exit code), timed_out,
// flooded (standard output, standard error or nothing), left (processes of
// the job still running once the program had ended), wall_us (from
// QueryPerformanceCounter), user_us and system_us (the job's accounting),
// peak_kib (the job's peak committed memory), and the system's idle, kernel
// and user times from GetSystemTimes before and after, in 100 ns units, from
// which the importer reads what other work took of the processors.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <psapi.h>

#include <cpuid.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t max_stdout = 64 * 1024; // a valid run writes about 1.3 KB
constexpr std::size_t max_stderr = 4 * 1024;  // and nothing here

std::uint64_t ticks(FILETIME const& t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// Writes a whole file aside, then moves it into place.
bool write_file(std::string const& path, std::string const& data)
{
    std::string const aside = path + ".tmp";
    HANDLE f = CreateFileA(aside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
    ok = FlushFileBuffers(f) && ok;
    CloseHandle(f);
    return ok && MoveFileExA(aside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// Reads a pipe to its end, keeping at most `limit` bytes; `past` is set once
// more has arrived, and then `on_flood` runs once.
void drain(HANDLE pipe, std::string& kept, std::size_t limit, bool& past, HANDLE job)
{
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::size_t const room = kept.size() < limit ? limit - kept.size() : 0;
        kept.append(buffer, got < room ? got : room);
        if (got > room && !past) {
            past = true;
            TerminateJobObject(job, 1); // invalid at once: no need to hear the rest
        }
    }
}

std::string fnv1a(std::string const& text)
{
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return std::string(out, 12);
}

std::string windows_version()
{
    using get_version = LONG(WINAPI*)(OSVERSIONINFOW*);
    using wine_version = char const*(__cdecl*)();
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    std::string text = "Windows";
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (auto rtl = reinterpret_cast<get_version>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        rtl != nullptr && rtl(&info) == 0) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, " %lu.%lu.%lu", info.dwMajorVersion, info.dwMinorVersion,
                      info.dwBuildNumber);
        text += buffer;
    }
    if (auto wine = reinterpret_cast<wine_version>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
        wine != nullptr)
        text += std::string(" under Wine ") + wine();
    return text;
}

std::string brand_string()
{
    unsigned regs[12] = {};
    if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000004u)
        return "unknown";
    for (unsigned i = 0; i < 3; ++i)
        __get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2], &regs[4 * i + 3]);
    std::string brand(reinterpret_cast<char const*>(regs), sizeof regs);
    brand = brand.c_str();
    std::size_t const first = brand.find_first_not_of(' ');
    return first == std::string::npos ? "unknown" : brand.substr(first);
}

std::string machine_id()
{
    char guid[128] = {};
    DWORD size = sizeof guid;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", RRF_RT_REG_SZ, nullptr,
                     guid, &size) == ERROR_SUCCESS)
        return fnv1a(guid);
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = sizeof name;
    return GetComputerNameA(name, &length) ? fnv1a(name) : "unknown";
}

// The processors this process may run on (start /affinity restricts them), as "0-4,6".
std::string allowed_processors(unsigned& count)
{
    DWORD_PTR process = 0, system = 0;
    count = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        return "";
    unsigned const bits = 8 * sizeof process;
    std::string out;
    for (unsigned i = 0; i < bits;) {
        if (!(process >> i & 1)) {
            ++i;
            continue;
        }
        unsigned j = i;
        while (j + 1 < bits && (process >> (j + 1) & 1))
            ++j;
        if (!out.empty())
            out += ',';
        out += std::to_string(i);
        if (j > i) {
            out += '-';
            out += std::to_string(j);
        }
        count += j - i + 1;
        i = j + 1;
    }
    return out;
}

int describe(char const* path)
{
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    GlobalMemoryStatusEx(&memory);
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    std::string text = "windows=" + windows_version() + "\n" + "cpu=" + brand_string() + "\n"
        + "logical_processors=" + std::to_string(system.dwNumberOfProcessors) + "\n"
        + "memory_mib=" + std::to_string(memory.ullTotalPhys / (1024 * 1024)) + "\n"
        + "machine=" + machine_id() + "\n" + "pointer_bits=" + std::to_string(8 * sizeof(void*)) + "\n";
    unsigned allowed_count = 0;
    std::string const allowed = allowed_processors(allowed_count);
    if (!allowed.empty())
        text += "allowed_processors=" + allowed + "\n" + "allowed_count=" + std::to_string(allowed_count) + "\n";
    if (!write_file(path, text)) {
        std::fprintf(stderr, "run_measured: cannot write %s\n", path);
        return 2;
    }
    return 0;
}

// The last line of what the program wrote, for the line the script shows.
std::string last_line(std::string const& out)
{
    std::string text = out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::size_t const start = text.find_last_of('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

int run(double timeout_seconds, char const* program, std::string const& prefix)
{
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) {
        std::fprintf(stderr, "run_measured: cannot make a job object\n");
        return 2;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    // The program inherits its pipes and NUL only: were it to inherit this
    // launcher's own output, a program left behind (or never resumed, if
    // this process is killed between its start and its resumption) would
    // hold the script's output open.
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
        if (HANDLE own = GetStdHandle(which); own != nullptr && own != INVALID_HANDLE_VALUE)
            SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    CreatePipe(&out_read, &out_write, &inherit, 0);
    CreatePipe(&err_read, &err_write, &inherit, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE nothing = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION child{};
    std::string command = std::string("\"") + program + "\"";

    FILETIME idle0, kernel0, user0, idle1, kernel1, user1;
    GetSystemTimes(&idle0, &kernel0, &user0);
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &child)) {
        std::fprintf(stderr, "run_measured: cannot run %s (error %lu)\n", program, GetLastError());
        return 2;
    }
    AssignProcessToJobObject(job, child.hProcess);
    ResumeThread(child.hThread);
    CloseHandle(child.hThread);
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(nothing);

    std::string out, err;
    bool out_past = false, err_past = false;
    std::thread out_reader(drain, out_read, std::ref(out), max_stdout, std::ref(out_past), job);
    std::thread err_reader(drain, err_read, std::ref(err), max_stderr, std::ref(err_past), job);

    // Waits in steps, looking at the program's memory and times meanwhile:
    // where the job keeps none (Wine), the last seen stand for them.
    ULONGLONG const until = GetTickCount64() + static_cast<ULONGLONG>(timeout_seconds * 1000.0);
    std::uint64_t seen_peak = 0;
    long long seen_user_us = 0, seen_system_us = 0; // the program's own, as last seen while it ran
    bool timed_out = false;
    for (;;) {
        PROCESS_MEMORY_COUNTERS memory{};
        if (K32GetProcessMemoryInfo(child.hProcess, &memory, sizeof memory))
            seen_peak = std::max<std::uint64_t>({seen_peak, memory.PeakWorkingSetSize, memory.WorkingSetSize});
        FILETIME created, exited, kernel_time, user_time;
        if (GetProcessTimes(child.hProcess, &created, &exited, &kernel_time, &user_time)) {
            seen_user_us = std::max(seen_user_us, static_cast<long long>(ticks(user_time) / 10));
            seen_system_us = std::max(seen_system_us, static_cast<long long>(ticks(kernel_time) / 10));
        }
        ULONGLONG const now = GetTickCount64();
        if (now >= until) {
            timed_out = WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT;
            break;
        }
        DWORD const step = static_cast<DWORD>(std::min<ULONGLONG>(50, until - now));
        if (WaitForSingleObject(child.hProcess, step) != WAIT_TIMEOUT)
            break;
    }
    if (timed_out)
        TerminateJobObject(job, 1);
    WaitForSingleObject(child.hProcess, INFINITE);
    QueryPerformanceCounter(&end);
    GetSystemTimes(&idle1, &kernel1, &user1);

    // Something it started still runs (and may hold its output open).
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr);
    DWORD const left = accounting.ActiveProcesses;
    if (left > 0)
        TerminateJobObject(job, 1);
    out_reader.join();
    err_reader.join();
    QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended{};
    QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &extended, sizeof extended, nullptr);

    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    // The job's accounting covers every process it had; where it keeps less
    // than the program's own process (Wine keeps little for a job), that.
    long long user_us = accounting.TotalUserTime.QuadPart / 10;
    long long system_us = accounting.TotalKernelTime.QuadPart / 10;
    std::uint64_t peak = extended.PeakProcessMemoryUsed;
    FILETIME created, exited, kernel_time, user_time;
    if (GetProcessTimes(child.hProcess, &created, &exited, &kernel_time, &user_time)) {
        seen_user_us = std::max(seen_user_us, static_cast<long long>(ticks(user_time) / 10));
        seen_system_us = std::max(seen_system_us, static_cast<long long>(ticks(kernel_time) / 10));
    }
    user_us = std::max(user_us, seen_user_us);
    system_us = std::max(system_us, seen_system_us);
    if (peak == 0)
        peak = seen_peak;
    CloseHandle(child.hProcess);

    long long const wall_us = (end.QuadPart - start.QuadPart) * 1000000LL / frequency.QuadPart;
    char report[1024];
    std::snprintf(report, sizeof report,
                  "status=%lu\ntimed_out=%d\nflooded=%s\nleft=%lu\nwall_us=%lld\nuser_us=%lld\nsystem_us=%lld\n"
                  "peak_kib=%llu\nidle_before=%llu\nkernel_before=%llu\nuser_before=%llu\nidle_after=%llu\n"
                  "kernel_after=%llu\nuser_after=%llu\n",
                  status, timed_out ? 1 : 0, out_past ? "standard output" : err_past ? "standard error" : "",
                  left, wall_us, user_us, system_us, static_cast<unsigned long long>(peak / 1024),
                  static_cast<unsigned long long>(ticks(idle0)), static_cast<unsigned long long>(ticks(kernel0)),
                  static_cast<unsigned long long>(ticks(user0)), static_cast<unsigned long long>(ticks(idle1)),
                  static_cast<unsigned long long>(ticks(kernel1)), static_cast<unsigned long long>(ticks(user1)));
    CloseHandle(out_read);
    CloseHandle(err_read);
    CloseHandle(job);
    if (!write_file(prefix + ".out", out) || !write_file(prefix + ".err", err) || !write_file(prefix + ".report", report)) {
        std::fprintf(stderr, "run_measured: cannot write the files of %s (is the disk full?)\n", prefix.c_str());
        return 2;
    }
    std::string const shown = timed_out ? "timed out" : out_past || err_past ? "wrote too much" :
        left ? "left a process running" : status != 0 ? "exit status " + std::to_string(status) : last_line(out);
    std::printf("    %s, in %.3f s\n", shown.c_str(), static_cast<double>(wall_us) / 1e6);
    return 0;
}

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
    return write_file(out + "\\plan.txt", text);
}

bool copy_into(std::string const& from, std::string const& to)
{
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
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

int status(std::string const& here)
{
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
    long const count = static_cast<long>(planned.programs.size());
    for (long p = 1; p <= planned.passes; ++p) {
        std::string const folder = out + "\\pass" + std::to_string(p);
        CreateDirectoryA(folder.c_str(), nullptr);
        for (long i = 0; i < count; ++i) {
            std::string const& name = planned.programs[static_cast<std::size_t>(i)];
            std::string const prefix = folder + "\\" + name;
            if (exists(prefix + ".report"))
                continue;
            std::printf("[pass %ld/%ld, %ld/%ld] %s\n", p, planned.passes, i + 1, count, name.c_str());
            std::fflush(stdout);
            std::string const program = here + "\\programs\\" + name + ".exe";
            auto const make = [&] { return run(600, program.c_str(), prefix) == 0 && exists(prefix + ".report"); };
            bool made = make();
            if (!made) { // what it could not do is on standard error; once more, as a user would
                std::printf("forkbench: the launcher could not make this run; trying it once more\n");
                std::fflush(stdout);
                Sleep(1000);
                made = make();
            }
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

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "script") == 0)
        return script(argv[2], argc == 4 ? argv[3] : "");
    if (argc == 3 && std::strcmp(argv[1], "status") == 0)
        return status(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "describe") == 0)
        return describe(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "run") == 0) {
        double const timeout = std::atof(argv[2]);
        if (!(timeout > 0)) {
            std::fprintf(stderr, "run_measured: the time-out is seconds, more than 0, not %s\n", argv[2]);
            return 2;
        }
        return run(timeout, argv[3], argv[4]);
    }
    if (argc == 5 && std::strcmp(argv[1], "left") == 0)
        return left(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    std::fprintf(stderr, "usage: run_measured script PACKAGE [PASSES]\n"
                         "       run_measured status PACKAGE\n"
                         "       run_measured describe FILE\n"
                         "       run_measured left RESULTS PASSES PROGRAMS\n"
                         "       run_measured run TIMEOUT_SECONDS PROGRAM PREFIX\n");
    return 2;
}
