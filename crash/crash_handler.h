// crash_handler.h - one line naming what crashed, then the crash goes on.
//
// A handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT writes one line
// where the log goes and ends the process by the same signal (default action
// put back, signal raised again), so core dumps and exit statuses stay:
//
//   crash: SIGSEGV in plugin cam.so (Write, delivery thread), address 0x0
//   crash: SIGSEGV in plugin cam.so (entry point unknown, a thread of its own), address 0x10
//   crash: SIGABRT in plugin cam.so (Open, main thread)
//   crash: SIGBUS in the server (main thread), sent by process 4242
//   crash: SIGSEGV in the server (during Write of plugin cam.so, delivery thread), address 0x8
//
// The plugin is the one whose code held the faulting instruction (recorded
// at load, plugin_code.h); for SIGABRT, raised inside the C library, the
// plugin of the thread's current call (call_record.h). When standard error
// is the journal the line starts with "<2>" (critical). A run-time crash
// that names a plugin is added to the quarantine state (the file and its
// current text are handed over beforehand: the handler only writes).
//
// Everything the handler does is async-signal-safe: no allocation, no lock,
// no stdio. It runs on the thread's alternate signal stack
// (threads/signal_stack.h), so a stack overflow is reported too.
#pragma once

#include <string>

namespace crash {

// Where the line goes: standard error, and in the daemon a syslog socket
// opened now (syslog() itself is no call for a signal handler).
enum class CrashOutput { StandardError, Syslog };

// Installs the handler on the calling (main) thread, with its alternate
// stack; the five signals' handlers stay until the process ends. False when
// a handler could not be installed.
bool installCrashHandler(CrashOutput output);

// The quarantine state file the handler writes run-time crashes into (the
// final path, links followed; "" for none) and the text it holds now.
void setCrashStateFile(const std::string &path);
void publishCrashState(const std::string &text);

// Whether standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode): its lines then carry a syslog priority prefix.
bool standardErrorIsJournal();

} // namespace crash
