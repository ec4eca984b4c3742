// notify.cpp - what the server tells the service manager that runs it.
#include "service/notify.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>
#include <wx/log.h>

#include "text/control_bytes.h"

namespace service {

namespace {

// The notify socket, opened on first use. NOTIFY_SOCKET stays in the
// environment: the supervision and stop threads notify long after start-up,
// and unsetting a variable while other threads may read the environment is
// not safe.
struct NotifyTarget {
    std::string name;
    int fd = -1;
    sockaddr_un address{};
    socklen_t length = 0;
};

std::atomic<uint64_t> dropped{0};
std::once_flag warnedOnce;

void warnUnusable(const std::string &socket, int error)
{
    std::call_once(warnedOnce, [&] {
        wxLogWarning("NOTIFY_SOCKET %s cannot be used (error %d: %s): the service manager is told nothing",
                     escapeControlBytes(socket), error, std::strerror(error));
    });
}

// A path, or an abstract name written with a leading '@'.
bool addressOf(const std::string &socket, NotifyTarget &target)
{
    const size_t size = socket.size();
    if ((socket[0] != '/' && socket[0] != '@') || size < 2 || size >= sizeof target.address.sun_path)
        return false;
    target.address.sun_family = AF_UNIX;
    std::memcpy(target.address.sun_path, socket.data(), size);
    if (socket[0] == '@')
        target.address.sun_path[0] = '\0';
    target.length = socklen_t(offsetof(sockaddr_un, sun_path) + size + (socket[0] == '/' ? 1 : 0));
    return true;
}

const NotifyTarget &target()
{
    static const NotifyTarget opened = [] {
        NotifyTarget made;
        const char *socket = std::getenv("NOTIFY_SOCKET");
        if (socket == nullptr || socket[0] == '\0')
            return made;
        made.name = socket;
        if (!addressOf(made.name, made)) {
            warnUnusable(made.name, EINVAL);
            return made;
        }
        made.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (made.fd < 0)
            warnUnusable(made.name, errno);
        return made;
    }();
    return opened;
}

// One datagram, never waiting: when the service manager does not read its
// socket, the notification is dropped (and counted), never sent late by a
// thread that hung waiting for room.
void send(const std::string &text)
{
    const NotifyTarget &to = target();
    if (to.fd < 0)
        return;
    const ssize_t sent = ::sendto(to.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&to.address), to.length);
    if (sent >= 0)
        return;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) {
        if (dropped.fetch_add(1, std::memory_order_relaxed) == 0)
            wxLogWarning("the service manager does not read its notify socket: notifications are dropped "
                         "while it is full");
    } else
        warnUnusable(to.name, errno);
}

} // namespace

void notifyReady()
{
    send("READY=1");
}

void notifyStatus(const std::string &status)
{
    send("STATUS=" + escapeControlBytes(status));
}

void notifyReloading()
{
    // The clock newer service managers match the reload up with.
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[64];
    std::snprintf(text, sizeof text, "RELOADING=1\nMONOTONIC_USEC=%" PRId64,
                  int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
    send(text);
}

void notifyReloaded(const std::string &status)
{
    send("READY=1\nSTATUS=" + status);
}

void notifyStopping()
{
    send("STOPPING=1\nSTATUS=stopping");
}

void notifyExtendTimeout(std::chrono::microseconds more)
{
    char text[48];
    std::snprintf(text, sizeof text, "EXTEND_TIMEOUT_USEC=%" PRId64, int64_t(more.count()));
    send(text);
}

void notifyWatchdog()
{
    send("WATCHDOG=1");
}

uint64_t droppedNotifications()
{
    return dropped.load(std::memory_order_relaxed);
}

std::chrono::microseconds watchdogInterval()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(int64_t(usec));
}

} // namespace service
