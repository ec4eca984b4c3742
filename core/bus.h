// bus.h - the message bus: posting, the queue, delivery and the payloads'
// holders, stream admissions and the reply waiters of requests.
//
// It owns everything a message touches on its way (the queue and its
// trigger, the holder registry, the admissions, the reply waiters, the
// counters, the statistics board and the delivery thread's current call)
// and reads two things it
// does not own: the plugin table (the plugin host's; fixed while delivery
// runs) and the throttling flag (supervision's). The payload heap is shared
// with the call threads, which may outlive the bus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/string.h>

#include "core/holder_registry.h"
#include <zelkserver/message.h>
#include "core/message_queue.h"
#include "core/post_gate.h"
#include "core/reply_waiters.h"
#include "core/stream_admissions.h"
#include "statistics/bus_statistics.h"
#include "statistics/current_call.h"
#include "statistics/statistics_board.h"
#include "memory/payload_heap.h"
#include "pluginhost/plugin_table.h"
#include "threads/sync.h"

class TiXmlDocument;

// How one plugin row receives a message.
enum class Delivery : uint8_t { None, IoctlOthers, IoctlAll, Write };

// The receivers of the latest kind of message delivered, in table order: the
// delivery thread works them out once for a run of messages with the same
// flags, match value and (where IOCTL operation 2 depends on it) source, and
// walks only them for each. Valid for one deliverQueued call: the table does
// not change while messages are delivered.
struct DeliveryRoute {
    struct Receiver {
        uint32_t row;
        Delivery how;
    };
    bool valid = false;
    uint32_t flags = 0;
    uint32_t matchValue = 0;
    uint32_t source = 0; // only with FLAG_IOCTL_OTHERS; 0 otherwise
    std::vector<Receiver> receivers;
};

// What the bus keeps from one post to the next. All zero for a bus that
// nothing was ever posted to (an idle bus also keeps the request IDs ever
// opened and the stream admissions, which only forgetRequestsAndAdmissions
// clears).
struct BusResidue {
    bool queued = false;  // a message waits for delivery
    bool holding = false; // a payload is held or being delivered
    std::size_t requestsKnown = 0;
    std::size_t repliesInFlight = 0;
    int repliesWaiting = 0;
    std::size_t admissionsOpen = 0;
    uint64_t copiesLive = 0; // payload copies made and not yet freed

    bool none() const
    {
        return !queued && !holding && requestsKnown == 0 && repliesInFlight == 0 && repliesWaiting == 0 &&
               admissionsOpen == 0 && copiesLive == 0;
    }
};

class Bus {
public:
    struct Timings {
        // After a round the delivery thread spins at most this long for the
        // next post before it sleeps, and only while nearly every recent
        // post came within that time (0: it never spins).
        std::chrono::microseconds deliveryLook;
        // A reply held up this long by the previous one is reported.
        std::chrono::milliseconds blockedReplyAfter;
    };

    Bus(PluginTable &plugins, const std::atomic<bool> &throttling, std::shared_ptr<PayloadHeap> heap,
        Timings timings);
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // The one entry to the bus (posting.cpp). Writes result->status, returns 0.
    int32_t postMessage(const Message *message, PostResult *result);
    // The same for a sourced message whose payload is handed over without a
    // copy as how says (zelkserver/zero_copy.h); anything else is refused
    // with POST_NOT_ZERO_COPY. On every refusal the payload stays its
    // caller's.
    int32_t postMessage(const Message *message, PostResult *result, PayloadHandover &how);
    // Notices as the core, with CORE_ID as the source (notice_posting.cpp).
    void postDocument(const TiXmlDocument &document, uint32_t flags);
    int32_t postText(const wxString &text, uint32_t flags = FLAG_MASK6);

