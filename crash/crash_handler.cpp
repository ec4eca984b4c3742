// crash_handler.cpp - the crash line, the crash record, and the signal raised again.
#include "crash/crash_handler.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "threads/call_record.h"
#include "crash/plugin_code.h"
#include "crash/state_records.h"
#include "crash/text_buffer.h"
#include "threads/signal_stack.h"

namespace crash {

namespace {

// Turns a fatal signal into one log line and, when a plugin is to blame, a record in the state
// file, then lets the process die by that signal. Ordinary code prepares the ground:
// installCrashHandler picks the output and registers onCrash, setCrashStateFile fixes the paths
// and publishCrashState hands over the text. At a crash onCrash runs findCulprit, composeLine,
// sendLine, recordCrash and endBySignal in that order, working from what was prepared.
// setCrashStateFile withdraws the published text, so publishCrashState must follow it before
// crashes are recorded again.
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t STATE_CAPACITY = 64 * 1024;
constexpr std::size_t PATH_CAPACITY = 4096;
constexpr char SYSLOG_IDENT[] = "zelkserver";

// Fixed at installation, read by the handler.
int syslogSocket = -1;
bool journalPrefix = false;

// The state file and its text: the loading thread fills the buffer not in
// use and then publishes it.
char statePath[PATH_CAPACITY];
char stateTemp[PATH_CAPACITY];
char stateTexts[2][STATE_CAPACITY];
std::atomic<std::size_t> stateLengths[2];
// The buffer the handler may read, or -1 for none; its release store comes after text and length,
// so a reader of the index sees both.
std::atomic<int> stateCurrent{-1};

std::atomic<bool> reporting{false};

const char *signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    }
    return "signal";
}

const char *threadName(ThreadRole role)
{
    switch (role) {
    case ThreadRole::Main:
        return "main thread";
    case ThreadRole::Delivery:
        return "delivery thread";
    case ThreadRole::CallThread:
        return "call thread";
    case ThreadRole::Scheduler:
        return "scheduler thread";
    case ThreadRole::Foreign:
        break;
    }
    return "a thread of its own";
}

const void *instructionAt(const void *context)
{
    const auto *machine = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return reinterpret_cast<const void *>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return reinterpret_cast<const void *>(machine->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void *>(machine->uc_mcontext.pc);
#else
    (void)machine;
    // A null address matches no plugin, so on other processors only the SIGABRT fallback in
    // findCulprit can name one.
    return nullptr;
#endif
}

void writeAll(int fd, const char *text, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, text, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        size -= std::size_t(written);
    }
}

// What crashed, as the line and the record say it.
struct Culprit {
    const PluginCode *plugin = nullptr; // null: the server
    const PluginCode *called = nullptr; // the plugin of the thread's call
    int entry = -1;                     // known only when the call is the culprit's
};

// Makes two lookups in the plugin table: the interrupted instruction decides the blame, the
// function of the thread's current call tells what was under way.
Culprit findCulprit(int signal, const void *context)
{
    Culprit culprit;
    const CallRecord call = currentCall;
    culprit.called = call.function != nullptr ? pluginAt(call.function) : nullptr;
    culprit.plugin = pluginAt(instructionAt(context));
    // abort() runs in the C library: the call the thread is in is the one
    // that gave up.
    if (culprit.plugin == nullptr && signal == SIGABRT)
        culprit.plugin = culprit.called;
    // Compares table slots: code of one plugin crashing during a call into another leaves entry at
    // -1, and the line says "entry point unknown".
    if (culprit.plugin != nullptr && culprit.plugin == culprit.called)
        culprit.entry = call.entry;
    return culprit;
}

void composeLine(TextBuffer &line, int signal, const siginfo_t &info, const Culprit &culprit)
{
    const char *thread = threadName(threadRole);
    line.text("crash: ").text(signalName(signal));
    if (culprit.plugin != nullptr) {
        line.text(" in plugin ").text(culprit.plugin->name).text(" (");
        line.text(culprit.entry >= 0 ? entryWord(culprit.entry) : "entry point unknown");
        line.text(", ").text(thread).text(")");
    } else if (culprit.called != nullptr) {
        // Also reached when the fault lies in a library the plugin called, since that code is in
        // no plugin's range.
        line.text(" in the server (during ").text(entryWord(currentCall.entry)).text(" of plugin ");
        line.text(culprit.called->name).text(", ").text(thread).text(")");
    } else {
        line.text(" in the server (").text(thread).text(")");
    }
    // A signal sent by a process (kill, raise, abort) has no faulting
    // address; one from another process says which.
    const bool sent = info.si_code <= 0;
    // si_addr and si_pid share storage on Linux, so each is read only for its own kind of signal.
    // abort() arrives as sent by this very process and adds neither.
    if (signal != SIGABRT && !sent)
        line.text(", address ").hex(reinterpret_cast<uintptr_t>(info.si_addr));
    if (sent && info.si_pid != getpid())
        line.text(", sent by process ").decimal(info.si_pid);
}

