// startup_channel.h - the daemon's start-up status, sent to its waiting parent.
//
// A pipe made before the fork: the daemon writes its one status word and
// closes its end; the parent waits for that word, for the daemon's end, or
// for the time-out. The parent is the daemon's subreaper while it waits, so
// a daemon that dies before it sent anything (a plugin crashing in Load or
// Open) is reaped at once and its signal is known; its end of the pipe may
// outlive it in a child a plugin forked, so the parent looks at both.
// Both ends are closed on exec.
#pragma once

#include <sys/types.h>

class StartupChannel {
public:
    StartupChannel();
    ~StartupChannel();
    StartupChannel(const StartupChannel &) = delete;
    StartupChannel &operator=(const StartupChannel &) = delete;

    // Before the fork: makes this process the subreaper of its descendants,
    // so that the daemon becomes its child once the fork's middle process
    // has ended.
    static void adoptDaemon();

    // What the parent learned.
    struct Outcome {
        enum Kind { STATUS, DIED, TIMED_OUT } kind = TIMED_OUT;
        int status = 0;      // STATUS: the daemon's status
        int exitStatus = -1; // DIED: its exit status, when it exited
        int signal = 0;      // DIED: the signal that ended it, when one did
    };

    // Parent: waits up to seconds for the daemon's status.
    Outcome wait(pid_t daemon, int seconds);
    // Daemon: keeps only the writing end.
    void becomeDaemonSide();
    // Daemon: sends the status and closes the channel; later sends do nothing.
    void send(int status);

private:
    int readEnd = -1;
    int writeEnd = -1;
};
