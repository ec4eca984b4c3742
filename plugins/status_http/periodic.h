// periodic.h - a thread of the endpoint's own that runs one step every
// period until it is stopped; stop returns within a step, never a period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Periodic {
public:
    Periodic() = default;
    ~Periodic() { stop(); }
    Periodic(const Periodic &) = delete;
    Periodic &operator=(const Periodic &) = delete;

    void start(std::chrono::milliseconds period, std::function<void()> step)
    {
        stopping = false;
        thread = std::thread([this, period, step = std::move(step)] {
            std::unique_lock<std::mutex> held(mutex);
            while (!wake.wait_for(held, period, [this] { return stopping; })) {
                held.unlock();
                step();
                held.lock();
            }
        });
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> held(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable())
            thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};
