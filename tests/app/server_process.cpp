// server_process.cpp - runs copies of the real zelkserver executable in tests.
#include "app/server_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/test_support.h"

namespace fs = std::filesystem;

// Gives each test a private copy of the server executable, launches it with chosen arguments,
// environment and standard streams, and collects its output and exit. The copy's unique path is
// what identifies its processes in /proc, including ones the test did not start directly. A launch
// forks with three pipes, and output gathers in strings whenever the test asks for it or waits.
// Once a child has been reaped, its pid is not signalled again.
ServerCopy::ServerCopy()
{
    char pattern[] = "/tmp/zelkserver-app-XXXXXX";
    root = mkdtemp(pattern);
    fs::copy_file(ZELKSERVER_PATH, exe());
}

ServerCopy::~ServerCopy()
{
    // Processes are killed before the directory goes: once the executable is deleted, its /proc
    // link no longer reads as exe() and running() would miss them.
    for (pid_t pid : running())
        kill(pid, SIGKILL);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

std::vector<pid_t> ServerCopy::running() const
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent *entry = readdir(proc)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid > 0 && readLink("/proc/" + std::string(entry->d_name) + "/exe") == exe() &&
            processAlive(pid))
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

bool processAlive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is sought; in "42 (a) b) S 1" the state S is two characters after it. A vanished process
    // gives empty text and counts as gone.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

bool waitWhileAlive(pid_t pid, const std::function<bool()> &cond)
{
    while (!cond()) {
        if (pid <= 0 || !processAlive(pid))
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string readLink(const std::string &path)
{
    char buffer[4096];
    // readlink adds no terminating NUL, so the returned length sets the string's end; a failure
    // gives an empty string.
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

Launched::Launched(const LaunchOptions &options)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of the executed program, while the dup2 copies
    // below survive. A stray write end of the stdin pipe would prevent end of file there.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> args{options.argv0};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv;
    // argv points into the strings of args, which must stay unchanged until execve; envp depends
    // on environment likewise.
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string pathVar = "PATH=" + options.path;
    const std::string homeVar = "HOME=" + (options.home.empty() ? options.cwd : options.home);
    std::vector<std::string> environment{pathVar, homeVar};
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Everything that allocates is done before the fork, leaving only simple system calls for the
    // child.
    child = fork();
    if (child == 0) {
        if (options.stdinPipe)
            dup2(in[0], STDIN_FILENO);
        else
            dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (chdir(options.cwd.c_str()) != 0)
            _exit(126);
        // Ignored signals stay ignored across execve.
        for (int ignored : options.ignoredSignals)
            ::signal(ignored, SIG_IGN);
        execve(options.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdinWrite = in[1];
    outRead = out[0];
    errRead = err[0];
    // Non-blocking reads let pump() stop when the pipe is empty instead of waiting for more
    // output.
    fcntl(outRead, F_SETFL, O_NONBLOCK);
    fcntl(errRead, F_SETFL, O_NONBLOCK);
}

Launched::~Launched()
{
    if (child > 0 && !reaped) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    for (int fd : {stdinWrite, outRead, errRead})
        if (fd >= 0)
            close(fd);
}

void Launched::pump()
{
    char buffer[4096];
    ssize_t n;
    while ((n = read(outRead, buffer, sizeof buffer)) > 0)
        outText.append(buffer, static_cast<size_t>(n));
    while ((n = read(errRead, buffer, sizeof buffer)) > 0)
        errText.append(buffer, static_cast<size_t>(n));
}

const std::string &Launched::out()
{
    pump();
    return outText;
}

const std::string &Launched::err()
{
    pump();
    return errText;
}

void Launched::closeStdin()
{
    if (stdinWrite >= 0)
        close(stdinWrite);
    // Makes a second call harmless and keeps the destructor from closing a reused descriptor
    // number.
    stdinWrite = -1;
}

int Launched::wait(int timeoutMs)
{
    if (reaped)
        return status;
    int raw = 0;
    const bool exited = waitUntil(
        [&] {
            // Drained on every poll, since a child that fills a pipe would block in its write and
            // never exit.
            pump();
            return waitpid(child, &raw, WNOHANG) == child;
        },
        timeoutMs);
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        reaped = true;
        return status = -1;
    }
    // Picks up what the child wrote between the last drain and its exit.
    pump();
    reaped = true;
    // An exit with 3 gives status 3 and signal 0; death by signal 15 gives status -1 and signal
    // 15.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    endedBy = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return status;
}

// The copy must outlive the run, as its destructor kills the process and deletes the directory.
// With home left empty, HOME is that directory too.
LaunchOptions foregroundRun(const ServerCopy &copy)
{
    LaunchOptions options;
    options.argv0 = copy.exe();
    options.program = copy.exe();
    options.args = {"-d"};
    options.cwd = copy.dir();
    options.stdinPipe = true;
    return options;
}
