// sampler.h - once a second, the bus's rates and memory for the page's
// charts, on a thread of the endpoint's own.
#pragma once

#include <chrono>

#include "periodic.h"
#include "recent.h"
#include "status_snapshot.h"

class Sampler {
public:
    explicit Sampler(Recent<Sample> &samples) : samples(samples) {}
    Sampler(const Sampler &) = delete;
    Sampler &operator=(const Sampler &) = delete;

    void start();
    void stop() { thread.stop(); }

private:
    void step();

    Recent<Sample> &samples;
    // Only the sampling thread touches these once it runs.
    StatusSnapshot previous;
    std::chrono::steady_clock::time_point previousAt;
    Periodic thread;
};
