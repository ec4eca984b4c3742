// pid_file.h - the daemon's pid file, locked for as long as the daemon runs.
//
// Whether an instance runs is decided by a lock, never by the pid the file
// names: a running daemon holds an exclusive flock() on its pid file from its
// start to its end, and the kernel drops it when the process ends however it
// ends. A file nobody holds is stale, whatever it says (empty, garbage, or a
// pid that has since gone to an unrelated process), and is taken over. The
// flock() lock is apart from the fcntl() lock libdaemon takes for a moment
// while it reads or writes the file, so libdaemon's readers (for instance
// daemon_pid_file_kill) never wait for a running daemon; the file is written
// under that libdaemon lock too, so they never see it half-written.
// The descriptor is closed on exec, and closed in every child forked without
// exec (a plugin's helper process, say) as soon as it is forked: the child's
// share of the lock goes with it, so a child that outlives its server never
// makes a new start look like a running instance. The server keeps its lock.
#pragma once

#include <string>
#include <sys/types.h>

class PidFileLock {
public:
    enum Outcome {
        CLAIMED, // the file is ours and names this process
        RUNNING, // another instance holds it (holder() names it when known)
        FAILED,  // the file could not be opened, locked or written (errno;
                 // EMLINK: it has another name too, a hard link, and is
                 // refused like a symbolic link)
    };

    PidFileLock() = default;
    ~PidFileLock();
    PidFileLock(const PidFileLock &) = delete;
    PidFileLock &operator=(const PidFileLock &) = delete;

    // Opens (creating if need be) and locks the file at path, then writes
    // this process's pid into it.
    Outcome claim(const std::string &path);
    // After CLAIMED, at the end of the run: removes the file (the lock goes
    // with the descriptor, when the object does).
    void removeFile();

    // Without claiming anything: the pid the file at path names while a
    // running instance holds it; 0 when nobody holds it or it names no pid.
    static pid_t heldBy(const std::string &path);

    // After RUNNING: the pid the file names, 0 when it names none.
    pid_t holder() const { return holderPid; }
    // After CLAIMED: what the file held before, when it was left by an
    // instance that no longer runs ("" when the file was new or empty).
    const std::string &staleText() const { return previous; }
    bool tookOverStaleFile() const { return staleFound; }

private:
    int fd = -1;
    pid_t owner = 0; // the process that claimed it (a forked child is not)
    std::string claimedPath;
    pid_t holderPid = 0;
    std::string previous;
    bool staleFound = false;
};
