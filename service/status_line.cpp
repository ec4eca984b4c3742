// status_line.cpp - the one-line state of the server for the service manager.
#include "service/status_line.h"

#include "service/notify.h"

std::string serviceStatusLine(std::size_t plugins, bool throttling, const std::string &heldUp,
                              const std::string &notReady)
{
    // Only a count of exactly 1 takes the singular, so zero gives "0 plugins running, ".
    std::string line = std::to_string(plugins) + (plugins == 1 ? " plugin running, " : " plugins running, ");
    line += throttling ? "throttling video" : "not throttling";
    if (!heldUp.empty())
        line += ", delivery held up " + heldUp;
    if (!notReady.empty())
        line += ", not ready: " + notReady;
    return line;
}

void ServiceStatus::update(const std::string &line)
{
    // Repeated calls with an unchanged state send nothing; last starts empty, so the first
    // non-empty line goes out.
    if (line == last)
        return;
    service::notifyStatus(line);
    last = line;
}
