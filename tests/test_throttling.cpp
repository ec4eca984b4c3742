// test_throttling.cpp - the throttling state machine: entering, the hold
// before leaving, clock jumps while throttling, and what is announced.
#include <gtest/gtest.h>

#include "core/core.h"
#include "supervision/supervision.h"
#include "supervision_fakes.h"

namespace {

// Feeds sequences of memory samples with made-up clock times into the core's throttling state and
// checks the state and the posted announcements after each step. Each table row gives one sample
// and what must hold afterwards. An observing plugin receives the posts, and delivery is driven by
// hand, so no real time passes and no thread can change the order.
const std::string LOW = "available system memory is low, throttling video";
const std::string OK = "available system memory ok, not throttling video";

struct Step {
    bool low;
    time_t now;
    // This follows the latest sample, not the hold: it is already false at the first ok sample,
    // although the ok notice comes only once the hold is over.
    bool flag;                        // throttling afterwards
    // Stays at the last low sample during the hold and goes back to 0 on leaving, so 0 means that
    // no hold is pending.
    time_t lastLow;                   // lastLowMemoryTime afterwards
    std::vector<std::string> texts;   // notices posted by this step
    std::vector<std::string> states;  // state documents posted by this step
};

struct StateCase {
    const char *name;
    std::vector<Step> steps;
};

const time_t T = 1700000000;

// The hold is 60 seconds from the last low sample. With lows at T and T + 30, the sample at T + 89
// is 59 seconds on and stays, while T + 90 leaves. A clock set back gives a negative age, which
// also stays, unless a low sample moves the mark back too: from T - 3600 the hold ends at T -
// 3540. The state document posted on leaving carries the last low time, not the time of leaving.
// LOW and OK must be defined above, as the table copies them at start-up.
const StateCase STATE_CASES[] = {
    {"ok in the normal state posts nothing", {
        {false, T, false, 0, {}, {}},
    }},
    {"two lows enter once", {
        {true, T, true, T, {LOW}, {stateDocument(1, T)}},
        {true, T + 1, true, T + 1, {}, {}},
    }},
    {"59 s hold stays, 60 s leaves with the last low time", {
        {true, T, true, T, {LOW}, {stateDocument(1, T)}},
        {false, T + 1, false, T, {}, {}},
        {false, T + 59, false, T, {}, {}},
        {false, T + 60, false, 0, {OK}, {stateDocument(0, T)}},
        {false, T + 61, false, 0, {}, {}},
    }},
    {"a second low restarts the hold", {
        {true, T, true, T, {LOW}, {stateDocument(1, T)}},
        {true, T + 30, true, T + 30, {}, {}},
        {false, T + 60, false, T + 30, {}, {}},
        {false, T + 89, false, T + 30, {}, {}},
        {false, T + 90, false, 0, {OK}, {stateDocument(0, T + 30)}},
    }},
    {"clock back an hour while throttling", {
        {true, T, true, T, {LOW}, {stateDocument(1, T)}},
        {false, T - 3600, false, T, {}, {}},
        {false, T + 59, false, T, {}, {}},
        {false, T + 60, false, 0, {OK}, {stateDocument(0, T)}},
    }},
    {"clock back an hour, then a low sample resets the mark", {
        {true, T, true, T, {LOW}, {stateDocument(1, T)}},
        {true, T - 3600, true, T - 3600, {}, {}},
        {false, T - 3540, false, 0, {OK}, {stateDocument(0, T - 3600)}},
    }},
    {"clock forward two minutes leaves at once", {
        {true, T, true, T, {LOW}, {stateDocument(1, T)}},
        {false, T + 120, false, 0, {OK}, {stateDocument(0, T)}},
    }},
    {"enter again after leaving", {
        {true, T, true, T, {LOW}, {stateDocument(1, T)}},
        {false, T + 60, false, 0, {OK}, {stateDocument(0, T)}},
        {true, T + 61, true, T + 61, {LOW}, {stateDocument(1, T + 61)}},
    }},
    {"times past 2038 are written in full", {
        {true, 4102444800, true, 4102444800, {LOW}, {stateDocument(1, 4102444800)}},
    }},
};

template <class T> std::vector<T> tail(const std::vector<T> &all, size_t from)
{
    // A start beyond the end is cut to the size, which gives an empty result instead of an invalid
    // iterator.
    return std::vector<T>(all.begin() + long(std::min(from, all.size())), all.end());
}

// The state machine runs without threads here: each step's posts are
// delivered to an observing plugin before the next step.
TEST(ThrottlingState, TableOfSampleSequences)
{
    for (const StateCase &c : STATE_CASES) {
        SCOPED_TRACE(c.name);
        // Each case gets its own home and core, so no mark or flag carries over from the case
        // before.
        TestHome home;
        const std::string observer = home.addFixture("observer.so", observerConfig());
        Core core(home.exeFileName());
        core.LoadPlugins();
        FixturePlugin plugin(observer);
        ASSERT_TRUE(plugin.attached());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // The plugin's record grows over the whole case, so the sizes before the step are what
            // separates this step's posts from earlier ones.
            const size_t textsBefore = noticeTexts(plugin).size();
            const size_t statesBefore = stateDocuments(plugin).size();
            core.UpdateThrottling(step.low, step.now);
            // Posts are only queued by the update; without this delivery the observer would not
            // have them yet when its record is compared.
            core.deliverQueued();
            EXPECT_EQ(core.supervision().throttling().isThrottling(), step.flag);
            EXPECT_EQ(core.supervision().throttling().lastLowMemory(), step.lastLow);
            EXPECT_EQ(tail(noticeTexts(plugin), textsBefore), step.texts);
            EXPECT_EQ(tail(stateDocuments(plugin), statesBefore), step.states);
        }
        core.Stop();
    }
}

} // namespace
