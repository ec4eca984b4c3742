// references.cpp - the bare queue, the lock-free queue and ZeroMQ inproc.
#include "references.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <concurrentqueue/blockingconcurrentqueue.h>
#include <zmq.h>

namespace bench {

// Gives the queued record a payload of its own, so the poster may reuse its buffer at once. The
// record owns that allocation, and the consumer frees it after delivery. Without a payload the
// pointer is null, which makes that free harmless.
Message copyForQueue(const Message &message)
{
    Message record = message;
    if (carriesPayload(&message)) {
        record.payload = std::malloc(message.payloadSize);
        std::memcpy(record.payload, message.payload, message.payloadSize);
    } else {
        record.payload = nullptr;
        record.payloadSize = 0;
    }
    return record;
}

namespace {

// Consumers recognise the end by the source ID alone, before delivering, so no ordinary message
// may carry STOP_SOURCE.
Message stopRecord(uint32_t stopSource)
{
    return blankMessage(stopSource, 0, 0);
}

} // namespace

// --- bare handoff ---------------------------------------------------------

namespace {

// Keeps only a reference, so the lane must be gone before its queue is destroyed.
class BareLane : public Lane {
public:
    explicit BareLane(BareHandoff &queue) : queue(queue) {}
    int32_t post(const Message &message) override
    {
        queue.push(copyForQueue(message));
        return POST_OK;
    }

private:
    BareHandoff &queue;
};

} // namespace

// The thread starts during member initialisation and uses the mutex, the condition variable and
// the queue right away, so the class has to declare those ahead of consumer.
BareHandoff::BareHandoff() : consumer([this] { consume(); }) {}

// The stop record joins the back of the queue, so messages pushed earlier are still delivered
// before the thread ends.
BareHandoff::~BareHandoff()
{
    push(stopRecord(STOP_SOURCE));
    consumer.join();
}

std::unique_ptr<Lane> BareHandoff::openLane() { return std::make_unique<BareLane>(*this); }

void BareHandoff::push(const Message &record)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(record);
    }
    // Notifying after the lock is released lets the woken consumer take the mutex without waiting
    // for this thread.
    wake.notify_one();
}

void BareHandoff::consume()
{
    for (;;) {
        Message record;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The condition covers both a push that came before the wait and a wake-up without a
            // message.
            wake.wait(lock, [this] { return !queue.empty(); });
            record = queue.front();
            queue.pop_front();
        }
        if (record.sourceId == STOP_SOURCE)
            return;
        // Runs outside the lock, so posters can go on pushing while the sink works.
        deliver(record);
        std::free(record.payload);
    }
}

// --- lock-free queue ------------------------------------------------------

struct LockFreeQueue::Impl {
    moodycamel::BlockingConcurrentQueue<Message> queue;
};

namespace {

// The producer token gives the lane its own sub-queue and must not be used by two threads at once,
// so a lane belongs to one posting thread at a time.
class LockFreeLane : public Lane {
public:
    explicit LockFreeLane(moodycamel::BlockingConcurrentQueue<Message> &queue)
        : queue(queue), token(queue)
    {
    }
    int32_t post(const Message &message) override
    {
        queue.enqueue(token, copyForQueue(message));
        return POST_OK;
    }

private:
    moodycamel::BlockingConcurrentQueue<Message> &queue;
    moodycamel::ProducerToken token;
};

// Upper bound for one dequeue, not a number to wait for: the call returns as soon as at least one
// message is there.
constexpr size_t BULK = 64;

} // namespace

LockFreeQueue::LockFreeQueue() : impl(std::make_unique<Impl>()), consumer([this] { consume(); }) {}

LockFreeQueue::~LockFreeQueue()
{
    // The consumer blocks without a time limit, so a record has to arrive to end it. The join then
    // makes sure that nothing uses impl once it is destroyed.
    impl->queue.enqueue(stopRecord(STOP_SOURCE));
    consumer.join();
}

