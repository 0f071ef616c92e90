// run_measured REPORT_FD PROGRAM [ARGUMENT...]: runs PROGRAM (the programs
// take no arguments; a Windows program runs as the argument of Wine's
// launcher) as a child of this small process and writes one line about how
// it ended to REPORT_FD:
//
//   status=<wait status> user_us=<n> system_us=<n> max_rss_kib=<n>
//   voluntary=<n> involuntary=<n> aslr=<off|on> left=<n>
//
// The runner cannot measure this itself: a child forked from it inherits its
// memory high-water mark across exec, so the peak memory would be the
// runner's. Forked from this process, the child's peak is its own.
//
// Address-space randomisation is turned off for the child (when the system
// allows it), so that the layout of its stack depends only on what the
// runner chose: the size of the environment.
//
// Nothing the program starts outlives the run. This process is a child
// subreaper, so every orphaned descendant becomes its child whatever session
// or group it made (setsid, double forks). Once the program has ended, every
// descendant still running is counted (left=) and killed, and all are
// reaped before the report is written. SIGTERM, SIGINT or SIGHUP, and the
// death of the runner, kill the program and all its descendants at once.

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
    char state;
};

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
        std::string path = std::string("/proc/") + entry->d_name + "/stat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr)
            continue;
        char buffer[512];
        size_t const n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        buffer[n] = '\0';
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        char const* close = std::strrchr(buffer, ')');
        char state = 0;
        int parent = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &parent) == 2)
            found[static_cast<pid_t>(pid)] = {static_cast<pid_t>(parent), state};
    }
    closedir(proc);
    return found;
}

// The descendants of `root` that have not yet exited (zombies excluded).
std::vector<pid_t> running_descendants(pid_t root)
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
    std::vector<pid_t> running;
    for (pid_t pid : tree)
        if (pid != root && all.at(pid).state != 'Z' && all.at(pid).state != 'X')
            running.push_back(pid);
    return running;
}

void reap_all()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Kills every descendant until none is left; returns how many ran at first.
std::size_t kill_descendants()
{
    std::size_t first = 0;
    for (int round = 0; round < 100; ++round) {
        auto const running = running_descendants(getpid());
        if (round == 0)
            first = running.size();
        if (running.empty())
            break;
        for (pid_t pid : running)
            kill(pid, SIGKILL);
        usleep(2000);
        reap_all();
    }
    reap_all();
    return first;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: run_measured REPORT_FD PROGRAM [ARGUMENT...]\n");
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

    pid_t const child = fork();
    if (child < 0) {
        std::fprintf(stderr, "run_measured: cannot fork: %s\n", std::strerror(errno));
        return 2;
    }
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
    std::size_t const left = kill_descendants();
    dprintf(report_fd,
            "status=%d user_us=%ld system_us=%ld max_rss_kib=%ld voluntary=%ld involuntary=%ld aslr=%s left=%zu\n",
            status, microseconds(usage.ru_utime), microseconds(usage.ru_stime), usage.ru_maxrss, usage.ru_nvcsw,
            usage.ru_nivcsw, fixed_layout ? "off" : "on", left);
    return 0;
}
