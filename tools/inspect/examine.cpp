// examine.cpp - the parent's side: run the probe in a child, read its records, bound its time.
#include "examine.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "probe.h"

namespace {

// A text the child sent in hex ("-": empty).
std::string fromHex(const std::string &hex)
{
    std::string text;
    for (std::size_t i = 0; hex != "-" && 2 * i + 1 < hex.size(); ++i)
        text += char(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
    return text;
}

// Fills the report from one record line of the child.
void takeRecord(LibraryReport &report, const std::string &line)
{
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    // The rest of the line after the tag and one space.
    auto rest = [&] { return line.size() > tag.size() + 1 ? line.substr(tag.size() + 1) : std::string(); };
    if (tag == RECORD_ENTER) {
        fields >> report.stage;
    } else if (tag == RECORD_OPEN_FAILED) {
        report.openError = rest();
    } else if (tag == RECORD_EXPORTS) {
        report.opened = true;
        for (std::string name; fields >> name;)
            report.exports.push_back(name);
    } else if (tag == RECORD_DESCRIPTION) {
        PluginDescriptionText &text = report.description;
        text.present = true;
        for (std::string *field : {&text.name, &text.version, &text.summary, &text.licence, &text.url}) {
            std::string hex;
            fields >> hex;
            *field = fromHex(hex);
        }
    } else if (tag == RECORD_LOAD) {
        LoadOutcome load;
        long long micros = 0;
        std::string bytes;
        fields >> load.result >> micros >> load.posts >> bytes;
        load.milliseconds = double(micros) / 1000.0;
        auto *info = reinterpret_cast<unsigned char *>(&load.info);
        for (std::size_t i = 0; i < sizeof load.info && 2 * i + 1 < bytes.size(); ++i)
            info[i] = static_cast<unsigned char>(std::strtoul(bytes.substr(2 * i, 2).c_str(), nullptr, 16));
        report.load = load;
    } else if (tag == RECORD_UNLOAD) {
        UnloadOutcome unload;
        fields >> unload.result >> unload.posts;
        report.unload = unload;
    } else if (tag == RECORD_LOG) {
        LogLine log;
        fields >> log.level >> log.pluginId;
        std::getline(fields >> std::ws, log.text);
        report.log.push_back(log);
    } else if (tag == RECORD_DONE) {
        report.finished = true;
    }
}

// Takes every complete line out of pending.
void takeLines(LibraryReport &report, std::string &pending)
{
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        takeRecord(report, pending.substr(0, end));
        pending.erase(0, end + 1);
    }
}

// Reads what the pipe holds now; false at end of file.
bool drain(int fd, std::string &pending)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            pending.append(buffer, std::size_t(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0; // 0: end of file; EAGAIN: nothing more for now
    }
}

// Waits for the child's end or the deadline, collecting its records. The
// child's own end decides, not the pipe's: a process the plugin started may
// hold the pipe open.
void collect(LibraryReport &report, pid_t child, int fd, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string pending;
    bool open = true;
    int status = 0;
    for (;;) {
        if (open)
            open = drain(fd, pending);
        takeLines(report, pending);
        if (waitpid(child, &status, WNOHANG) == child)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            report.hung = true;
            break;
        }
        // Woken by the child's next record, or at the latest after 20 ms to
        // look for its end (a child may end without closing the pipe).
        pollfd ready{fd, POLLIN, 0};
        poll(&ready, open ? 1 : 0, int(std::min<long long>(left.count(), 20)));
    }
    if (open)
        drain(fd, pending);
    takeLines(report, pending);
    if (report.hung)
        return;
    if (WIFSIGNALED(status))
        report.signal = WTERMSIG(status);
    else if (WIFEXITED(status))
        report.exitStatus = WEXITSTATUS(status);
}

} // namespace

LibraryReport examineLibrary(const std::string &file, const std::string &path, std::chrono::milliseconds limit)
{
    LibraryReport report;
    report.file = file;
    report.path = path;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        report.openError = std::string("no pipe for the child: ") + std::strerror(errno);
        return report;
    }
    // Nothing buffered may be written twice, by the child as well.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        runProbe(path, fds[1]);
    }
    close(fds[1]);
    if (child < 0) {
        report.openError = std::string("no child process: ") + std::strerror(errno);
        close(fds[0]);
        return report;
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    collect(report, child, fds[0], limit);
    close(fds[0]);
    return report;
}
