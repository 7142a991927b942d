// Dynamic queue limits: how many bytes a transmit queue may hold so that
// the hardware never starves while latency stays low. One enqueuer and one
// completer, each on its own cache line of the record.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct dql {
	// Enqueue path.
	unsigned int num_queued; // total queued, wrapping
	unsigned int adj_limit;	 // limit + num_completed
	unsigned int last_obj_cnt;

	// Completion path.
	unsigned int limit __aligned(64);
	unsigned int num_completed;
	unsigned int prev_ovlimit; // how far over the limit at the previous completion
	unsigned int prev_num_queued;
	unsigned int prev_last_obj_cnt;
	unsigned int lowest_slack; // smallest slack in the current hold interval
	unsigned long slack_start_time;
	unsigned int max_limit;
	unsigned int min_limit;
	unsigned int slack_hold_time;
};

// 2^31 - 1 - (2^32 - 1) / 16: far below where the counters could wrap
// between two completions.
inline constexpr unsigned int DQL_MAX_OBJECT = 0xffffffffU / 16;
inline constexpr unsigned int DQL_MAX_LIMIT = 0x7fffffffU - DQL_MAX_OBJECT;
static_assert(DQL_MAX_LIMIT == 0x70000000U);

// The enqueue step: count the objects queued.
static inline void dql_queued(struct dql *dql, unsigned int count)
{
	dql->last_obj_cnt = count;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	dql->num_queued += count;
}

// The room left below the limit (negative when over it).
static inline int dql_avail(const struct dql *dql)
{
	return static_cast<int>(__atomic_load_n(&dql->adj_limit, __ATOMIC_RELAXED) -
				__atomic_load_n(&dql->num_queued, __ATOMIC_RELAXED));
}

extern "C" {
void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
int dql_init(struct dql *dql, unsigned int hold_time);
}
