// examine.h - examining one library in a child process, bounded in time.
#pragma once

#include <chrono>
#include <string>

#include "report.h"

// Forks a child that examines the library at path (see probe.h) and collects
// its report. A child still running after limit is killed and reported as
// hung; one ended by a signal is reported as crashed, with the stage it was
// in. The tool itself is never touched by what the library does.
LibraryReport examineLibrary(const std::string &file, const std::string &path, std::chrono::milliseconds limit);
