// Programs for the Windows launcher's own tests, one per FORKBENCH_CASE: a
// good run, one that hangs, one that leaves a process running after it ends,
// and one that floods its output.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

[[maybe_unused]] void lines()
{
    for (int n = 1; n <= 5; ++n)
        std::printf("Thread %d starting\n", n);
    for (int n = 1; n <= 5; ++n)
        std::printf("Thread %d ending\n", n);
}

} // namespace

int main(int argc, char** argv)
{
#if FORKBENCH_CASE == 1 // good
    (void)argc, (void)argv;
    Sleep(200);
    lines();
    std::printf(" time = 0.2\n");
#elif FORKBENCH_CASE == 2 // hang
    (void)argc, (void)argv;
    std::printf("Thread 1 starting\n");
    std::fflush(stdout);
    Sleep(60000);
#elif FORKBENCH_CASE == 3 // leaver: a copy of itself sleeps on after it has ended
    if (argc > 1 && std::strcmp(argv[1], "child") == 0) {
        Sleep(60000);
        return 0;
    }
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = std::string("\"") + self + "\" child";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
    lines();
    std::printf(" time = 0.01\n");
#elif FORKBENCH_CASE == 4 // flood: far more than any valid run writes
    (void)argc, (void)argv;
    for (int i = 0; i < 100000; ++i)
        std::printf("Thread 1 starting\n");
#else
#error "FORKBENCH_CASE names the case"
#endif
    return 0;
}
