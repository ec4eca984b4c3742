// status_line.h - the one-line state of the server for the service manager.
#pragma once

#include <cstddef>
#include <string>

// "3 plugins running, not throttling", "1 plugin running, throttling video",
// then ", delivery held up " and heldUp when it is not empty, then ", not
// ready: " and notReady when it is not empty.
std::string serviceStatusLine(std::size_t plugins, bool throttling, const std::string &heldUp,
                              const std::string &notReady = std::string());

// Sends the line to the service manager when it differs from the last sent.
class ServiceStatus {
public:
    void update(const std::string &line);

private:
    std::string last;
};
