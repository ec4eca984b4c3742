// examine.h - examining one library in a child process, bounded in time.
#pragma once

#include <chrono>
#include <string>

#include "findings.h"

// Forks a child that examines the library at path (see probe.h) and collects
// its report. A child still running after limit is killed and reported as
// hung; one ended by a signal is reported as crashed, with the stage it was
// in. The child runs in a process group of its own, killed as a whole when
// the child has ended or timed out, so nothing the plugin forked outlives its
// examination (a process that leaves the group on purpose can). The tool
// itself is never touched by what the library does.
struct LibraryTarget {
    std::string file;             // the name reported
    std::string path;             // what is opened, absolute
    std::string workingDirectory; // where the child runs, as the server would
};
LibraryReport examineLibrary(const LibraryTarget &target, std::chrono::milliseconds limit);

// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT end the child being examined
// (its own group does not get the terminal's Ctrl-C) before they end the
// tool; a signal ignored at start stays ignored.
void endExaminationOnStop();
