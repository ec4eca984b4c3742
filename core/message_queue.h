// message_queue.h - the messages waiting for delivery, in posting order.
//
// A linked list that posters append to from any thread with one atomic
// exchange on its tail (no lock, no retry), and that the one delivery thread
// walks from its head, oldest first: the order of the exchanges is the
// delivery order. The node of the message delivered last stays behind as the
// head until the next one is taken, so the consumer never touches the tail.
#pragma once

#include <atomic>
#include <new>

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
        Node *previous = tail.exchange(node, std::memory_order_acq_rel);
        // Until this store the consumer sees the list end at previous; the
        // poster's trigger post comes after it. The link and the consumer's
        // look at it are seq_cst like the trigger's flag: a post that finds
        // the trigger still set (and so does not set it) is then sure that
        // the consumer's next look, after it takes the trigger, sees the link.
        previous->next.store(node, std::memory_order_seq_cst);
        return true;
    }

    // Hands every record linked so far to visit, oldest first. False when
    // there was none. Only one thread at a time: the delivery thread, or the
    // stopping thread once delivery has ended.
    template <class Visit> bool takeAll(Visit &&visit)
    {
        bool took = false;
        while (Node *next = head->next.load(std::memory_order_seq_cst)) {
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

    void freeNode(Node *node)
    {
        if (node != &stub)
            delete node;
    }

    Node stub{{nullptr}, Message{}};
    Node *head = &stub;              // delivered already; its next is the oldest waiting
    std::atomic<Node *> tail{&stub}; // the newest node
};
