// bridge.h - the MQTT bridge: what the bus hands it, kept and published on the
// broker from threads of its own.
//
// Threads and who touches what:
//   delivery thread   countDelivery, takeText, takeDocument: counters and a
//                     short hold of `lock` to copy a notice in; never waits
//                     for the broker
//   publisher thread  turns notices into JSON, keeps the retained values,
//                     hands messages to libmosquitto, builds the stats
//   network thread    the bridge's own: looks the broker's host name up
//                     (HostLookup, in short waits) and starts each connect
//                     to the address found; drives libmosquitto in short
//                     rounds (mosquitto_loop), which calls the callbacks
//                     below; after a lost or failed connection waits out the
//                     back-off and tries again. It never blocks, so it sees
//                     a stop within a round whatever the broker or the name
//                     server does
//   starting thread   start (Open) and stop (Close)
//
// Events (text notices) wait in `events`, up to queue_limit together with the
// ones handed to libmosquitto and not yet acknowledged; the oldest waiting one
// is dropped and counted when a new one finds the queue full. Events are
// handed to libmosquitto only while connected, so the bound and the count are
// the bridge's own; after a reconnect the ones that were in flight are resent
// by libmosquitto first, and newer ones follow once those are acknowledged,
// which keeps them in order.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "bridge_config.h"
#include "bridge_documents.h"

struct mosquitto;

class Bridge {
public:
    explicit Bridge(BridgeConfig config);
    ~Bridge();
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    // Sets the client up (credentials, TLS, last will); false with a log line
    // when libmosquitto refuses a setting.
    bool prepare();
    // Starts the publisher thread, which connects in the background.
    void start();
    // Publishes `offline`, disconnects and ends every thread; bounded in time
    // whether or not the broker and its name server answer.
    void stop();

    // Delivery side: cheap, never waits for the broker.
    void countDelivery(int typeClass, uint32_t payloadSize); // typeClass -1: IOCTL
    void takeText(const char *text, uint32_t size);
    void takeDocument(const char *xml, uint32_t size);

private:
    struct Event {
        uint64_t seq;
        int64_t time;
        std::string text;
    };
    struct InFlight {
        bool event;
        uint64_t epoch; // connection it was handed over on
    };
    enum Topic { AVAILABLE, MODULES, MEMORY, STATS, TOPIC_COUNT };

    // The broker connection (bridge_connection.cpp): its callbacks, the
    // network thread with its back-off.
    static void onConnect(mosquitto *client, void *self, int rc);
    static void onDisconnect(mosquitto *client, void *self, int rc);
    void startNetwork();
    void reportUnreachable(const std::string &why) const;
    static std::string failure(int rc);
    // The network thread.
    void runNetwork();
    // Looks the host up and starts a connect to its first address that
    // takes one: true when one is under way, false with why when none is,
    // nothing when stop came first.
    std::optional<bool> startConnect(std::string &why);
    // Waits out a reconnect delay; false when stop came first.
    bool backOff(unsigned seconds);

    // Publishing (bridge.cpp): acknowledgements, the publisher thread.
    static void onPublish(mosquitto *client, void *self, int mid);
    void run();
    // Each of these runs on the publisher thread with `lock` held; those
    // given the lock release it around parsing and libmosquitto calls.
    void waitForWork(std::unique_lock<std::mutex> &held);
    void absorbDocuments(std::unique_lock<std::mutex> &held);
    void refreshStats();
    void publishRetained(std::unique_lock<std::mutex> &held);
    void publishEvents(std::unique_lock<std::mutex> &held);
    // Publishes with the lock released; the message ID, or nothing when
    // libmosquitto refused it.
    std::optional<int> handOver(std::unique_lock<std::mutex> &held, const std::string &topic,
                                const std::string &payload, bool retained, bool event);
    void finishStop();
    std::string topic(const char *leaf) const;
    nlohmann::json statsJson() const;

    const BridgeConfig config;
    const size_t window; // events handed over and not yet acknowledged, at most
    mosquitto *client = nullptr;
    std::thread publisher;
    std::thread network;
    bool started = false;
    bool loopRunning = false;

    mutable std::mutex lock;
    // Held around mosquitto_publish and mosquitto_connect_async, never with
    // `lock`: the connect replaces the socket pair a publish writes to.
    std::mutex clientCalls;
    std::condition_variable wake;
    // Filled on the delivery thread, read by the publisher (under lock).
    std::deque<Event> events;
    std::optional<std::string> newModules, newMemory[2]; // [0] setting, [1] state
    uint64_t nextSeq = 1;
    uint64_t dropped = 0;
    bool dropLogged = false;   // for this outage
    uint64_t droppedLogged = 0; // the count when it was logged
    // Connection, written by the network thread's callbacks (under lock).
    bool connected = false;
    uint64_t epoch = 0;      // connections made so far
    uint64_t servedEpoch = 0; // connection the publisher has republished on
    bool outageLogged = true; // before the first connection: nothing lost yet
    int lastRefusal = 0;
    bool stopping = false;
    bool networkStop = false; // the network thread ends at its next round
    std::condition_variable networkWake;
    std::map<int, InFlight> inFlight; // mid -> what it was
    std::set<int> earlyAcks;          // acknowledged before handOver saw the mid
    size_t eventsInFlight = 0;
    size_t staleInFlight = 0; // handed over on an earlier connection
    // The publisher's own (under lock where the stop reads them).
    std::array<std::optional<std::string>, TOPIC_COUNT> retainedValue;
    std::array<bool, TOPIC_COUNT> retainedDirty{};
    MemoryView memory;
    std::chrono::steady_clock::time_point nextStats;
    int offlineMid = -1;
    bool offlineAcked = false;
    // Counters of what the bus delivered, written by the delivery thread.
    std::array<std::atomic<uint64_t>, 257> messagesByClass{}; // [256]: IOCTL
    std::atomic<uint64_t> bytesSeen{0};
    std::atomic<uint64_t> eventsSeen{0};
};
