// sampler.h - once a second, the bus's rates and memory for the page's
// charts and the cameras' rates, on a thread of the endpoint's own.
#pragma once

#include <chrono>

#include "camera_board.h"
#include "periodic.h"
#include "recent.h"
#include "status_snapshot.h"

class Sampler {
public:
    Sampler(Recent<Sample> &samples, CameraBoard &cameras) : samples(samples), cameras(cameras) {}
    Sampler(const Sampler &) = delete;
    Sampler &operator=(const Sampler &) = delete;

    void start();
    void stop() { thread.stop(); }

private:
    void step();

    Recent<Sample> &samples;
    CameraBoard &cameras; // its rates are taken at each step too
    // Only the sampling thread touches these once it runs.
    StatusSnapshot previous;
    std::chrono::steady_clock::time_point previousAt;
    Periodic thread;
};
