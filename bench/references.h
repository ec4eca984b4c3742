// references.h - the queues the bus is measured against: a bare mutex queue,
// a lock-free queue and ZeroMQ inproc, each with one consumer thread that
// hands every record to the same sinks the benchmark plugin uses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "buffer_ring.h"
#include "contender.h"
#include "pinning.h"

namespace bench {

// What a reference's consumer does with each record instead of the sinks
// (used to build request round trips out of two references).
using DeliverHook = void (*)(void *context, const Message &message);

// The part every queue reference shares: the consumer's work per record.
class QueueReference : public Contender {
public:
    SinkState &sink(int index) override { return sinks[index]; }
    void setSubscribers(int count) override { subscribers = count; }
    void setHook(DeliverHook newHook, void *context)
    {
        hook = newHook;
        hookContext = context;
    }

protected:
    // Marks the record that ends the consumer thread.
    static constexpr uint32_t STOP_SOURCE = 0xFFFFFFFFu;
    void deliver(const Message &message)
    {
        if (hook != nullptr) {
            hook(hookContext, message);
            return;
        }
        for (int i = 0; i < subscribers; ++i)
            sinkArrival(sinks[i], message.typeData, message.payloadSize);
    }

private:
    SinkState sinks[MAX_SUBSCRIBERS];
    int subscribers = 1;
    DeliverHook hook = nullptr;
    void *hookContext = nullptr;
};

// The bus's own copy at post: malloc + memcpy, or null without payload.
Message copyForQueue(const Message &message);

// std::mutex + std::deque + std::condition_variable; one record per lock hold
// on both sides, a notify per post.
class BareHandoff : public QueueReference {
public:
    BareHandoff();
    ~BareHandoff() override;
    std::string name() const override { return "bare"; }
    std::unique_ptr<Lane> openLane() override;
    bool pinDelivery(int cpu) override { return pinThread(consumer.native_handle(), cpu); }
    void push(const Message &record);

private:
    void consume();
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Message> queue;
    std::thread consumer;
};

// moodycamel::BlockingConcurrentQueue, a producer token per lane, bulk dequeue.
class LockFreeQueue : public QueueReference {
public:
    LockFreeQueue();
    ~LockFreeQueue() override;
    std::string name() const override { return "lockfree"; }
    std::unique_ptr<Lane> openLane() override;
    bool pinDelivery(int cpu) override { return pinThread(consumer.native_handle(), cpu); }
    struct Impl;

private:
    void consume();
    std::unique_ptr<Impl> impl;
    std::thread consumer;
};

// ZeroMQ inproc PUSH -> PULL: a PUSH socket per lane, one PULL consumer. The
// record and its payload travel in one ZeroMQ message (one allocation and
// copy, as on the bus). High-water marks are off: like the bus, posting never
// waits for the consumer.
class ZmqInproc : public QueueReference {
public:
    ZmqInproc();
    ~ZmqInproc() override;
    std::string name() const override { return "zmq"; }
    std::unique_ptr<Lane> openLane() override;
    // A lane of ZeroMQ's zero-copy messages (zmq_msg_init_data with a free
    // function): each post puts the record in front of a fresh buffer of the
    // payload's size, which ZeroMQ frees once the consumer is done with it.
    std::unique_ptr<Lane> openZeroCopyLane();
    // The same with the buffers of a fixed ring of the lane's
    // (buffer_ring.h): the record goes in front of the next free buffer of
    // the ring, and the free function gives it back to the ring.
    std::unique_ptr<Lane> openZeroCopyRingLane();
    bool pinDelivery(int cpu) override { return pinThread(consumer.native_handle(), cpu); }

private:
    void consume();
    RingPool rings; // the ring lanes' (freed after the consumer has let every message go)
    void *context = nullptr;
    void *pull = nullptr;
    std::string endpoint;
    std::thread consumer;
};

} // namespace bench
