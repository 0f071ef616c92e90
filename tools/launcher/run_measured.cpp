// run_measured REPORT_FD PROGRAM: runs PROGRAM with no arguments as a child
// of this small process and writes one line about how it ended to REPORT_FD:
//
//   status=<wait status> user_us=<n> system_us=<n> max_rss_kib=<n>
//   voluntary=<n> involuntary=<n> aslr=<off|on>
//
// The runner cannot measure this itself: a child forked from it inherits its
// memory high-water mark across exec, so the peak memory would be the
// runner's. Forked from this process, the child's peak is its own.
//
// Address-space randomisation is turned off for the child (when the system
// allows it), so that the layout of its stack depends only on what the
// runner chose: the size of the environment.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long microseconds(timeval const& t) { return static_cast<long>(t.tv_sec) * 1'000'000L + t.tv_usec; }

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: run_measured REPORT_FD PROGRAM\n");
        return 2;
    }
    int const report_fd = std::atoi(argv[1]);
    if (report_fd < 3 || fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0) {
        std::fprintf(stderr, "run_measured: %s is not an open descriptor\n", argv[1]);
        return 2;
    }

    bool const fixed_layout = personality(0xffffffff) != -1
        && personality(static_cast<unsigned long>(personality(0xffffffff)) | ADDR_NO_RANDOMIZE) != -1;

    pid_t const child = fork();
    if (child < 0) {
        std::fprintf(stderr, "run_measured: cannot fork: %s\n", std::strerror(errno));
        return 2;
    }
    if (child == 0) {
        char* const child_argv[] = {argv[2], nullptr};
        execv(argv[2], child_argv);
        std::fprintf(stderr, "run_measured: cannot run %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }

    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "run_measured: wait failed: %s\n", std::strerror(errno));
            return 2;
        }
    }
    dprintf(report_fd, "status=%d user_us=%ld system_us=%ld max_rss_kib=%ld voluntary=%ld involuntary=%ld aslr=%s\n",
            status, microseconds(usage.ru_utime), microseconds(usage.ru_stime), usage.ru_maxrss, usage.ru_nvcsw,
            usage.ru_nivcsw, fixed_layout ? "off" : "on");
    return 0;
}
