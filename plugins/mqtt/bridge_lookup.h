// bridge_lookup.h - a host name lookup that the bridge can give up on.
//
// The lookup runs on a helper thread of the C library (getaddrinfo_a), so the
// bridge's network thread only polls it in short waits and can end at once
// when the bridge stops, however long a name server takes to answer. A
// lookup given up while it still runs leaves its small request block to the
// helper thread: that block is never freed (the helper may write to it until
// the name server answers or times out), and nothing of the bridge's code
// runs when it ends, so the plugin may be unloaded meanwhile.
#pragma once

#include <string>
#include <vector>

class HostLookup {
public:
    enum class State { Running, Done, Failed };

    // Starts looking host up for TCP to port.
    HostLookup(const std::string &host, int port);
    // Cancels a lookup still waiting to start; one under way is left to run.
    ~HostLookup();
    HostLookup(const HostLookup &) = delete;
    HostLookup &operator=(const HostLookup &) = delete;

    // Waits up to waitMs for the answer.
    State wait(int waitMs);
    // Once Done: the addresses in numeric form ("192.0.2.7", "2001:db8::1"),
    // in the resolver's order of preference.
    const std::vector<std::string> &addresses() const { return found; }
    // Once Failed: why, in the resolver's words.
    const std::string &error() const { return why; }

private:
    struct Request;
    void collect();

    Request *request;
    State state = State::Running;
    std::vector<std::string> found;
    std::string why;
};
