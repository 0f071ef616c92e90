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

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "run_measured_windows.hpp"

namespace {

constexpr std::size_t max_stdout = 64 * 1024; // a valid run writes about 1.3 KB
constexpr std::size_t max_stderr = 4 * 1024;  // and nothing here

std::uint64_t ticks(FILETIME const& t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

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

// The last line of what the program wrote, for the line the script shows.
std::string last_line(std::string const& out)
{
    std::string text = out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::size_t const start = text.find_last_of('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

} // namespace

namespace launcher {

std::atomic<bool> stop_asked{false};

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
        if (stop_asked)
            break;
        if (now >= until) {
            timed_out = WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT;
            break;
        }
        DWORD const step = static_cast<DWORD>(std::min<ULONGLONG>(50, until - now));
        if (WaitForSingleObject(child.hProcess, step) != WAIT_TIMEOUT)
            break;
    }
    if (timed_out || stop_asked)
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
    // A program the same Ctrl-C ended may end before this process hears of it.
    if (status == STATUS_CONTROL_C_EXIT)
        stop_asked = true;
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
    if (stop_asked)
        return run_stopped; // cut, not measured: no report, so the script makes it again
    if (!write_file(prefix + ".out", out) || !write_file(prefix + ".err", err) || !write_file(prefix + ".report", report)) {
        std::fprintf(stderr, "run_measured: cannot write the files of %s (is the disk full?)\n", prefix.c_str());
        return 2;
    }
    std::string const shown = timed_out ? "timed out" : out_past || err_past ? "wrote too much" :
        left ? "left a process running" : status != 0 ? "exit status " + std::to_string(status) : last_line(out);
    std::printf("    %s, in %.3f s\n", shown.c_str(), static_cast<double>(wall_us) / 1e6);
    return 0;
}

} // namespace launcher

int main(int argc, char** argv)
{
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "script") == 0)
        return launcher::script(argv[2], argc == 4 ? argv[3] : "");
    if (argc == 3 && std::strcmp(argv[1], "status") == 0)
        return launcher::status(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "describe") == 0)
        return launcher::describe(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "run") == 0) {
        double const timeout = std::atof(argv[2]);
        if (!(timeout > 0)) {
            std::fprintf(stderr, "run_measured: the time-out is seconds, more than 0, not %s\n", argv[2]);
            return 2;
        }
        return launcher::run(timeout, argv[3], argv[4]);
    }
    if (argc == 5 && std::strcmp(argv[1], "left") == 0)
        return launcher::left(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    std::fprintf(stderr, "usage: run_measured script PACKAGE [PASSES]\n"
                         "       run_measured status PACKAGE\n"
                         "       run_measured describe FILE\n"
                         "       run_measured left RESULTS PASSES PROGRAMS\n"
                         "       run_measured run TIMEOUT_SECONDS PROGRAM PREFIX\n");
    return 2;
}

