// bridge_connection.cpp - the MQTT bridge's broker connection: the network
// thread that looks the broker up, connects, drives libmosquitto and waits out
// the back-off after a lost or failed connection; the connection's callbacks.
#include "bridge.h"

#include <algorithm>
#include <system_error>

#include <mosquitto.h>

#include "bridge_log.h"
#include "bridge_lookup.h"

namespace {

// Reconnect back-off: 1 s, doubling up to 30 s.
constexpr unsigned RECONNECT_DELAY_S = 1;
constexpr unsigned RECONNECT_DELAY_MAX_S = 30;
// How long one round of the network thread waits for the socket or for the
// host name lookup: the most a stop waits for the thread to see it.
constexpr int NETWORK_ROUND_MS = 100;

} // namespace

// --- network thread callbacks ----------------------------------------------

void Bridge::onConnect(mosquitto *, void *self, int rc)
{
    Bridge &bridge = *static_cast<Bridge *>(self);
    {
        std::lock_guard<std::mutex> held(bridge.lock);
        if (rc != 0) {
            if (rc == bridge.lastRefusal)
                return;
            bridge.lastRefusal = rc;
        } else {
            bridge.connected = true;
            ++bridge.epoch;
            bridge.staleInFlight = bridge.inFlight.size();
            bridge.outageLogged = false;
            // Drops of the outage just ended were logged with its first one.
            bridge.dropLogged = false;
            bridge.droppedLogged = bridge.dropped;
            bridge.lastRefusal = 0;
        }
    }
    if (rc != 0) {
        bridgeLog(ZELK_LOG_ERROR, "broker %s:%d refused the connection: %s",
                  bridge.config.host.c_str(), bridge.config.port, mosquitto_connack_string(rc));
        return;
    }
    bridgeLog(ZELK_LOG_INFO, "connected to broker %s:%d, publishing under %s/%s",
              bridge.config.host.c_str(), bridge.config.port, bridge.config.prefix.c_str(),
              bridge.config.name.c_str());
    bridge.wake.notify_all();
}

void Bridge::onDisconnect(mosquitto *, void *self, int rc)
{
    Bridge &bridge = *static_cast<Bridge *>(self);
    bool report = false;
    {
        std::lock_guard<std::mutex> held(bridge.lock);
        bridge.connected = false;
        report = !bridge.stopping && !bridge.outageLogged;
        bridge.outageLogged = true;
    }
    if (report)
        bridgeLog(ZELK_LOG_WARNING, "lost broker %s:%d (%s); reconnecting in the background",
                  bridge.config.host.c_str(), bridge.config.port, mosquitto_strerror(rc));
    bridge.wake.notify_all();
}

// --- starting the network thread (publisher thread) ---------------------------

void Bridge::reportUnreachable(const std::string &why) const
{
    bridgeLog(ZELK_LOG_WARNING, "broker %s:%d not reachable (%s); connecting in the background",
              config.host.c_str(), config.port, why.c_str());
}

std::string Bridge::failure(int rc)
{
    return rc == MOSQ_ERR_ERRNO ? "connection failed" : mosquitto_strerror(rc);
}

void Bridge::startNetwork()
{
    try {
        network = std::thread(&Bridge::runNetwork, this);
    } catch (const std::system_error &error) {
        bridgeLog(ZELK_LOG_ERROR, "cannot start the MQTT network thread: %s", error.what());
        return;
    }
    std::lock_guard<std::mutex> held(lock);
    loopRunning = true;
}

// --- network thread ----------------------------------------------------------

void Bridge::runNetwork()
{
    unsigned delay = RECONNECT_DELAY_S;
    uint64_t epochSeen = 0;
    // Only the first attempt's failure is said: later ones are retries.
    bool firstAttempt = true;
    for (;;) {
        std::string why;
        const std::optional<bool> pending = startConnect(why);
        if (!pending)
            return; // stop came during the lookup
        while (*pending) {
            // Reads, writes, keepalive and a connect under way; the callbacks
            // run in here. A connect that is never answered is given up by
            // the keepalive check.
            const int rc = mosquitto_loop(client, NETWORK_ROUND_MS, 1);
            {
                std::lock_guard<std::mutex> held(lock);
                if (networkStop)
                    return;
                if (epoch != epochSeen) {
                    // Connected again: the next outage starts from 1 s.
                    epochSeen = epoch;
                    delay = RECONNECT_DELAY_S;
                }
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                why = failure(rc);
                break;
            }
        }
        if (firstAttempt && epochSeen == 0)
            reportUnreachable(why);
        firstAttempt = false;
        if (!backOff(delay))
            return;
        delay = std::min(delay * 2, RECONNECT_DELAY_MAX_S);
    }
}

std::optional<bool> Bridge::startConnect(std::string &why)
{
    // Looked up afresh for every attempt, as the broker's address may move;
    // in rounds, so that a name server that never answers holds up no stop.
    HostLookup lookup(config.host, config.port);
    HostLookup::State state = HostLookup::State::Running;
    while (state == HostLookup::State::Running) {
        state = lookup.wait(NETWORK_ROUND_MS);
        std::lock_guard<std::mutex> held(lock);
        if (networkStop)
            return std::nullopt;
    }
    if (state == HostLookup::State::Failed) {
        why = "host name not resolved: " + lookup.error();
        return false;
    }
    // The first address libmosquitto can start a connect to, as it would
    // pick among the addresses itself. Given an address, it resolves
    // nothing; it is the only client call that replaces the client's
    // socket pair, so no publish may run beside it.
    int rc = MOSQ_ERR_UNKNOWN;
    for (const std::string &address : lookup.addresses()) {
        std::lock_guard<std::mutex> calls(clientCalls);
        rc = mosquitto_connect_async(client, address.c_str(), config.port, config.keepalive);
        if (rc == MOSQ_ERR_SUCCESS)
            return true;
    }
    why = failure(rc);
    return false;
}

bool Bridge::backOff(unsigned seconds)
{
    std::unique_lock<std::mutex> held(lock);
    return !networkWake.wait_for(held, std::chrono::seconds(seconds),
                                 [this] { return networkStop; });
}
