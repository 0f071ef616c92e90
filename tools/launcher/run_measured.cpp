// run_measured [--shared-pids] REPORT_FD PROGRAM [ARGUMENT...]: runs PROGRAM
// (the programs take no arguments; a Windows program runs as the argument of
// Wine's launcher) as a descendant of this small process and writes one line
// about how it ended to REPORT_FD, once nothing of the run is left:
//
//   status=<wait status> user_us=<n> system_us=<n> max_rss_kib=<n>
//   voluntary=<n> involuntary=<n> aslr=<off|on> left=<n> contained=<how>
//
// The runner cannot measure this itself: a child forked from it inherits its
// memory high-water mark across exec, so the peak memory would be the
// runner's. Forked from this process, the child's peak is its own.
//
// Address-space randomisation is turned off for the child (when the system
// allows it), so that the layout of its stack depends only on what the
// runner chose: the size of the environment.
//
// Nothing the program starts outlives the run. Where the system allows it
// (contained=namespace), the run has a PID namespace of its own: a small
// first process there starts the program, and once the program has ended it
// kills everything else in the namespace, which nothing inside can leave,
// however it forks. --shared-pids (a program that must talk to a server
// outside the run by process id, as Wine's does) and systems that refuse a
// namespace fall back on a child subreaper (contained=subreaper): every
// orphaned descendant becomes this process's child whatever session or
// group it made, and once the program has ended every descendant still
// running is killed, round after round until none is seen. Either way the
// count of what was left (left=) is taken before the report is written, and
// SIGTERM, SIGINT or SIGHUP, and the death of the runner, kill the program
// and all its descendants at once.
//
// The report descriptor can be reached by the program (through /proc), so
// the line is written only when everything the program started is gone:
// anything else on the stream came from the run, and the runner refuses it.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long microseconds(timeval const& t) { return static_cast<long>(t.tv_sec) * 1'000'000L + t.tv_usec; }

struct process {
    pid_t parent;
    pid_t group;
    char state;
};

// What a /proc stat file says after the process's name, which may hold
// spaces and parentheses; empty if it cannot be read.
std::string stat_fields(std::string const& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return {};
    char buffer[512];
    size_t const n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    char const* close = std::strrchr(buffer, ')');
    return close == nullptr ? std::string{} : std::string(close + 1);
}

// A process whose first thread has exited shows as a zombie while its other
// threads still run.
bool any_thread_runs(pid_t pid)
{
    std::string const tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return false;
    bool running = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char state = 0;
        if (std::sscanf(stat_fields(tasks + "/" + entry->d_name + "/stat").c_str(), " %c", &state) == 1
            && state != 'Z' && state != 'X')
            running = true;
    }
    closedir(dir);
    return running;
}

// Every process of the system with its parent and state, from /proc.
std::map<pid_t, process> processes()
{
    std::map<pid_t, process> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        // pid (comm) state ppid pgrp ...
        char state = 0;
        int parent = 0;
        int group = 0;
        if (std::sscanf(stat_fields(std::string("/proc/") + entry->d_name + "/stat").c_str(), " %c %d %d", &state,
                        &parent, &group) == 3)
            found[static_cast<pid_t>(pid)] = {static_cast<pid_t>(parent), static_cast<pid_t>(group), state};
    }
    closedir(proc);
    return found;
}

struct descendants {
    std::vector<pid_t> running;  // not yet exited (zombies excluded)
    std::set<pid_t> groups;      // of every descendant, zombies included
    std::size_t zombies = 0;
};

descendants descendants_of(pid_t root)
{
    auto const all = processes();
    std::set<pid_t> tree{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (auto const& [pid, p] : all)
            if (tree.count(p.parent) && tree.insert(pid).second)
                grew = true;
    }
    descendants found;
    for (pid_t pid : tree) {
        if (pid == root)
            continue;
        found.groups.insert(all.at(pid).group);
        if ((all.at(pid).state != 'Z' && all.at(pid).state != 'X') || any_thread_runs(pid))
            found.running.push_back(pid);
        else
            ++found.zombies;
    }
    return found;
}

void reap_all()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Kills every descendant, and every process group a descendant made, until
// none has been seen for a few rounds; returns how many ran at first, or 1 if
// the first scan missed one that a later one found. A process that forks and
// exits in a loop may be between two scans, but the zombies it leaves (not
// reaped before the scan) name its group, where its new pids stay; one that
// also makes a new group at every hop can outrun this, which is why a
// namespace is preferred.
std::size_t kill_descendants()
{
    // What ended before the program did is reaped first, so that a zombie
    // seen from here on ran after the program's end.
    reap_all();
    std::size_t first = 0;
    int quiet_rounds = 0;
    for (int round = 0; round < 1000 && quiet_rounds < 5; ++round) {
        auto const [running, groups, zombies] = descendants_of(getpid());
        if (round == 0)
            first = running.size() + zombies;
        else if ((!running.empty() || zombies > 0) && first == 0)
            first = 1;
        quiet_rounds = running.empty() ? quiet_rounds + 1 : 0;
        for (pid_t pid : running)
            kill(pid, SIGKILL);
        for (pid_t group : groups)
            if (group != getpgrp() && group > 1)
                kill(-group, SIGKILL);
        usleep(running.empty() ? 200 : 2000);
        reap_all();
    }
    reap_all();
    return first;
}

