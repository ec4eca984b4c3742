// notify.h - what the server tells the service manager that runs it.
//
// The service manager (systemd with Type=notify) hands the server a datagram
// socket in NOTIFY_SOCKET and, when it watches the server, an interval in
// WATCHDOG_USEC. Every call is a no-op when the server was not started that
// way, so the runs call them unconditionally. Any thread may call them: each
// is one datagram sent without waiting. A service manager that does not read
// its socket never holds up the server; what finds the socket full is
// dropped and counted. A NOTIFY_SOCKET that cannot be used at all (a bad
// address, nobody bound to it) is named in one warning. Control bytes in a
// status line are escaped (text/control_bytes.h): one line stays one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace service {

// Start has loaded and opened the plugins: the server is ready. (The
// supervision thread sends the status line from its first cycle on.)
void notifyReady();
// A short human line for `systemctl status` (plugins, throttling, a hang).
void notifyStatus(const std::string &status);
// The stop sequence begins.
void notifyStopping();
// A reload (SIGHUP) begins; then it has ended, with what was applied.
void notifyReloading();
void notifyReloaded(const std::string &status);
// A stop still getting somewhere: the service manager waits this much more.
void notifyExtendTimeout(std::chrono::microseconds more);
// The bus is alive: one watchdog ping.
void notifyWatchdog();
// Notifications dropped so far because the socket had no room.
uint64_t droppedNotifications();
// The watchdog interval the service manager asked for; zero when it asked
// for none (or asked another process).
std::chrono::microseconds watchdogInterval();

} // namespace service
