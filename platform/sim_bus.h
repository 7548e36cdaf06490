// What tests and tools need of the bus on this host beyond the instrument's interface.
//
// Each bus endpoint belongs to one processor (Cpu_ids) and delivers on a thread of its own (or on the
// sender's, see Delivery). A message is delivered to the matching subscriptions of every endpoint of its
// `dst` processor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "dispatcher.h"

namespace simbus {

// The processor whose endpoint Dispatcher::create() returns (HOST unless set). Set it before the first
// create().
void setServiceCpu(uint8_t cpu);
uint8_t serviceCpu();

// How an endpoint's callbacks are run.
enum class Delivery {
    // Always on the endpoint's delivery thread: a slow callback holds up no sender.
    Thread,
    // On the sender's thread, within its send, when the endpoint is idle (else on the delivery thread,
    // as with Thread); nothing wakes. Only for callbacks that are quick and never wait without bound or
    // for anything a sender may hold: the sender waits for them, a route task with cancellation off.
    OnSender,
};

// Which messages an endpoint is sent at all, decided by the sender within its send, before the bus
// copies or queues anything for that endpoint: a message it turns away wakes nothing there and counts
// as neither delivered nor dropped. Called on any sender's thread, several at once, with the bus's locks
// of that processor held for reading: it must be quick, never wait for anything a sender may hold, and
// never call the bus. Empty: every message its subscriptions match.
using Accepts = std::function<bool(const DispatcherHdr* msg)>;

// A further endpoint of processor `cpu`, for tests and tools; close it with closeEndpoint. `accepts` is
// fixed for the endpoint's life.
// `heldBytes`, when not 0, bounds what it holds undelivered (messages with the bus's block headers)
// beside the message limit every endpoint has: past it, sends to it are dropped as to a full queue.
// `dropped` hears of each message dropped for the endpoint so, on the sender's thread within its send,
// under the same rules as `accepts`.
using Dropped = std::function<void(const DispatcherHdr* msg)>;
Dispatcher* openEndpoint(uint8_t cpu, Delivery delivery = Delivery::Thread, Accepts accepts = Accepts(),
                         size_t heldBytes = 0, Dropped dropped = Dropped());
// Ends the endpoint's subscriptions and delivery, then frees it.
void closeEndpoint(Dispatcher* endpoint);

// The kernel's id of the endpoint's delivery thread (0 for no endpoint of the bus, or before the thread
// has started).
pid_t deliveryThread(Dispatcher* endpoint);

// While set, subscribe() with exactly this command word returns null (a refused registration).
void refuseSubscriptions(uint32_t commandWord, bool refuse);

// While set, subscribe() with exactly this command word gets no answer: it waits until the word is
// answered again (then goes on as usual). For tests of a bus that does not answer.
void leaveSubscriptionsUnanswered(uint32_t commandWord, bool unanswered);
// Waits until some subscribe() waits for an answer. False on timeout.
bool waitForUnansweredSubscribe(int timeout_ms);

// Waits until some subscription of an endpoint of `cpu` would receive `commandWord`. False on timeout.
bool waitForSubscription(uint8_t cpu, uint32_t commandWord, int timeout_ms);

// Waits until no subscription of an endpoint of `cpu` would receive `commandWord`. False on timeout.
bool waitForSubscriptionGone(uint8_t cpu, uint32_t commandWord, int timeout_ms);

// Waits until every endpoint has delivered all it was sent and no callback is running.
bool waitIdle(int timeout_ms);

// Messages the bus could not take since the process started: a delivery queue full (16 384 messages,
// or an endpoint's `heldBytes`).
uint64_t droppedMessages();

// What senders did for the endpoints of `cpu`, open or closed, since the process started: the messages
// they gave them (queued, or handed over on the sender) and the times they woke a delivery thread.
struct EndpointTraffic {
    uint64_t taken = 0;
    uint64_t wakeups = 0;
};
EndpointTraffic endpointTraffic(uint8_t cpu);

} // namespace simbus
