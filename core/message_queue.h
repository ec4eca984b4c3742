// message_queue.h - the messages waiting for delivery, in posting order.
//
// A linked list that posters append to from any thread with one atomic
// exchange on its tail (no lock, no retry), and that the one delivery thread
// walks from its head, oldest first: the order of the exchanges is the
// delivery order. The node of the message delivered last stays behind as the
// head until the next one is taken, so the consumer only ever writes the head
// and reads the tail just to tell an empty list from an unfinished append.
#pragma once

#include <atomic>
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
    }

    // Appends a copy of the record; false when no memory for it was left.
    bool push(const Message &message)
    {
        Node *node = new (std::nothrow) Node{{nullptr}, message};
        if (node == nullptr)
            return false;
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

private:
    struct Node {
        std::atomic<Node *> next;
        Message message;
    };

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
            delete node;
    }

    Node stub{{nullptr}, Message{}};
    Node *head = &stub;              // delivered already; its next is the oldest waiting
    std::atomic<Node *> tail{&stub}; // the newest node
};
