// message_queue.h - the messages waiting for delivery, in posting order.
//
// A linked list that posters append to from any thread with one atomic
// exchange on its tail (no lock, no retry), and that the one delivery thread
// walks from its head, oldest first: the order of the exchanges is the
// delivery order. The node of the message delivered last stays behind as the
// head until the next one is taken, so the consumer only ever writes the head
// and reads the tail just to tell an empty list from an unfinished append.
//
// Nodes are recycled instead of going back to the allocator one by one: the
// consumer gathers the nodes it is done with into chains of SPARE_CHAIN and
// hands whole chains to a small shelf (one lock per chain); a posting thread
// takes a whole chain from there into a cache of its own and then allocates
// without any shared step. Nodes carry nothing of the queue they served, so a
// thread's cache serves every queue, and the cache frees what it holds when
// its thread ends. Spare nodes stay allocated heap blocks, counted by the
// allocator as in use; the shelf holds at most SPARE_SHELF chains and frees
// the rest, so a burst leaves no more than that behind.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "core/message.h"

class MessageQueue {
public:
    MessageQueue() = default;
    MessageQueue(const MessageQueue &) = delete;
    MessageQueue &operator=(const MessageQueue &) = delete;
    ~MessageQueue()
    {
        takeAll([](const Message &) {});
        freeNode(head);
        returning.freeAll();
        for (int i = 0; i < shelfCount.load(); ++i)
            shelf[i].freeAll();
    }

    // Appends a copy of the record as it is.
    bool push(const Message &message) { return push(message, message.payload, message.payloadSize); }

    // Appends a copy of the record that carries payload and payloadSize in
    // place of its own (the bus copy); false when no memory for it was left.
    bool push(const Message &message, void *payload, uint32_t payloadSize)
    {
        Node *node = takeSpare();
        if (node == nullptr)
            return false;
        node->next.store(nullptr, std::memory_order_relaxed);
        node->message = message;
        node->message.payload = payload;
        node->message.payloadSize = payloadSize;
        Node *previous = tail.exchange(node, std::memory_order_seq_cst);
        // Until this store the list seems to end at previous; the consumer
        // then finds the tail moved on and waits for the link (see nextAppended).
        previous->next.store(node, std::memory_order_release);
        return true;
    }

    // Hands every record appended so far to visit, oldest first. False when
    // there was none. Only one thread at a time: the delivery thread, or the
    // stopping thread once delivery has ended.
    template <class Visit> bool takeAll(Visit &&visit)
    {
        bool took = false;
        while (Node *next = nextAppended()) {
            freeNode(head);
            head = next;
            visit(next->message);
            took = true;
        }
        return took;
    }

    // Whether nothing is queued. Same thread rule as takeAll; exact only
    // while no post runs.
    bool empty() const
    {
        return head->next.load(std::memory_order_acquire) == nullptr &&
               tail.load(std::memory_order_seq_cst) == head;
    }

private:
    struct Node {
        std::atomic<Node *> next;
        Message message;
    };

    static constexpr int SPARE_CHAIN = 64; // nodes handed over at a time
    static constexpr int SPARE_SHELF = 16; // chains kept for posters at most

    // Spare nodes linked through next. Plain heap blocks, so they outlive any
    // queue and are freed wherever the chain ends up.
    struct Chain {
        Node *first = nullptr;
        int length = 0;

        void add(Node *node)
        {
            node->next.store(first, std::memory_order_relaxed);
            first = node;
            ++length;
        }
        Node *take()
        {
            Node *node = first;
            first = node->next.load(std::memory_order_relaxed);
            --length;
            return node;
        }
        void freeAll()
        {
            while (first != nullptr)
                delete take();
        }
    };

    // A posting thread's own spare nodes, for whichever queue it posts to.
    struct PosterCache {
        Chain spares;
        ~PosterCache() { spares.freeAll(); }
    };
    static PosterCache &posterCache()
    {
        static thread_local PosterCache cache;
        return cache;
    }

    // A recycled node, or a new one; null when memory ran out.
    Node *takeSpare()
    {
        Chain &cache = posterCache().spares;
        // A look without the lock first: while the consumer lags behind, the
        // shelf stays empty and posters must not queue up on its lock.
        if (cache.first == nullptr && shelfCount.load(std::memory_order_relaxed) != 0) {
            std::lock_guard<std::mutex> lock(shelfMutex);
            const int count = shelfCount.load(std::memory_order_relaxed);
            if (count != 0) {
                cache = shelf[count - 1];
                shelfCount.store(count - 1, std::memory_order_relaxed);
            }
        }
        if (cache.first != nullptr)
            return cache.take();
        return new (std::nothrow) Node;
    }

    // Consumer only: a node it is done with.
    void recycle(Node *node)
    {
        returning.add(node);
        if (returning.length < SPARE_CHAIN)
            return;
        {
            std::lock_guard<std::mutex> lock(shelfMutex);
            const int count = shelfCount.load(std::memory_order_relaxed);
            if (count < SPARE_SHELF) {
                shelf[count] = returning;
                shelfCount.store(count + 1, std::memory_order_relaxed);
                returning = Chain{};
                return;
            }
        }
        returning.freeAll();
    }

    // The node after head, or null when nothing was appended after it. A
    // poster that has moved the tail but not yet linked its node is waited
    // for: its trigger post may have found the trigger still set (and left
    // it), so this look may be the only one that would see its message. The
    // tail is read seq_cst, like the trigger's flag, for that reason.
    Node *nextAppended()
    {
        for (int spin = 0;; ++spin) {
            if (Node *next = head->next.load(std::memory_order_acquire))
                return next;
            if (tail.load(std::memory_order_seq_cst) == head)
                return nullptr;
            if (spin >= 100)
                std::this_thread::yield(); // the poster may have been preempted
        }
    }

    void freeNode(Node *node)
    {
        if (node != &stub)
            recycle(node);
    }

    Node stub{{nullptr}, Message{}};
    Node *head = &stub;              // delivered already; its next is the oldest waiting
    std::atomic<Node *> tail{&stub}; // the newest node
    Chain returning;                 // consumer only: spares not yet handed over
    std::mutex shelfMutex;           // guards shelf; shelfCount is written under it
    Chain shelf[SPARE_SHELF];
    std::atomic<int> shelfCount{0};
};
