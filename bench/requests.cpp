// requests.cpp - request round trips and flow-controlled replies.
#include "requests.h"

#include <cstring>
#include <vector>

#include "threads/sync.h"

namespace bench {

namespace {

// The payload pointer refers to the caller's ask without a copy here, so ask has to outlive the
// post. The callers keep it on their stack for the whole run.
Message requestMessage(uint32_t requestId, const BenchRequest &ask)
{
    Message request = blankMessage(0, REQUEST_FLAGS, BENCH_REQUEST_TYPE);
    request.requestId = requestId;
    request.payload = const_cast<BenchRequest *>(&ask);
    request.payloadSize = sizeof ask;
    return request;
}

Message completionMessage(uint32_t requestId)
{
    Message completion = blankMessage(0, FLAG_COMPLETE, 0);
    completion.requestId = requestId;
    return completion;
}

// Reads the clock when called, so callers use it before their cleanup to keep that out of the
// time. The text is stored only for a failed run.
RunOutcome finish(int64_t startNs, bool ok, const std::string &what)
{
    RunOutcome outcome;
    outcome.seconds = double(nowNs() - startNs) / 1e9;
    outcome.ok = ok;
    if (!ok)
        outcome.error = what;
    return outcome;
}

} // namespace

// Sink 0 plays the requester and is reset once, so its count is cumulative: after request i it
// must reach i + 1. IDs run from firstId to firstId + count - 1.
RunOutcome busRoundTrips(BusContender &bus, uint64_t count, uint32_t firstId, int64_t timeoutMs)
{
    SinkState &requester = bus.sink(0);
    requester.reset(count);
    const uint64_t failuresBefore = bus.reader().replyFailures();
    const BenchRequest ask{1, REPLY_SIZE, REPLY_FLAGS};
    const int64_t start = nowNs();
    bool ok = true;
    for (uint64_t i = 0; i < count && ok; ++i) {
        const uint32_t requestId = firstId + uint32_t(i);
        // The order of the operands is the protocol: the completion is posted only after the reply
        // has arrived. The first step that fails skips the rest and ends the loop.
        ok = bus.post(requestMessage(requestId, ask)) == POST_OK &&
             waitForCount(requester, i + 1, timeoutMs) &&
             bus.post(completionMessage(requestId)) == POST_OK;
    }
    // The counter runs on across runs, so only a change since the start says something about this
    // run.
    ok = ok && bus.reader().replyFailures() == failuresBefore;
    RunOutcome outcome = finish(start, ok, "bus: a round trip did not come back");
    requester.reset(0);
    return outcome;
}

RunOutcome busReplyStream(BusContender &bus, uint64_t count, uint32_t requestId, int64_t timeoutMs)
{
    SinkState &requester = bus.sink(0);
    requester.reset(count);
    const uint64_t failuresBefore = bus.reader().replyFailures();
    const BenchRequest ask{uint32_t(count), REPLY_SIZE, REPLY_FLAGS};
    const int64_t start = nowNs();
    bool ok = bus.post(requestMessage(requestId, ask)) == POST_OK &&
              waitForCount(requester, count, timeoutMs);
    // The clock stops at the last reply. The completion is posted after it and is not part of the
    // time.
    RunOutcome outcome = finish(start, ok, "bus: replies missing");
    outcome.ok = outcome.ok && bus.post(completionMessage(requestId)) == POST_OK &&
                 bus.reader().replyFailures() == failuresBefore;
    requester.reset(0);
    return outcome;
}

namespace {

// The reference's counterpart of the reading plugin and the reply waiter.
struct Responder {
    std::unique_ptr<Lane> replies;
    // Starts with one unit, so the first reply goes out at once and each later one waits for the
    // delivery of the one before.
    zelk::Semaphore replyFreed{1};
    SinkState *requester = nullptr;
    std::vector<uint8_t> payload = std::vector<uint8_t>(REPLY_SIZE, 0x5A);
};

// Runs on the consumer thread of the request queue and blocks it between replies. Each wait here
// is paired with one post in receiveReply on the other queue's thread, so both directions need
// separate queues.
void answer(void *context, const Message &request)
{
    auto &responder = *static_cast<Responder *>(context);
    BenchRequest ask;
    std::memcpy(&ask, request.payload, sizeof ask);
    Message reply = blankMessage(0x00B00021u, ask.replyFlags, BENCH_DATA_TYPE);
    reply.requestId = request.requestId;
    reply.payload = responder.payload.data();
    reply.payloadSize = ask.replySize;
    for (uint32_t k = 0; k < ask.replies; ++k) {
        responder.replyFreed.wait();
        responder.replies->post(reply);
    }
}

// Counts the arrival first and then frees the next reply, so there is one reply on its way at a
// time.
void receiveReply(void *context, const Message &reply)
{
    auto &responder = *static_cast<Responder *>(context);
    sinkArrival(*responder.requester, reply.typeData, reply.payloadSize);
    responder.replyFreed.post();
}

RunOutcome referenceExchange(QueueReference &there, QueueReference &back, uint64_t requests,
                             uint32_t repliesEach, int64_t timeoutMs)
{
    Responder responder;
    responder.replies = back.openLane();
    responder.requester = &back.sink(0);
    responder.requester->reset(requests * repliesEach);
    // Both hooks are in place before the first request is posted, because the consumer threads
    // read them for each record.
    there.setHook(&answer, &responder);
    back.setHook(&receiveReply, &responder);
    std::unique_ptr<Lane> asks = there.openLane();
    const BenchRequest ask{repliesEach, REPLY_SIZE, REPLY_FLAGS};
    const int64_t start = nowNs();
    bool ok = true;
    // The target grows by repliesEach per request: 20 requests with one reply wait for 1, 2, up to
    // 20, while one request with 50 replies waits for 50 at once.
    for (uint64_t i = 0; i < requests && ok; ++i)
        ok = asks->post(requestMessage(uint32_t(i + 1), ask)) == POST_OK &&
             waitForCount(*responder.requester, (i + 1) * repliesEach, timeoutMs);
    RunOutcome outcome = finish(start, ok, there.name() + ": replies missing");
    // A missing reply leaves the responder blocked; give it every unit it may
    // still wait for before the hooks and the responder go away.
    if (!ok)
        for (uint64_t i = 0; i < requests * repliesEach; ++i)
            responder.replyFreed.post();
    // The hooks point at the responder on this stack, so they are removed before it goes out of
    // scope.
    there.setHook(nullptr, nullptr);
    back.setHook(nullptr, nullptr);
    responder.requester->reset(0);
    return outcome;
}

} // namespace

RunOutcome referenceRoundTrips(QueueReference &there, QueueReference &back, uint64_t count,
                               int64_t timeoutMs)
{
    return referenceExchange(there, back, count, 1, timeoutMs);
}

RunOutcome referenceReplyStream(QueueReference &there, QueueReference &back, uint64_t count,
                                int64_t timeoutMs)
{
    return referenceExchange(there, back, 1, uint32_t(count), timeoutMs);
}

} // namespace bench
