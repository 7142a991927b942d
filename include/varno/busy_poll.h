// Socket busy polling: a reader that finds nothing queued polls the device
// queue that last fed its socket for a bounded time, instead of sleeping
// until the device's interrupt and the receive softirq bring the packet.
//
// Times are microseconds of the local clock, taken as its nanoseconds
// shifted right by 10: cheap, and close enough for a spin budget. The
// clock is 64 bits wide, so an end time never wraps.
#pragma once

#include <varno/compiler.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/signal.h>
#include <varno/sock.h>
#include <varno/types.h>

extern "C" {
// "busy_poll" of /proc/sys/net/core: microseconds select and poll spin on
// sockets that can busy-poll before they sleep; 0 turns that off.
extern int sysctl_net_busy_poll;
// "busy_read": the busy-poll time (sk_ll_usec) a new socket starts with.
extern int sysctl_net_busy_read;

// Polls the device queue sk last received from: one call with nonblock,
// else until the receive queue holds a packet, a reschedule is due,
// sk_ll_usec has passed or the queue fails for good. True when the
// receive queue is not empty. The caller checked sk_can_busy_loop.
bool sk_busy_loop(struct sock *sk, int nonblock);
}

static inline bool net_busy_loop_on() { return READ_ONCE(sysctl_net_busy_poll) > 0; }

static inline u64 busy_loop_us_clock() { return local_clock() >> 10; }

// The end of select's and poll's spin, when it starts now.
static inline u64 busy_loop_end_time()
{
	const int budget = READ_ONCE(sysctl_net_busy_poll);
	return busy_loop_us_clock() + static_cast<u64>(budget > 0 ? budget : 0);
}

static inline bool busy_loop_timeout(u64 end_time) { return busy_loop_us_clock() > end_time; }

// Busy polling pays only while the socket asked for it (SO_BUSY_POLL or
// "busy_read"), a device queue has fed it, and the task has nothing more
// urgent to do.
static inline bool sk_can_busy_loop(const struct sock *sk)
{
	return READ_ONCE(sk->sk_ll_usec) && READ_ONCE(sk->sk_napi_id) && !need_resched() &&
	       !signal_pending(current);
}
