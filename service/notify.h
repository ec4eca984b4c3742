// notify.h - what the server tells the service manager that runs it.
//
// The service manager (systemd with Type=notify) hands the server a datagram
// socket in NOTIFY_SOCKET and, when it watches the server, an interval in
// WATCHDOG_USEC; libsystemd reads both. Every call is a no-op when the server
// was not started that way, so the runs call them unconditionally. Any
// thread may call them (each is one datagram).
#pragma once

#include <chrono>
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
// The watchdog interval the service manager asked for; zero when it asked
// for none (or asked another process).
std::chrono::microseconds watchdogInterval();

} // namespace service
