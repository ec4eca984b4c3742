// throttling.h - the throttling state, its notices and its setting in core.xml.
//
// The state is two values: the flag of the latest memory sample (read by
// posting, which refuses stream messages while it is set) and the time of the
// last low sample, 0 while the announced state is "not throttling". Written
// on the scheduler thread only.
#pragma once

#include <atomic>
#include <ctime>
#include <string>

class SupervisionPort;

class Throttling {
public:
    Throttling(SupervisionPort &port, std::string settingsFile);

    // Reads the setting from the settings file and rewrites the file in its
    // own form (announcing the setting); true when throttling is enabled.
    bool ReadThrottlingSetting();
    // Writes the setting file and posts the setting document.
    void WriteThrottlingSetting(bool enabled);
    // Posts the state document with this time.
    void PostThrottlingState(time_t time);
    // Takes in one memory sample: sets the flag, and enters or (60 s after
    // the last low sample) leaves the announced state with its notices.
    void UpdateThrottling(bool low, time_t now);

    // Both values back to "not throttling" (at start).
    void reset();
    bool isThrottling() const { return throttling.load(std::memory_order_relaxed); }
    void setThrottling(bool low) { throttling.store(low, std::memory_order_relaxed); }
    time_t lastLowMemory() const { return lastLowMemoryTime; }
    // The flag posting reads.
    const std::atomic<bool> &flag() const { return throttling; }
    const std::string &settingsFile() const { return settingsPath; }

private:
    SupervisionPort &port;
    const std::string settingsPath;
    std::atomic<bool> throttling{false};
    time_t lastLowMemoryTime = 0;
};
