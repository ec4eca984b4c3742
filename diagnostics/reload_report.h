// reload_report.h - what the plugins said they did with a reload notice.
//
// A plugin that reloads on ZELK_TEXT_RELOAD says what it did in one
// zelkserver_log line starting "reload: " (<zelkserver/notices.h>). While a
// reload is under way the diagnostics hand each such line here, with the
// plugin's name; the reload names them to the service manager.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <zelkserver/notices.h>

class ReloadReport {
public:
    static constexpr const char PREFIX[] = ZELK_RELOAD_LINE;

    void begin()
    {
        const std::lock_guard<std::mutex> hold(lock);
        collecting = true;
        said.clear();
    }
    // Any thread: a plugin's log line; kept when it is a reload line.
    void note(const std::string &plugin, const char *text)
    {
        if (text == nullptr || std::strncmp(text, PREFIX, sizeof PREFIX - 1) != 0)
            return;
        const std::lock_guard<std::mutex> hold(lock);
        if (collecting)
            said.push_back(plugin + ": " + (text + sizeof PREFIX - 1));
    }
    std::vector<std::string> end()
    {
        const std::lock_guard<std::mutex> hold(lock);
        collecting = false;
        return std::move(said);
    }

private:
    std::mutex lock;
    bool collecting = false;
    std::vector<std::string> said;
};
