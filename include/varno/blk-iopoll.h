// Block polling: a driver that would take one interrupt per completion
// instead has its completion queue polled from a softirq, in rounds of a
// bounded number of completions.
#pragma once

#include <varno/bitops.h>
#include <varno/list.h>

struct blk_iopoll;
typedef int(blk_iopoll_fn)(struct blk_iopoll *, int);

struct blk_iopoll {
	struct list_head list; // in this processor's poll list
	unsigned long state;
	unsigned long data; // the driver's
	int weight;	    // completions one call of poll may handle
	int max;	    // the driver's
	blk_iopoll_fn *poll;
};

// Bits of blk_iopoll::state.
enum : unsigned int {
	IOPOLL_F_SCHED = 0,   // scheduled, or owned by the driver while disabled
	IOPOLL_F_DISABLE = 1, // a disable waits for the instance
};

// Completions one run of the poll softirq handles before it yields.
constexpr int blk_iopoll_budget = 256;

// The driver claims the instance before scheduling it: true when it was
// idle and no disable is pending.
static inline bool blk_iopoll_claim(struct blk_iopoll *iop)
{
	if (test_bit(IOPOLL_F_DISABLE, &iop->state))
		return false;
	return !test_and_set_bit_lock(IOPOLL_F_SCHED, &iop->state);
}

static inline bool blk_iopoll_disable_pending(struct blk_iopoll *iop)
{
	return test_bit(IOPOLL_F_DISABLE, &iop->state);
}

struct softirq_action;

extern "C" {
// The handler of BLOCK_IOPOLL_SOFTIRQ.
void blk_iopoll_softirq(struct softirq_action *);
void blk_iopoll_init(struct blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn);
void blk_iopoll_enable(struct blk_iopoll *iop);
void blk_iopoll_disable(struct blk_iopoll *iop);
// Puts a claimed instance on this processor's poll list and raises the
// poll softirq.
void blk_iopoll_sched(struct blk_iopoll *iop);
// A poll function that ran out of work gives the instance up.
void blk_iopoll_complete(struct blk_iopoll *iop);
void __blk_iopoll_complete(struct blk_iopoll *iop); // interrupts off
}
