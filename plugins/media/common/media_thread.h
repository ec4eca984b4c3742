// media_thread.h - the names of the media plugins' threads, so that the CPU
// a server spends can be split by thread (top -H, /proc/PID/task/*/comm).
#pragma once

#include <string>

// The kernel keeps 15 bytes of a thread's name.
constexpr size_t THREAD_NAME_MAX = 15;

// Names the calling thread "<role> <what>", cut to 15 bytes: "cam front"
// for a camera's demux thread, "mux front" for the recorder's writer.
void nameThisThread(const char *role, const std::string &what);
