// Dynamic queue limits. The limit grows when the queue ran dry while over
// its limit (the hardware starved), and shrinks by the smallest slack seen
// over a hold interval when the queue never came close to empty.
#include <varno/bug.h>
#include <varno/dynamic_queue_limits.h>
#include <varno/jiffies.h>

namespace {

// a - b as a signed distance, floored at 0.
unsigned int posdiff(unsigned int a, unsigned int b)
{
	int d = static_cast<int>(a - b);
	return d > 0 ? static_cast<unsigned int>(d) : 0;
}

} // namespace

extern "C" void dql_completed(struct dql *dql, unsigned int count)
{
	unsigned int num_queued = __atomic_load_n(&dql->num_queued, __ATOMIC_ACQUIRE);

	// More completed than queued is a driver's accounting fault.
	BUG_ON(count > num_queued - dql->num_completed);

	unsigned int completed = dql->num_completed + count;
	unsigned int limit = dql->limit;
	unsigned int ovlimit = posdiff(num_queued - dql->num_completed, limit);
	unsigned int inprogress = num_queued - completed;
	unsigned int prev_inprogress = dql->prev_num_queued - dql->num_completed;
	bool all_prev_completed = static_cast<int>(completed - dql->prev_num_queued) >= 0;

	if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
		// The queue was starved: raise the limit by what the last
		// interval took and what it was over by.
		limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
		dql->slack_start_time = jiffies;
		dql->lowest_slack = 0xffffffffU;
	} else if (inprogress && prev_inprogress && !all_prev_completed) {
		// Slack: what stayed queued that the hardware did not need.
		unsigned int slack = posdiff(limit + dql->prev_ovlimit, 2 * (completed - dql->num_completed));
		unsigned int slack_last_objs = dql->prev_ovlimit ?
			posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
		if (slack_last_objs > slack)
			slack = slack_last_objs;
		if (slack < dql->lowest_slack)
			dql->lowest_slack = slack;
		if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
			limit = posdiff(limit, dql->lowest_slack);
			dql->slack_start_time = jiffies;
			dql->lowest_slack = 0xffffffffU;
		}
	}

	if (limit > dql->max_limit)
		limit = dql->max_limit;
	if (limit < dql->min_limit)
		limit = dql->min_limit;
	if (limit != dql->limit) {
		dql->limit = limit;
		ovlimit = 0;
	}

	__atomic_store_n(&dql->adj_limit, limit + completed, __ATOMIC_RELEASE);
	dql->prev_ovlimit = ovlimit;
	dql->prev_last_obj_cnt = dql->last_obj_cnt;
	dql->num_completed = completed;
	dql->prev_num_queued = num_queued;
}

extern "C" void dql_reset(struct dql *dql)
{
	dql->limit = dql->min_limit;
	// The room left must follow the counters back to zero, or a reset
	// queue would go on by the old limit.
	dql->adj_limit = dql->min_limit;
	dql->num_queued = 0;
	dql->num_completed = 0;
	dql->last_obj_cnt = 0;
	dql->prev_num_queued = 0;
	dql->prev_last_obj_cnt = 0;
	dql->prev_ovlimit = 0;
	dql->lowest_slack = 0xffffffffU;
	dql->slack_start_time = jiffies;
}

extern "C" int dql_init(struct dql *dql, unsigned int hold_time)
{
	dql->max_limit = DQL_MAX_LIMIT;
	dql->min_limit = 0;
	dql->slack_hold_time = hold_time;
	dql_reset(dql);
	return 0;
}
