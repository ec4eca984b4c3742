// bridge.cpp - the MQTT bridge's intake, queue, retained values and publishing
// (the broker connection is bridge_connection.cpp).
#include "bridge.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <mosquitto.h>

#include "bridge_core.h"
#include "bridge_log.h"
#include "bridge_tls.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long stop waits for the last events and for `offline` to be taken.
constexpr std::chrono::seconds STOP_GRACE{3};
// Events handed to libmosquitto and not yet acknowledged, at most.
constexpr size_t EVENT_WINDOW = 16;
// How long stop waits for the goodbye to be sent and the socket closed.
constexpr std::chrono::seconds GOODBYE_GRACE{1};

const char *const TOPIC_LEAVES[] = {"available", "modules", "memory", "stats"};

} // namespace

Bridge::Bridge(BridgeConfig settings)
    : config(std::move(settings)), window(std::min<size_t>(EVENT_WINDOW, config.queueLimit))
{
}

Bridge::~Bridge()
{
    stop();
    if (client != nullptr)
        mosquitto_destroy(client);
}

std::string Bridge::topic(const char *leaf) const
{
    return config.prefix + "/" + config.name + "/" + leaf;
}

bool Bridge::prepare()
{
    const std::string clientId = "zelkserver:" + config.prefix + "/" + config.name;
    client = mosquitto_new(clientId.c_str(), true, this);
    if (client == nullptr) {
        bridgeLog(ZELK_LOG_ERROR, "cannot create the MQTT client");
        return false;
    }
    const auto refused = [](const char *what, int rc) {
        bridgeLog(ZELK_LOG_ERROR, "%s refused: %s", what, mosquitto_strerror(rc));
        return false;
    };
    int rc = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (rc != MOSQ_ERR_SUCCESS)
        return refused("protocol version", rc);
    if (!config.username.empty()) {
        rc = mosquitto_username_pw_set(client, config.username.c_str(),
                                       config.password.empty() ? nullptr : config.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS)
            return refused("username and password", rc);
    }
    if (!config.tlsCa.empty()) {
        // Our own context: the connection goes to an address, the
        // certificate is checked against the configured host.
        std::string why;
        ssl_ctx_st *tls = makeTlsContext(config.tlsCa, config.host, why);
        if (tls == nullptr) {
            bridgeLog(ZELK_LOG_ERROR, "tls_ca %s refused: %s", config.tlsCa.c_str(), why.c_str());
            return false;
        }
        // libmosquitto takes a reference of its own, and is told to use the
        // context as it is, without its own defaults and certificate check.
        rc = mosquitto_void_option(client, MOSQ_OPT_SSL_CTX, tls);
        freeTlsContext(tls);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_int_option(client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        if (rc != MOSQ_ERR_SUCCESS) {
            bridgeLog(ZELK_LOG_ERROR, "tls_ca %s refused: %s", config.tlsCa.c_str(),
                      mosquitto_strerror(rc));
            return false;
        }
    }
    // A server that dies is shown offline by the broker.
    const std::string available = topic("available");
    rc = mosquitto_will_set(client, available.c_str(), 7, "offline", config.qos, true);
    if (rc != MOSQ_ERR_SUCCESS)
        return refused("last will", rc);
    // The network thread is the bridge's own, and the publisher thread
    // publishes beside it.
    rc = mosquitto_threaded_set(client, true);
    if (rc != MOSQ_ERR_SUCCESS)
        return refused("threaded use", rc);
    mosquitto_connect_callback_set(client, onConnect);
    mosquitto_disconnect_callback_set(client, onDisconnect);
    mosquitto_publish_callback_set(client, onPublish);
    retainedValue[AVAILABLE] = "online";
    return true;
}

void Bridge::start()
{
    if (client == nullptr || started)
        return;
    started = true;
    nextStats = Clock::now() + std::chrono::seconds(config.statsInterval);
    publisher = std::thread(&Bridge::run, this);
}

// --- delivery side ---------------------------------------------------------

void Bridge::countDelivery(int typeClass, uint32_t payloadSize)
{
    const size_t slot = typeClass < 0 ? 256 : size_t(typeClass & 0xFF);
    messagesByClass[slot].fetch_add(1, std::memory_order_relaxed);
    bytesSeen.fetch_add(payloadSize, std::memory_order_relaxed);
}

void Bridge::takeText(const char *text, uint32_t size)
{
    Event event{0, int64_t(std::time(nullptr)), std::string(text, size)};
    eventsSeen.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> held(lock);
        event.seq = nextSeq++;
        if (events.size() + eventsInFlight >= config.queueLimit) {
            ++dropped;
            // The oldest waiting event makes room; when every kept event is
            // already with libmosquitto, the new one is the one lost.
            if (events.empty())
                return;
            events.pop_front();
        }
        events.push_back(std::move(event));
    }
    wake.notify_one();
}

