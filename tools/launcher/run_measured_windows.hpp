// The parts of run_measured.exe, the launcher of a comparison made on a
// Windows machine (run_measured_windows.cpp says what each command does).
#pragma once

#include <atomic>
#include <string>

namespace launcher {

// Set once Ctrl-C or Ctrl-Break asks the script to stop: the run under way
// is killed and not kept, and the script says what is still to be made.
extern std::atomic<bool> stop_asked;

// What run() returns for a run that stop_asked cut: nothing of it was written.
constexpr int run_stopped = 3;

// Writes a whole file aside, then moves it into place.
bool write_file(std::string const& path, std::string const& data);

// run TIMEOUT_SECONDS PROGRAM PREFIX: one run in a job object, and its report.
int run(double timeout_seconds, char const* program, std::string const& prefix);

// describe FILE: what the machine is.
int describe(char const* path);

// left RESULTS PASSES PROGRAMS, status PACKAGE and script PACKAGE [PASSES]:
// the package's plan of passes, made run by run.
int left(char const* results, long passes, long programs);
int status(std::string const& here);
int script(std::string const& here, std::string const& asked);

} // namespace launcher
