// Waiting for a grace period through a callback: the record a waiter keeps
// on its stack and the callback that wakes it, shared by the RCU flavours
// (update.cpp) and sleepable RCU (srcu.cpp).
#pragma once

#include <varno/completion.h>
#include <varno/rcupdate.h>

struct rcu_synchronize {
	struct callback_head head;
	struct completion completion;
};

// Completes the rcu_synchronize around head.
extern "C" void wakeme_after_rcu(struct callback_head *head);
