// bridge_lookup.cpp - HostLookup on glibc's asynchronous getaddrinfo_a.
#include "bridge_lookup.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <sys/socket.h>

// What the C library's helper thread reads and writes while it resolves:
// the name and service it was given, the hints and the result slot.
struct HostLookup::Request {
    std::string name;
    std::string service;
    addrinfo hints{};
    gaicb block{};
};

HostLookup::HostLookup(const std::string &host, int port) : request(new Request)
{
    request->name = host;
    request->service = std::to_string(port);
    request->hints.ai_family = AF_UNSPEC;
    request->hints.ai_socktype = SOCK_STREAM;
    request->block.ar_name = request->name.c_str();
    request->block.ar_service = request->service.c_str();
    request->block.ar_request = &request->hints;
    gaicb *list[] = {&request->block};
    sigevent quiet{};
    quiet.sigev_notify = SIGEV_NONE; // polled: no signal, no thread of ours
    const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &quiet);
    if (rc != 0) {
        state = State::Failed;
        why = gai_strerror(rc);
    }
}

HostLookup::~HostLookup()
{
    if (state == State::Running && gai_error(&request->block) == EAI_INPROGRESS &&
        gai_cancel(&request->block) == EAI_NOTCANCELED)
        return; // under way: the helper thread keeps the request block
    if (gai_error(&request->block) == 0)
        freeaddrinfo(request->block.ar_result);
    delete request;
}

HostLookup::State HostLookup::wait(int waitMs)
{
    if (state != State::Running)
        return state;
    const gaicb *list[] = {&request->block};
    timespec timeout{waitMs / 1000, long(waitMs % 1000) * 1000000L};
    gai_suspend(list, 1, &timeout);
    if (gai_error(&request->block) != EAI_INPROGRESS)
        collect();
    return state;
}

void HostLookup::collect()
{
    const int rc = gai_error(&request->block);
    if (rc != 0) {
        state = State::Failed;
        why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return;
    }
    for (const addrinfo *entry = request->block.ar_result; entry != nullptr;
         entry = entry->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0)
            found.emplace_back(text);
    }
    state = found.empty() ? State::Failed : State::Done;
    if (found.empty())
        why = "no address";
}
