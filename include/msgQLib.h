// The message-queue service: bounded FIFO queues of fixed-size elements, shared between threads.
#pragma once

#include <cstdint>

typedef uint32_t MSG_Q_ID; // 0 means no queue
typedef int STATUS;

enum : int { OK = 0, ERROR = -1 };

constexpr int WAIT_FOREVER = -1;
constexpr int NO_WAIT = 0;

// A queue of at most `maxMsgs` elements of `maxMsgLength` bytes each; 0 when it cannot be made.
MSG_Q_ID msgQCreate_named(const char* name, int maxMsgs, int maxMsgLength);

// Appends a copy of the `nBytes`-byte element at `buffer`. `timeout`: -1 waits while the queue is full,
// 0 returns ERROR at once, n > 0 waits up to n milliseconds. A cancellation point while it waits.
STATUS msgQSend(MSG_Q_ID queue, const char* buffer, unsigned int nBytes, int timeout);

// Takes the oldest element into `buffer` (at most `maxNBytes` bytes) and returns the bytes taken, or
// ERROR. Timeouts as for msgQSend. A cancellation point while it waits.
int msgQReceive(MSG_Q_ID queue, char* buffer, unsigned int maxNBytes, int timeout);

// Deletes the queue. Nobody may be waiting in it.
STATUS msgQDelete(MSG_Q_ID queue);