void write_report(int fd, int status, rusage const& usage, bool fixed_layout, std::size_t left, char const* how)
{
    dprintf(fd,
            "status=%d user_us=%ld system_us=%ld max_rss_kib=%ld voluntary=%ld involuntary=%ld aslr=%s left=%zu "
            "contained=%s\n",
            status, microseconds(usage.ru_utime), microseconds(usage.ru_stime), usage.ru_maxrss, usage.ru_nvcsw,
            usage.ru_nivcsw, fixed_layout ? "off" : "on", left, how);
}

// Whether this process's next child starts a PID namespace of its own: as
// root directly, as another user within a user namespace that maps only
// that user (so the program runs as it would).
bool own_pid_namespace()
{
    if (unshare(CLONE_NEWPID) == 0)
        return true;
    uid_t const uid = geteuid();
    gid_t const gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0)
        return false;
    auto write = [](char const* path, std::string const& text) {
        int const fd = open(path, O_WRONLY | O_CLOEXEC);
        bool const ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            close(fd);
        return ok;
    };
    // Past this point a failure leaves this process in a user namespace of
    // its own, which changes nothing the program sees but the namespace.
    return write("/proc/self/setgroups", "deny")
        && write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")
        && write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")
        && unshare(CLONE_NEWPID) == 0;
}

// The first process of the run's namespace: starts the program, waits for
// it, then ends everything else in the namespace and reports. Signals from
// inside the namespace cannot end it (the kernel keeps them from its first
// process), so the program cannot cut the report short.
[[noreturn]] void first_process(int report_fd, char** program, sigset_t const& previous, bool fixed_layout)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pid_t const child = fork();
    if (child < 0)
        _exit(2);
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        execv(program[0], program);
        std::fprintf(stderr, "run_measured: cannot run %s: %s\n", program[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0)
        if (errno != EINTR)
            _exit(2);
    reap_all(); // orphans that ended by themselves
    std::size_t left = 0;
    if (kill(-1, SIGKILL) == 0) // every other process of the namespace
        while (waitpid(-1, nullptr, 0) > 0) // signals stay blocked here: no EINTR
            ++left;
    write_report(report_fd, status, usage, fixed_layout, left, "namespace");
    _exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    bool const shared_pids = argc > 1 && std::strcmp(argv[1], "--shared-pids") == 0;
    if (shared_pids) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: run_measured [--shared-pids] REPORT_FD PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    int const report_fd = std::atoi(argv[1]);
    if (report_fd < 3 || fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0) {
        std::fprintf(stderr, "run_measured: %s is not an open descriptor\n", argv[1]);
        return 2;
    }
    pid_t const runner = getppid();
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        std::fprintf(stderr, "run_measured: cannot contain the program: %s\n", std::strerror(errno));
        return 2;
    }
    if (getppid() != runner) // the runner died before the death signal was armed
        return 2;

    // The signals this process acts on are taken synchronously: blocked here,
    // waited for below, and unblocked again in the program.
    sigset_t watched, previous;
    sigemptyset(&watched);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&watched, s);
    sigprocmask(SIG_BLOCK, &watched, &previous);

    bool const fixed_layout = personality(0xffffffff) != -1
        && personality(static_cast<unsigned long>(personality(0xffffffff)) | ADDR_NO_RANDOMIZE) != -1;

    bool const contained = !shared_pids && own_pid_namespace();

    pid_t const child = fork();
    if (child < 0) {
        std::fprintf(stderr, "run_measured: cannot fork: %s\n", std::strerror(errno));
        return 2;
    }
    if (child == 0 && contained)
        first_process(report_fd, argv + 2, previous, fixed_layout);
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        execv(argv[2], argv + 2); // argv ends with a null pointer
        std::fprintf(stderr, "run_measured: cannot run %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }

    int status = 0;
    rusage usage{};
    for (;;) {
        pid_t const ended = wait4(child, &status, WNOHANG, &usage);
        if (ended == child)
            break;
        if (ended < 0) {
            std::fprintf(stderr, "run_measured: wait failed: %s\n", std::strerror(errno));
            kill_descendants();
            return 2;
        }
        int const got = sigwaitinfo(&watched, nullptr);
        if (got == SIGTERM || got == SIGINT || got == SIGHUP) {
            kill(child, SIGKILL);
            kill_descendants();
            return 3; // stopped: no report
        }
    }
    if (contained) { // the first process has reported, and its namespace is gone
        kill_descendants();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
    }
    std::size_t const left = kill_descendants();
    write_report(report_fd, status, usage, fixed_layout, left, "subreaper");
    return 0;
}
