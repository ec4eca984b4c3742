// status_scrape.cpp - StatusScrape: one GET of /metrics a second with libcurl.
#include "status_scrape.h"

#include <chrono>

#include <curl/curl.h>

namespace bench {

namespace {

size_t discard(char *, size_t size, size_t count, void *)
{
    // Claiming every byte keeps libcurl going; a smaller count would abort the transfer, and the
    // scrape would count as bad.
    return size * count;
}

} // namespace

StatusScrape::StatusScrape(BusContender &bus, int port)
    : url("http://127.0.0.1:" + std::to_string(port) + "/metrics")
{
    bus.addPlugin(STATUS_HTTP_PLUGIN_PATH, "status_http.conf", "port " + std::to_string(port) + "\n");
}

StatusScrape::~StatusScrape()
{
    {
        // Set under the mutex, so run() cannot miss it between testing the flag and going to
        // sleep.
        std::lock_guard<std::mutex> held(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

void StatusScrape::start()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    thread = std::thread(&StatusScrape::run, this);
}

void StatusScrape::run()
{
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Less than the one-second wait; it also limits how long the destructor's join is held up by a
    // stalled scrape.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 900L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    std::unique_lock<std::mutex> held(mutex);
    // False after a second without a stop, which leads to a scrape; true once stopping is set,
    // which ends the loop.
    while (!wake.wait_for(held, std::chrono::seconds(1), [this] { return stopping; })) {
        held.unlock();
        // Stays 0 when the transfer fails, so that counts as bad.
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK)
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        ++(status == 200 ? good : bad);
        held.lock();
    }
    curl_easy_cleanup(curl);
}

} // namespace bench