void Bridge::takeDocument(const char *xml, uint32_t size)
{
    std::string text(xml, size);
    const DocumentKind kind = classifyDocument(text);
    if (kind == DocumentKind::Other)
        return;
    {
        std::lock_guard<std::mutex> held(lock);
        if (kind == DocumentKind::Modules)
            newModules = std::move(text);
        else
            newMemory[kind == DocumentKind::State ? 1 : 0] = std::move(text);
    }
    wake.notify_one();
}

// --- acknowledgements (network thread) ----------------------------------------

void Bridge::onPublish(mosquitto *, void *self, int mid)
{
    Bridge &bridge = *static_cast<Bridge *>(self);
    if (bridge.config.qos == 0)
        return; // QoS 0 is not tracked: nothing waits for its acknowledgement
    {
        std::lock_guard<std::mutex> held(bridge.lock);
        const auto found = bridge.inFlight.find(mid);
        if (found == bridge.inFlight.end()) {
            bridge.earlyAcks.insert(mid);
        } else {
            if (found->second.event)
                --bridge.eventsInFlight;
            if (found->second.epoch < bridge.epoch)
                --bridge.staleInFlight;
            bridge.inFlight.erase(found);
        }
        if (mid == bridge.offlineMid)
            bridge.offlineAcked = true;
    }
    bridge.wake.notify_all();
}

// --- publisher thread (main loop) ---------------------------------------------

void Bridge::run()
{
    startNetwork();
    std::unique_lock<std::mutex> held(lock);
    const Clock::time_point noDeadline = Clock::time_point::max();
    Clock::time_point stopDeadline = noDeadline;
    for (;;) {
        waitForWork(held);
        if (stopping && stopDeadline == noDeadline)
            stopDeadline = Clock::now() + STOP_GRACE;
        absorbDocuments(held);
        refreshStats();
        if (connected && staleInFlight == 0) {
            if (servedEpoch != epoch) {
                // A new connection: every retained topic again, stats fresh.
                servedEpoch = epoch;
                retainedDirty.fill(true);
                if (config.statsInterval > 0)
                    retainedValue[STATS] = jsonText(statsJson());
            }
            publishRetained(held);
            publishEvents(held);
        }
        if (dropped != droppedLogged && !dropLogged) {
            dropLogged = true;
            droppedLogged = dropped;
            const unsigned long long count = dropped;
            held.unlock();
            bridgeLog(ZELK_LOG_WARNING,
                      "event queue full (%u kept): dropping the oldest events, %llu so far",
                      unsigned(config.queueLimit), count);
            held.lock();
        }
        if (stopping) {
            const bool drained = events.empty() && eventsInFlight == 0;
            if (!connected || drained || Clock::now() >= stopDeadline)
                return;
        }
    }
}

void Bridge::waitForWork(std::unique_lock<std::mutex> &held)
{
    const auto ready = [this] {
        if (stopping || newModules || newMemory[0] || newMemory[1])
            return true;
        if (dropped != droppedLogged && !dropLogged)
            return true;
        if (config.statsInterval > 0 && Clock::now() >= nextStats)
            return true;
        if (!connected || staleInFlight > 0)
            return false;
        if (servedEpoch != epoch)
            return true;
        for (size_t t = 0; t < TOPIC_COUNT; ++t)
            if (retainedDirty[t] && retainedValue[t])
                return true;
        return !events.empty() && (config.qos == 0 || eventsInFlight < window);
    };
    if (stopping)
        // Draining: wake on every acknowledgement, and look again soon.
        wake.wait_for(held, std::chrono::milliseconds(50), ready);
    else if (config.statsInterval > 0)
        wake.wait_until(held, nextStats, ready);
    else
        wake.wait(held, ready);
}

void Bridge::absorbDocuments(std::unique_lock<std::mutex> &held)
{
    const auto setRetained = [this](Topic t, std::string value) {
        if (retainedValue[t] == value)
            return;
        retainedValue[t] = std::move(value);
        retainedDirty[t] = true;
    };
    if (newModules) {
        const std::string xml = std::move(*newModules);
        newModules.reset();
        held.unlock();
        std::optional<nlohmann::json> report = modulesJson(xml);
        if (report) {
            addDescriptions(*report);
            addQuarantined(*report);
        }
        held.lock();
        if (report)
            setRetained(MODULES, jsonText(*report));
        else
            bridgeLog(ZELK_LOG_WARNING, "a modules report that does not parse was skipped");
    }
    for (std::optional<std::string> &document : newMemory) {
        if (!document)
            continue;
        const std::string xml = std::move(*document);
        document.reset();
        if (memory.apply(xml))
            setRetained(MEMORY, jsonText(memory.json()));
    }
}

void Bridge::refreshStats()
{
    if (config.statsInterval == 0 || Clock::now() < nextStats)
        return;
    nextStats = Clock::now() + std::chrono::seconds(config.statsInterval);
    retainedValue[STATS] = jsonText(statsJson());
    retainedDirty[STATS] = true;
}

