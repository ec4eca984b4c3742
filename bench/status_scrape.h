// status_scrape.h - the status endpoint loaded into the benchmark's core and
// its /metrics read once a second, as a Prometheus would, while the
// scenarios run: what that costs the bus shows against a run without it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "bus_contender.h"

namespace bench {

class StatusScrape {
public:
    // Puts status_http.so into the bus's home, listening on port; the
    // scraping starts with start(), after the core has.
    StatusScrape(BusContender &bus, int port);
    ~StatusScrape();
    StatusScrape(const StatusScrape &) = delete;
    StatusScrape &operator=(const StatusScrape &) = delete;

    void start();
    // Scrapes answered with 200 and with anything else (or nothing).
    unsigned answered() const { return good.load(); }
    unsigned failed() const { return bad.load(); }

private:
    void run();

    std::string url;
    std::atomic<unsigned> good{0};
    std::atomic<unsigned> bad{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

} // namespace bench