    // The delivery thread's work (delivery.cpp): waits for a post, then
    // delivers everything queued. The wait spins first only while nearly
    // every recent wait was answered within the delivery look
    // (zelk::Trigger::waitAdaptively).
    // It also looks at the queue itself, so a queued message needs the
    // trigger only while the thread sleeps (wakeDeliveryForQueued).
    void waitForPosts() { queueTrigger.waitAdaptively({&queueHolds, &messageQueue}); }
    void deliverQueued();
    void wakeDelivery() { queueTrigger.post(); }
    // The stop begins: from now on sourced posts are refused (POST_STOPPING)
    // and the queue holds only what the drain at stop is to deliver.
    // acceptPosts opens the bus again (Start).
    void refusePosts() { gate.close(); }
    void acceptPosts()
    {
        gate.open();
        dropping.store(false, std::memory_order_relaxed);
    }
    // The stop has waited its time-out: the delivery thread ends after the
    // call it is in, and frees every message still queued undelivered, as
    // the drain of the stop's last step would (counted as drained).
    void dropQueued() { dropping.store(true, std::memory_order_release); }
    uint64_t droppedCount() const { return dropped.load(std::memory_order_relaxed); }
    // After a message was queued: the delivery thread sees the queue itself
    // while it is awake.
    void wakeDeliveryForQueued() { queueTrigger.postIfAsleep(); }
    // Frees what is still queued, undelivered (at stop and teardown).
    void drainQueue();

    // Called with (request, replier, the reply in flight) when a reply post
    // has waited blockedReplyAfter for the previous reply of its request.
    void onBlockedReply(std::function<void(uint32_t, uint32_t, const void *)> report);
    // Delivery has ended: no poster may stay blocked waiting for a reply.
    void shutDownReplies() { replyWaiters.shutDown(); }

    // Reuse of one bus from a clean start (the fuzz targets). Both only
    // while no post runs and delivery is not running.
    BusResidue residue();
    // Forgets the request IDs ever opened and the stream admissions when
    // nothing else is left (nothing queued, held or in flight); false,
    // changing nothing, otherwise.
    bool forgetRequestsAndAdmissions();

    PayloadHeap &payloads() { return payloadHeap; }
    const std::shared_ptr<PayloadHeap> &sharedPayloads() const { return heapOwner; }
    HolderRegistry &holderRegistry() { return holders; }
    StreamAdmissions &streamAdmissions() { return admissions; }
    ReplyWaiters &replies() { return replyWaiters; }
    BusStatistics &statistics() { return counters; }
    const CurrentCall &currentCall() const { return inCall; }
    StatisticsBoard &statisticsBoard() { return board; }

private:
    // Posting by kind (posting.cpp); each returns the post status.
    int32_t postRelease(const Message &release);
    int32_t postSourced(const Message &posted, PayloadHandover &how);
    int32_t postRequest(const Message &request);
    bool isThrottling() const { return throttling.load(std::memory_order_relaxed); }
    // The delivery thread's look at the queue while it waits.
    static bool queueHolds(const void *queue) { return !static_cast<const MessageQueue *>(queue)->empty(); }
    // Hands one queued message to its receivers (delivery.cpp).
    void deliverOne(const Message &message);
    void dropOne(const Message &message);
    const DeliveryRoute *routeFor(const Message &message, uint32_t matchValue);
    void deliverTo(std::size_t index, Delivery how, const Message &message, uint64_t sequence);

    // queueTrigger wakes the delivery thread. It lives as long as the bus,
    // so a late post after the stop never finds it gone.
    zelk::Trigger queueTrigger;
    PluginTable &plugins;
    const std::atomic<bool> &throttling;
    MessageQueue messageQueue;
    HolderRegistry holders;
    StreamAdmissions admissions;
    ReplyWaiters replyWaiters;
    const std::shared_ptr<PayloadHeap> heapOwner;
    PayloadHeap &payloadHeap;
    BusStatistics counters;
    StatisticsBoard board;
    CurrentCall inCall;
    PostGate gate; // sourced posts, closed by the stop
    std::atomic<bool> dropping{false}; // the stop timed out: drop, do not deliver
    std::atomic<uint64_t> dropped{0};
    DeliveryRoute deliveryRoute; // delivery thread only (delivery.cpp)
};