nlohmann::json Bridge::statsJson() const
{
    nlohmann::json messages = nlohmann::json::object();
    for (size_t slot = 0; slot < 256; ++slot) {
        const uint64_t count = messagesByClass[slot].load(std::memory_order_relaxed);
        if (count == 0)
            continue;
        char name[8];
        std::snprintf(name, sizeof name, "0x%02zX", slot);
        messages[name] = count;
    }
    const uint64_t ioctl = messagesByClass[256].load(std::memory_order_relaxed);
    if (ioctl != 0)
        messages["ioctl"] = ioctl;
    nlohmann::json stats = {
        {"time", int64_t(std::time(nullptr))},
        {"messages", messages},
        {"bytes", bytesSeen.load(std::memory_order_relaxed)},
        {"events", eventsSeen.load(std::memory_order_relaxed)},
        {"queue_length", events.size() + eventsInFlight},
        {"queue_limit", config.queueLimit},
        {"dropped", dropped},
        {"reconnects", epoch > 0 ? epoch - 1 : 0},
        {"connected", connected},
    };
    stats.update(coreCountersJson());
    return stats;
}

void Bridge::publishRetained(std::unique_lock<std::mutex> &held)
{
    for (size_t t = 0; t < TOPIC_COUNT && connected; ++t) {
        if (!retainedDirty[t] || !retainedValue[t])
            continue;
        retainedDirty[t] = false;
        const std::string value = *retainedValue[t];
        if (!handOver(held, topic(TOPIC_LEAVES[t]), value, true, false)) {
            retainedDirty[t] = true; // sent on the next connection
            return;
        }
    }
}

void Bridge::publishEvents(std::unique_lock<std::mutex> &held)
{
    const std::string eventsTopic = topic("events");
    while (connected && !events.empty() && (config.qos == 0 || eventsInFlight < window)) {
        Event event = std::move(events.front());
        events.pop_front();
        const std::string payload = jsonText(eventJson(event.seq, event.time, event.text));
        if (!handOver(held, eventsTopic, payload, false, true)) {
            // Not taken: it stays first in line, unless the queue filled up
            // behind it meanwhile.
            if (events.size() + eventsInFlight < config.queueLimit)
                events.push_front(std::move(event));
            else
                ++dropped;
            return;
        }
    }
}

std::optional<int> Bridge::handOver(std::unique_lock<std::mutex> &held,
                                    const std::string &topicName, const std::string &payload,
                                    bool retained, bool event)
{
    const bool tracked = config.qos > 0;
    if (tracked && event)
        ++eventsInFlight; // counts against queue_limit from now on
    const uint64_t epochAtCall = epoch;
    held.unlock();
    int mid = 0;
    int rc = MOSQ_ERR_SUCCESS;
    {
        std::lock_guard<std::mutex> calls(clientCalls);
        rc = mosquitto_publish(client, &mid, topicName.c_str(), int(payload.size()),
                               payload.data(), config.qos, retained);
    }
    held.lock();
    // At QoS 1 and 2, "no connection" still means taken: libmosquitto keeps
    // the message and sends it once connected again. Handing it over a second
    // time would send it twice.
    const bool taken = rc == MOSQ_ERR_SUCCESS || (tracked && rc == MOSQ_ERR_NO_CONN);
    if (!taken) {
        if (tracked && event)
            --eventsInFlight;
        return std::nullopt;
    }
    if (tracked) {
        if (earlyAcks.erase(mid) != 0) {
            if (event)
                --eventsInFlight;
        } else {
            inFlight[mid] = InFlight{event, epochAtCall};
            if (epochAtCall < epoch)
                ++staleInFlight;
        }
    }
    return mid;
}

// --- stop ------------------------------------------------------------------

void Bridge::stop()
{
    if (!started)
        return;
    started = false;
    {
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    wake.notify_all();
    publisher.join();
    finishStop();
}

void Bridge::finishStop()
{
    std::unique_lock<std::mutex> held(lock);
    if (!loopRunning)
        return;
    bool clean = false;
    if (connected) {
        // The retained stats outlive the run: their last word is that the
        // bridge is gone, said before `offline` so that it arrives first.
        if (config.statsInterval > 0) {
            nlohmann::json last = statsJson();
            last["connected"] = false;
            handOver(held, topic(TOPIC_LEAVES[STATS]), jsonText(last), true, false);
        }
        retainedValue[AVAILABLE] = "offline";
        const std::optional<int> mid = handOver(held, topic("available"), "offline", true, false);
        if (mid) {
            offlineMid = *mid;
            offlineAcked = config.qos == 0 || inFlight.count(offlineMid) == 0;
            wake.wait_for(held, STOP_GRACE, [this] { return offlineAcked || !connected; });
            clean = offlineAcked;
        }
    }
    loopRunning = false;
    if (clean) {
        // A clean goodbye: the broker drops the last will, `offline` is set.
        // The network thread sends it and closes the socket.
        held.unlock();
        mosquitto_disconnect(client);
        held.lock();
        wake.wait_for(held, GOODBYE_GRACE, [this] { return !connected; });
    }
    // Not connected: this only ends the retries. Connected, but `offline`
    // was not taken in time (a broker that hangs): no goodbye, so that the
    // broker publishes the last will once mosquitto_destroy closes the socket.
    networkStop = true;
    held.unlock();
    networkWake.notify_all();
    network.join();
}
