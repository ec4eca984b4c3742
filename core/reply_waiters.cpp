// reply_waiters.cpp - one reply of a request in flight at a time.
#include "core/reply_waiters.h"

struct ReplyWaiters::ReplyWaiter {};
struct ReplyWaiters::RequestEntry {};

ReplyWaiters::ReplyWaiters() = default;
ReplyWaiters::~ReplyWaiters() = default;
void ReplyWaiters::openRequest(uint32_t) {}
bool ReplyWaiters::acceptReply(uint32_t, void *) { return false; }
void ReplyWaiters::completeRequest(uint32_t) {}
void ReplyWaiters::releaseReply(uint32_t, void *) {}
void ReplyWaiters::releaseReplyAny(void *) {}
void ReplyWaiters::shutDown() {}