void sendLine(const TextBuffer &line)
{
    char storage[1024];
    if (syslogSocket >= 0) {
        // The priority is facility plus severity, 24 + 2, so the datagram starts with "<26>". It
        // is sent without waiting, because a full log socket must not hold up the dying process.
        TextBuffer datagram(storage, sizeof storage);
        datagram.text("<").decimal(LOG_DAEMON | LOG_CRIT).text(">").text(SYSLOG_IDENT).text("[");
        datagram.decimal(getpid()).text("]: ").text(line.c_str());
        (void)::send(syslogSocket, datagram.c_str(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    TextBuffer text(storage, sizeof storage);
    text.text(journalPrefix ? "<2>" : "").text(line.c_str()).text("\n");
    writeAll(STDERR_FILENO, text.c_str(), text.size());
}

// The published state with one crash record more, replacing the file.
void recordCrash(int signal, const Culprit &culprit)
{
    const int current = stateCurrent.load(std::memory_order_acquire);
    if (culprit.plugin == nullptr || statePath[0] == '\0' || current < 0)
        return;
    // Static, as over 64 KiB is too much for a signal stack; one buffer is enough because
    // reporting lets a single thread this far.
    static char text[STATE_CAPACITY + 4 * MAX_PLUGIN_NAME + 256];
    TextBuffer state(text, sizeof text);
    state.bytes(stateTexts[current], stateLengths[current].load(std::memory_order_relaxed));
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    appendRecord(state, RecordKind::Crash, now.tv_sec, signalName(signal), entryWord(culprit.entry), 1,
                 culprit.plugin->file, culprit.plugin->name);
    if (!state.complete())
        return;
    // The state file is not truncated in place: the text goes to stateTemp, and only after fsync
    // succeeds does rename give it the final name; otherwise stateTemp is removed.
    const int fd = ::open(stateTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    writeAll(fd, state.c_str(), state.size());
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    if (flushed)
        ::rename(stateTemp, statePath);
    else
        ::unlink(stateTemp);
}

void endBySignal(int signal)
{
    struct sigaction action {};
    // Without this, onCrash would take the raised signal again, find reporting set and pause
    // forever.
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    // Delivered once the handler returns (the signal is blocked inside it);
    // a fault's instruction would fault again anyway.
    raise(signal);
}

void onCrash(int signal, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    if (reporting.exchange(true)) {
        // Another thread is reporting its crash and will end the process.
        for (;;)
            pause();
    }
    const Culprit culprit = findCulprit(signal, context);
    char storage[768];
    TextBuffer line(storage, sizeof storage);
    composeLine(line, signal, *info, culprit);
    // Sent before the state file is touched, so trouble while recording cannot cost the log line.
    sendLine(line);
    recordCrash(signal, culprit);
    endBySignal(signal);
    errno = savedErrno;
}

void openSyslogSocket()
{
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
    // On failure syslogSocket stays -1 and sendLine writes to standard error instead.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    syslogSocket = fd;
}

} // namespace

bool standardErrorIsJournal()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (stream == nullptr || ::fstat(STDERR_FILENO, &status) != 0)
        return false;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    // The extra %c catches trailing text: "8:1234" converts two fields and passes, "8:1234x"
    // converts three and is refused.
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2)
        return false;
    // Child processes inherit the variable even when their standard error was redirected, so it
    // counts only if it matches the descriptor's actual device and inode.
    return device == static_cast<unsigned long long>(status.st_dev) &&
           inode == static_cast<unsigned long long>(status.st_ino);
}

bool installCrashHandler(CrashOutput output)
{
    setThreadRole(ThreadRole::Main);
    journalPrefix = output == CrashOutput::StandardError && standardErrorIsJournal();
    if (output == CrashOutput::Syslog && syslogSocket < 0)
        openSyslogSocket();
    // The main thread's stack for the handler, for the process's lifetime.
    static zelk::SignalStack mainStack;
    struct sigaction action {};
    action.sa_sigaction = onCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    bool installed = true;
    // sigaction is called before installed is tested, so one failure does not keep the remaining
    // signals from getting their handler.
    for (int signal : CRASH_SIGNALS)
        installed = sigaction(signal, &action, nullptr) == 0 && installed;
    return installed;
}

void setCrashStateFile(const std::string &path)
{
    // Withdrawn first, so a crash arriving while the paths change records nothing.
    stateCurrent.store(-1, std::memory_order_release);
    // The 16 covers ".crash" with its terminator, 7 bytes: a path of 4079 characters passes, one
    // of 4080 is refused.
    if (path.size() + 16 >= PATH_CAPACITY) {
        statePath[0] = '\0';
        return;
    }
    std::memcpy(stateTemp, path.data(), path.size());
    std::memcpy(stateTemp + path.size(), ".crash", 7);
    std::memcpy(statePath, path.c_str(), path.size() + 1);
}

void publishCrashState(const std::string &text)
{
    // With buffer 0 published the new text goes to 1, otherwise to 0, so a crash during the copy
    // still finds the published text whole.
    const int next = stateCurrent.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    if (text.size() > STATE_CAPACITY) {
        // Too large to carry: run-time crashes go unrecorded.
        stateCurrent.store(-1, std::memory_order_release);
        return;
    }
    std::memcpy(stateTexts[next], text.data(), text.size());
    stateLengths[next].store(text.size(), std::memory_order_relaxed);
    stateCurrent.store(next, std::memory_order_release);
}

} // namespace crash
