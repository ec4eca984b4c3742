// sampler.cpp - Sampler: rates from the difference of two snapshots.
#include "sampler.h"

namespace {

constexpr std::chrono::seconds SAMPLE_EVERY{1};

uint64_t postedOf(const ZelkStatistics &bus)
{
    return bus.postedReleases + bus.postedSourced + bus.postedCompletions + bus.postedRequests;
}

} // namespace

void Sampler::start()
{
    previous = takeSnapshot();
    previousAt = std::chrono::steady_clock::now();
    thread.start(SAMPLE_EVERY, [this] { step(); });
}

void Sampler::step()
{
    const StatusSnapshot now = takeSnapshot();
    const auto nowAt = std::chrono::steady_clock::now();
    // Rates by the monotonic clock: a jump of the wall clock changes no rate.
    const double seconds = std::chrono::duration<double>(nowAt - previousAt).count();
    cameras.sample(seconds, now.sources);
    if (now.available && previous.available && seconds > 0) {
        // A counter never shrinks while the server runs; a smaller value is
        // a server started anew, from zero.
        const auto rate = [seconds](uint64_t before, uint64_t after) {
            return after >= before ? double(after - before) / seconds : double(after) / seconds;
        };
        Sample sample;
        sample.timeMs = now.takenAtMs;
        sample.deliveredPerSecond = rate(previous.bus.delivered, now.bus.delivered);
        sample.postedPerSecond = rate(postedOf(previous.bus), postedOf(now.bus));
        sample.allocatedKnown = now.bus.allocatedKnown != 0;
        sample.allocatedBytes = now.bus.allocatedBytes;
        sample.thresholdBytes = now.bus.memoryThresholdBytes;
        for (const ZelkPluginStatistics &row : now.plugins)
            sample.insideMs.emplace_back(row.fileName, row.insideCallsMs);
        samples.add(sample);
    }
    previous = now;
    previousAt = nowAt;
}
