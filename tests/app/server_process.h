// server_process.h - runs copies of the real zelkserver executable in tests.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// A temporary directory holding its own copy of the server executable.
class ServerCopy {
public:
    ServerCopy();
    ~ServerCopy();
    ServerCopy(const ServerCopy &) = delete;
    ServerCopy &operator=(const ServerCopy &) = delete;

    const std::string &dir() const { return root; }
    // Absolute path of the copy.
    std::string exe() const { return root + "/zelkserver"; }
    // Processes (not zombies) whose executable is this copy.
    std::vector<pid_t> running() const;

private:
    std::string root;
};

struct LaunchOptions {
    std::string argv0;              // as the process sees it
    std::string program;            // what is executed (absolute path)
    std::vector<std::string> args;
    std::string cwd;
    std::string path = "/usr/bin:/bin";  // PATH of the child
    std::string home;                    // HOME of the child; cwd when empty
    bool stdinPipe = false;              // false: standard input at end of file
    std::vector<std::string> environment; // more "NAME=value" entries
    std::vector<int> ignoredSignals;      // started with these ignored, as some supervisors do
};

// A foreground run (-d) of the copy in its own directory, with a standard
// input the test closes to stop it.
LaunchOptions foregroundRun(const ServerCopy &copy);

// One started process with its standard output and error captured.
class Launched {
public:
    explicit Launched(const LaunchOptions &options);
    ~Launched();
    Launched(const Launched &) = delete;
    Launched &operator=(const Launched &) = delete;

    pid_t pid() const { return child; }
    // Waits up to timeoutMs for the exit; kills the process when it is late.
    // Returns the exit status, or -1 when it did not exit by itself.
    int wait(int timeoutMs = 10000);
    // The signal that ended it (after wait), 0 when it exited or was killed
    // by wait for being late.
    int signal() const { return endedBy; }
    // Output read so far (reads what is available without blocking).
    const std::string &out();
    const std::string &err();
    void closeStdin();

private:
    void pump();

    pid_t child = -1;
    int stdinWrite = -1;
    int outRead = -1;
    int errRead = -1;
    std::string outText;
    std::string errText;
    int status = -1;
    int endedBy = 0;
    bool reaped = false;
};

// True while pid is a live process (a zombie counts as gone).
bool processAlive(pid_t pid);
// Waits for cond for as long as the process pid lives, however long that
// is: a real service on a busy machine is given the time it takes (the
// test's own time limit bounds the wait), and its end fails the wait at
// once. True once cond holds.
bool waitWhileAlive(pid_t pid, const std::function<bool()> &cond);
std::string readLink(const std::string &path);