std::unique_ptr<Lane> LockFreeQueue::openLane() { return std::make_unique<LockFreeLane>(impl->queue); }

void LockFreeQueue::consume()
{
    moodycamel::ConsumerToken token(impl->queue);
    Message batch[BULK];
    for (;;) {
        const size_t count = impl->queue.wait_dequeue_bulk(token, batch, BULK);
        for (size_t i = 0; i < count; ++i) {
            if (batch[i].sourceId == STOP_SOURCE)
                return;
            deliver(batch[i]);
            std::free(batch[i].payload);
        }
    }
}

// --- ZeroMQ inproc --------------------------------------------------------

namespace {

std::atomic<int> zmqEndpoints{0};

void setOption(void *socket, int option, int value)
{
    if (zmq_setsockopt(socket, option, &value, sizeof value) != 0)
        throw std::runtime_error("zmq_setsockopt failed");
}

class ZmqLane : public Lane {
public:
    ZmqLane(void *context, const std::string &endpoint) : push(zmq_socket(context, ZMQ_PUSH))
    {
        // 0 lifts ZeroMQ's limit on queued messages, so a send does not block when a great many
        // wait. It must be set before connecting, as it does not affect connections already made.
        setOption(push, ZMQ_SNDHWM, 0);
        if (zmq_connect(push, endpoint.c_str()) != 0)
            throw std::runtime_error("zmq_connect failed");
    }
    ~ZmqLane() override { zmq_close(push); }
    // Sends the record and its payload as one frame: a 64-byte payload makes it sizeof(Message) +
    // 64 bytes long. Both are copied into memory ZeroMQ owns, so the receiver has nothing to free.
    int32_t post(const Message &message) override
    {
        const size_t payloadSize = carriesPayload(&message) ? message.payloadSize : 0;
        zmq_msg_t part;
        if (zmq_msg_init_size(&part, sizeof(Message) + payloadSize) != 0)
            return POST_NO_MEMORY;
        auto *bytes = static_cast<uint8_t *>(zmq_msg_data(&part));
        std::memcpy(bytes, &message, sizeof(Message));
        if (payloadSize != 0)
            std::memcpy(bytes + sizeof(Message), message.payload, payloadSize);
        if (zmq_msg_send(&part, push, 0) < 0) {
            // A successful send hands the part to ZeroMQ; only after a failed one does it still
            // have to be closed here.
            zmq_msg_close(&part);
            return POST_NO_MEMORY;
        }
        return POST_OK;
    }

protected:
    // Sends the record in front of its payload's room in bytes (size bytes
    // in all) as a zero-copy message: ZeroMQ calls release(bytes, hint) once
    // the receiver is done with it, and so does this when ZeroMQ would not
    // take it.
    int32_t postInPlace(const Message &message, uint8_t *bytes, size_t size, zmq_free_fn *release, void *hint)
    {
        // Only the record is written. The payload's room keeps what the buffer held, which is what
        // spares the copy.
        std::memcpy(bytes, &message, sizeof(Message));
        zmq_msg_t part;
        if (zmq_msg_init_data(&part, bytes, size, release, hint) != 0) {
            // ZeroMQ never took the buffer, so its free function will not run by itself.
            release(bytes, hint);
            return POST_NO_MEMORY;
        }
        if (zmq_msg_send(&part, push, 0) < 0) {
            // Closing the part makes ZeroMQ call release; calling it here as well would give the
            // buffer back twice.
            zmq_msg_close(&part);
            return POST_NO_MEMORY;
        }
        return POST_OK;
    }

