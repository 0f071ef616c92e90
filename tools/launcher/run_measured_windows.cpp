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

} // namespace

int main(int argc, char** argv)
{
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
    std::fprintf(stderr, "usage: run_measured describe FILE\n"
                         "       run_measured left RESULTS PASSES PROGRAMS\n"
                         "       run_measured run TIMEOUT_SECONDS PROGRAM PREFIX\n");
    return 2;
}
