// message_queue.h - the messages waiting for delivery, in posting order.
//
// Posters append from any thread with one compare-and-swap on the queue's
// head, so concurrent posters contend on a single word for a single
// instruction rather than on a lock held around a container. The one
// delivery thread takes everything queued at once and gets it oldest first:
// the order of the successful appends is the delivery order.
#pragma once

#include <atomic>
#include <new>

#include "core/message.h"

class MessageQueue {
public:
    MessageQueue() = default;
    MessageQueue(const MessageQueue &) = delete;
    MessageQueue &operator=(const MessageQueue &) = delete;
    ~MessageQueue() { freeNodes(newest.exchange(nullptr)); }

    // Appends a copy of the record; false when no memory for it was left.
    bool push(const Message &message)
    {
        Node *node = new (std::nothrow) Node{nullptr, message};
        if (node == nullptr)
            return false;
        Node *head = newest.load(std::memory_order_relaxed);
        do
            node->next = head;
        while (!newest.compare_exchange_weak(head, node, std::memory_order_seq_cst,
                                             std::memory_order_relaxed));
        return true;
    }

    // Takes everything queued and hands each record to visit, oldest first.
    // False when the queue was empty. Delivery thread (or a stopped core) only.
    template <class Visit> bool takeAll(Visit &&visit)
    {
        Node *taken = newest.exchange(nullptr, std::memory_order_seq_cst);
        if (taken == nullptr)
            return false;
        Node *oldest = reverse(taken);
        while (oldest != nullptr) {
            Node *next = oldest->next;
            visit(oldest->message);
            delete oldest;
            oldest = next;
        }
        return true;
    }

private:
    struct Node {
        Node *next;
        Message message;
    };

    static Node *reverse(Node *list)
    {
        Node *reversed = nullptr;
        while (list != nullptr) {
            Node *next = list->next;
            list->next = reversed;
            reversed = list;
            list = next;
        }
        return reversed;
    }

    static void freeNodes(Node *list)
    {
        while (list != nullptr) {
            Node *next = list->next;
            delete list;
            list = next;
        }
    }

    std::atomic<Node *> newest{nullptr}; // newest first, linked towards the oldest
};