    void *push;
};

// Allocates a fresh buffer per message and leaves freeing it to ZeroMQ, which may do so on another
// thread than the poster's.
class ZmqZeroCopyLane : public ZmqLane {
public:
    using ZmqLane::ZmqLane;
    int32_t post(const Message &message) override
    {
        const size_t payloadSize = carriesPayload(&message) ? message.payloadSize : 0;
        auto *bytes = static_cast<uint8_t *>(std::malloc(sizeof(Message) + payloadSize));
        if (bytes == nullptr)
            return POST_NO_MEMORY;
        return postInPlace(message, bytes, sizeof(Message) + payloadSize, &freeData, nullptr);
    }

private:
    static void freeData(void *data, void *) { std::free(data); }
};

// The record in front of the payload, in the next buffer of the lane's ring;
// ZeroMQ's free function is the ring's release.
class ZmqZeroCopyRingLane : public ZmqLane {
public:
    ZmqZeroCopyRingLane(void *context, const std::string &endpoint, RingPool &rings) : ZmqLane(context, endpoint), ring(rings) {}
    int32_t post(const Message &message) override
    {
        const size_t payloadSize = carriesPayload(&message) ? message.payloadSize : 0;
        const BufferRing::Taken buffer = ring->take(sizeof(Message) + payloadSize);
        if (buffer.data == nullptr)
            return POST_NO_MEMORY;
        // The buffer's release pointer travels as ZeroMQ's hint and comes back as giveBack's
        // second argument, so the data pointer is not needed there.
        return postInPlace(message, static_cast<uint8_t *>(buffer.data), sizeof(Message) + payloadSize, &giveBack,
                           buffer.release);
    }

private:
    static void giveBack(void *, void *count) { BufferRing::giveBack(count); }

    RingPool::Loan ring;
};

} // namespace

std::unique_ptr<Lane> ZmqInproc::openZeroCopyRingLane()
{
    return std::make_unique<ZmqZeroCopyRingLane>(context, endpoint, rings);
}

std::unique_ptr<Lane> ZmqInproc::openZeroCopyLane() { return std::make_unique<ZmqZeroCopyLane>(context, endpoint); }

// The endpoint is bound before a lane can connect to it. The consumer starts last because it
// receives from pull at once, and a ZeroMQ socket must not be used by two threads at the same
// time.
ZmqInproc::ZmqInproc()
    : context(zmq_ctx_new()), pull(zmq_socket(context, ZMQ_PULL)),
      endpoint("inproc://bench-" + std::to_string(zmqEndpoints.fetch_add(1)))
{
    setOption(pull, ZMQ_RCVHWM, 0);
    if (zmq_bind(pull, endpoint.c_str()) != 0)
        throw std::runtime_error("zmq_bind failed");
    consumer = std::thread([this] { consume(); });
}

// The stop lane has its own scope so that its socket is closed before zmq_ctx_term, which blocks
// until the context's sockets are all closed. Lanes handed out earlier must be destroyed before
// this for the same reason. The pull socket is closed only after the join, when the consumer no
// longer uses it.
ZmqInproc::~ZmqInproc()
{
    {
        ZmqLane lane(context, endpoint);
        lane.post(stopRecord(STOP_SOURCE));
    }
    consumer.join();
    zmq_close(pull);
    zmq_ctx_term(context);
}

std::unique_ptr<Lane> ZmqInproc::openLane() { return std::make_unique<ZmqLane>(context, endpoint); }

void ZmqInproc::consume()
{
    zmq_msg_t part;
    zmq_msg_init(&part);
    for (;;) {
        // A receive can fail merely because a signal interrupted it, so it is tried again.
        if (zmq_msg_recv(&part, pull, 0) < 0)
            continue;
        auto *bytes = static_cast<uint8_t *>(zmq_msg_data(&part));
        Message record;
        std::memcpy(&record, bytes, sizeof record);
        if (record.sourceId == STOP_SOURCE)
            break;
        // The size comes from the frame's length: sizeof(Message) + 64 bytes give 64. The pointer
        // in the copied record is the poster's, so it is replaced by the place in this frame, or
        // by null when nothing follows the record.
        record.payloadSize = uint32_t(zmq_msg_size(&part) - sizeof(Message));
        record.payload = record.payloadSize != 0 ? bytes + sizeof(Message) : nullptr;
        // The payload lies inside part and is valid only until the next receive, which releases
        // the frame.
        deliver(record);
    }
    zmq_msg_close(&part);
}

} // namespace bench
