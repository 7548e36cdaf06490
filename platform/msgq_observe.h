// What tests and tools may learn about a queue without sleeping.
#pragma once

#include "msgQLib.h"

// Waits until `queue` is empty and a reader is waiting in msgQReceive: whoever takes from it has
// finished with everything sent so far. False on timeout (milliseconds, -1 for none).
bool msgQWaitIdle(MSG_Q_ID queue, int timeout_ms);

// Elements waiting in `queue` now; -1 for an unknown queue.
int msgQNumMsgs(MSG_Q_ID queue);
