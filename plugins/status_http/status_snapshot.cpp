// status_snapshot.cpp - takeSnapshot and the health rule.
#include "status_snapshot.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <zelkserver/plugin_api.h>
#include <zelkserver/plugin_sources.h>
#include "plugin_clock.h"

// Weak references: a server without these exports leaves them null, and the
// endpoint then shows that it has no statistics.
#pragma weak zelkserver_statistics
#pragma weak zelkserver_plugin_statistics
#pragma weak zelkserver_source_statistics
#pragma weak zelkserver_quarantined_plugin

bool filled(const void *block, const ZelkCounterInfo &counter)
{
    // The block begins with its own size, copied out because the block is untyped. A counter
    // counts as filled when all its eight bytes lie within that size: with a size of 64, offset 56
    // fits and offset 64 does not.
    uint32_t size = 0;
    std::memcpy(&size, block, sizeof size);
    return counter.offset + sizeof(uint64_t) <= size;
}

std::string idText(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(id));
    return text;
}

// A snapshot returned before "available" is set has only its time and empty lists, so readers test
// that flag first.
StatusSnapshot takeSnapshot()
{
    StatusSnapshot snapshot;
    snapshot.takenAtMs = wallClockMs();
    // A weak symbol that was not resolved has a null address, and calling it would crash; hence
    // the test before the first call.
    if (&zelkserver_statistics == nullptr || &zelkserver_plugin_statistics == nullptr)
        return snapshot;
    if (zelkserver_statistics(&snapshot.bus) != 0)
        return snapshot;
    snapshot.available = true;
    // Rows are asked for until the server says there are no more: the count
    // in the bus block may be a moment old.
    for (uint32_t index = 0;; ++index) {
        // A fresh block for each row keeps figures of the previous one from carrying over.
        ZelkPluginStatistics row = zelk_plugin_statistics_block();
        if (zelkserver_plugin_statistics(index, &row) != 0)
            break;
        // The row without a plugin ends the list and stays out of it, so indexes in "plugins"
        // match the server's rows, which currentCallOf relies on.
        if (row.attributed == 0) {
            snapshot.unattributed = row;
            snapshot.haveUnattributed = true;
            break;
        }
        snapshot.plugins.push_back(row);
    }
    // Sources and quarantined plugins are optional: without these exports their lists stay empty
    // and the snapshot still counts as available.
    if (&zelkserver_source_statistics != nullptr) {
        for (uint32_t index = 0;; ++index) {
            ZelkPluginStatistics row = zelk_plugin_statistics_block();
            if (zelkserver_source_statistics(index, &row) != 0)
                break;
            snapshot.sources.push_back(row);
        }
    }
    if (&zelkserver_quarantined_plugin != nullptr)
        for (uint32_t index = 0;; ++index) {
            ZelkQuarantinedPlugin plugin = zelk_quarantined_plugin_block();
            if (zelkserver_quarantined_plugin(index, &plugin) != 0)
                break;
            snapshot.quarantined.push_back(plugin);
        }
    return snapshot;
}

CurrentCallView currentCallOf(const StatusSnapshot &snapshot)
{
    CurrentCallView view;
    if (!snapshot.available || snapshot.bus.callActive == 0)
        return view;
    view.active = true;
    view.id = snapshot.bus.callPluginId;
    view.entry = snapshot.bus.callEntry == ENTRY_IOCTL ? "IOCTL" : "Write";
    view.seconds = double(snapshot.bus.callMs) / 1000.0;
    // The row is checked against the list, which may not reach that far; the ID still tells which
    // plugin it is.
    if (snapshot.bus.callRow < snapshot.plugins.size())
        view.plugin = snapshot.plugins[snapshot.bus.callRow].fileName;
    return view;
}

// Tells how long the sample number has stood still, so one object must see successive snapshots,
// with times from one clock. Number 7 seen at 1000 and again at 4000 gives 3000; a new number, or
// the first one, gives 0. An unreadable snapshot leaves the memory untouched.
int64_t CycleWatch::standingMs(const StatusSnapshot &snapshot, int64_t nowMs)
{
    std::lock_guard<std::mutex> held(mutex);
    if (!snapshot.available)
        return 0;
    if (!seen || snapshot.bus.sampleNumber != number) {
        seen = true;
        number = snapshot.bus.sampleNumber;
        sinceMs = nowMs;
    }
    return nowMs - sinceMs;
}

Health healthOf(const StatusSnapshot &snapshot, int64_t cycleStandingMs)
{
    Health health;
    if (!snapshot.available) {
        health.ok = false;
        health.reason = "the server's statistics cannot be read";
        return health;
    }
    // A server that does not say its threshold has the watchdog's usual one.
    const uint64_t limitMs = snapshot.bus.hangWarningMs != 0 ? snapshot.bus.hangWarningMs : 5000;
    const CurrentCallView call = currentCallOf(snapshot);
    char text[512];
    // A held-up delivery is reported ahead of a held-up scheduler. Reaching the limit exactly
    // already counts: 5000 ms against 5000 is held up.
    if (!call.active || snapshot.bus.callMs < limitMs) {
        // The sign is tested before the cast, since a negative time would turn into a huge
        // unsigned one.
        if (cycleStandingMs < 0 || uint64_t(cycleStandingMs) < limitMs) {
            health.reason = "ok";
            return health;
        }
        std::snprintf(text, sizeof text, "the scheduler thread is held up: its last cycle was %.1f s ago (limit %.1f s)",
                      double(cycleStandingMs) / 1000.0, double(limitMs) / 1000.0);
        health.ok = false;
        health.reason = text;
        return health;
    }
    std::snprintf(text, sizeof text,
                  "delivery is held up: plugin %s ID %s inside %s for %.1f s (limit %.1f s)",
                  call.plugin.c_str(), idText(call.id).c_str(), call.entry, call.seconds,
                  double(limitMs) / 1000.0);
    health.ok = false;
    health.reason = text;
    return health;
}
