// What tests and tools need of the bus on this host beyond the instrument's interface.
//
// Each bus endpoint belongs to one processor (Cpu_ids) and delivers on a thread of its own. A message is
// delivered to the matching subscriptions of every endpoint of its `dst` processor.
#pragma once

#include <cstdint>

#include "dispatcher.h"

namespace simbus {

// The processor whose endpoint Dispatcher::create() returns (HOST unless set). Set it before the first
// create().
void setServiceCpu(uint8_t cpu);
uint8_t serviceCpu();

// A further endpoint of processor `cpu`, for tests and tools; close it with closeEndpoint.
Dispatcher* openEndpoint(uint8_t cpu);
// Ends the endpoint's subscriptions and delivery, then frees it.
void closeEndpoint(Dispatcher* endpoint);

// While set, subscribe() with exactly this command word returns null (a refused registration).
void refuseSubscriptions(uint32_t commandWord, bool refuse);

// Waits until some subscription of an endpoint of `cpu` would receive `commandWord`. False on timeout.
bool waitForSubscription(uint8_t cpu, uint32_t commandWord, int timeout_ms);

// Waits until every endpoint has delivered all it was sent and no callback is running.
bool waitIdle(int timeout_ms);

// Messages the bus could not take (its delivery queues full) since the process started.
uint64_t droppedMessages();

} // namespace simbus
