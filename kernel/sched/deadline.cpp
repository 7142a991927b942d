// The deadline class: SCHED_DEADLINE tasks run earliest deadline first,
// each served by a constant-bandwidth server. A task gets dl_runtime in
// every dl_period; while it runs, its budget (runtime) shrinks; once it is
// spent the task is throttled until its absolute deadline, when its timer
// gives it a new budget and a deadline one period later.
//
// Every class operation runs under the run queue's lock with interrupts
// off. Lock order: run-queue lock -> cpudl.lock; -> rt_runtime_lock;
// -> dl_bw.lock.
#include <varno/bug.h>
#include <varno/hrtimer.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched/clock.h>
#include <varno/spinlock.h>

#include "sched.h"
#include "cpuacct.h"

struct dl_bandwidth def_dl_bandwidth;

// Per-processor scratch for find_later_rq.
static DEFINE_PER_CPU(cpumask_t, local_cpu_mask_dl);

namespace {

inline struct task_struct *dl_task_of(struct sched_dl_entity *dl_se)
{
	return container_of(dl_se, struct task_struct, dl);
}

inline struct rq *rq_of_dl_rq(struct dl_rq *dl_rq)
{
	return container_of(dl_rq, struct rq, dl);
}

inline bool on_dl_rq(const struct sched_dl_entity *dl_se)
{
	return !RB_EMPTY_NODE(&dl_se->rb_node);
}

inline bool dl_overloaded(const struct rq *rq)
{
	return atomic_read(&rq->rd->dlo_count) != 0;
}

inline void dl_set_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->dlo_mask);
	// The mask bit must be visible before the count that pull reads first.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	atomic_inc(&rq->rd->dlo_count);
}

inline void dl_clear_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->dlo_count);
	cpumask_clear_cpu(rq->cpu, &rq->rd->dlo_mask);
}

void update_dl_migration(struct dl_rq *dl_rq)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);
	if (dl_rq->dl_nr_migratory && dl_rq->dl_nr_running > 1) {
		if (!dl_rq->overloaded) {
			dl_set_overload(rq);
			dl_rq->overloaded = 1;
		}
	} else if (dl_rq->overloaded) {
		dl_clear_overload(rq);
		dl_rq->overloaded = 0;
	}
}

inline bool has_pushable_dl_tasks(const struct rq *rq)
{
	return !RB_EMPTY_ROOT(&rq->dl.pushable_dl_tasks_root);
}

// Inserts node into root by key; equal keys go right of existing ones.
template <typename Key>
void insert_by_deadline(struct rb_root *root, struct rb_node **leftmost, struct rb_node *node, Key key)
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	bool is_leftmost = true;
	const u64 deadline = key(node);
	while (*link) {
		parent = *link;
		if (dl_time_before(deadline, key(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			is_leftmost = false;
		}
	}
	if (is_leftmost)
		*leftmost = node;
	rb_link_node(node, parent, link);
	rb_insert_color(node, root);
}

void enqueue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
	BUG_ON(!RB_EMPTY_NODE(&p->pushable_dl_tasks));
	insert_by_deadline(&rq->dl.pushable_dl_tasks_root, &rq->dl.pushable_dl_tasks_leftmost,
			   &p->pushable_dl_tasks, [](struct rb_node *n) {
				   return rb_entry(n, struct task_struct, pushable_dl_tasks)->dl.deadline;
			   });
}

void dequeue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
	struct dl_rq *dl_rq = &rq->dl;
	if (RB_EMPTY_NODE(&p->pushable_dl_tasks))
		return;
	if (dl_rq->pushable_dl_tasks_leftmost == &p->pushable_dl_tasks)
		dl_rq->pushable_dl_tasks_leftmost = rb_next(&p->pushable_dl_tasks);
	rb_erase(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
}

inline int dl_entity_overflow(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, u64 t)
{
	// In microseconds, so that the products stay within 64 bits.
	u64 left = (pi_se->dl_period >> 10) * (static_cast<u64>(dl_se->runtime) >> 10);
	u64 right = ((dl_se->deadline - t) >> 10) * (pi_se->dl_runtime >> 10);
	return dl_time_before(right, left);
}

void setup_new_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
	struct rq *rq = task_rq(dl_task_of(dl_se));
	WARN_ON(!dl_se->dl_new || dl_se->dl_throttled);
	dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
	dl_se->runtime = static_cast<s64>(pi_se->dl_runtime);
	dl_se->dl_new = 0;
}

void replenish_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
	struct rq *rq = task_rq(dl_task_of(dl_se));
	BUG_ON(static_cast<s64>(pi_se->dl_runtime) <= 0);
	// A task boosted into the class without parameters of its own.
	if (dl_se->dl_deadline == 0) {
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = static_cast<s64>(pi_se->dl_runtime);
	}
	// One period per budget overrun.
	while (dl_se->runtime <= 0) {
		dl_se->deadline += pi_se->dl_period;
		dl_se->runtime += static_cast<s64>(pi_se->dl_runtime);
	}
	if (dl_time_before(dl_se->deadline, rq_clock(rq))) {
		static bool lag_once;
		if (!lag_once) {
			lag_once = true;
			printk_deferred("sched: DL replenish lagged to much\n");
		}
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = static_cast<s64>(pi_se->dl_runtime);
	}
}

void update_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
	struct rq *rq = task_rq(dl_task_of(dl_se));
	if (dl_se->dl_new) {
		setup_new_dl_entity(dl_se, pi_se);
		return;
	}
	if (dl_time_before(dl_se->deadline, rq_clock(rq)) || dl_entity_overflow(dl_se, pi_se, rq_clock(rq))) {
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = static_cast<s64>(pi_se->dl_runtime);
	}
}

// Arms the replenishment timer for the absolute deadline; false when the
// deadline has already passed (or the task is boosted), so the caller
// replenishes at once.
bool start_dl_timer(struct sched_dl_entity *dl_se, bool boosted)
{
	if (boosted)
		return false;
	struct rq *rq = task_rq(dl_task_of(dl_se));
	struct hrtimer *timer = &dl_se->dl_timer;
	const ktime_t now = timer->base->get_time();
	const ktime_t act = static_cast<ktime_t>(dl_se->deadline) + (now - static_cast<ktime_t>(rq_clock(rq)));
	// Already past (by a microsecond or more): replenish at once.
	if ((act - now) / 1000 < 0)
		return false;
	hrtimer_set_expires(timer, act);
	const ktime_t soft = hrtimer_get_softexpires(timer);
	const ktime_t hard = hrtimer_get_expires(timer);
	// No softirq raised from under the run-queue lock.
	__hrtimer_start_range_ns(timer, soft, static_cast<unsigned long>(hard - soft), HRTIMER_MODE_ABS, 0);
	return hrtimer_active(timer);
}

void inc_dl_deadline(struct dl_rq *dl_rq, u64 deadline);
void dec_dl_deadline(struct dl_rq *dl_rq, u64 deadline);

// The first task after the leftmost that another processor could take.
struct task_struct *pick_next_earliest_dl_task(struct rq *rq, int cpu)
{
	struct rb_node *next_node = rq->dl.rb_leftmost;
	if (!next_node)
		return nullptr;
	for (next_node = rb_next(next_node); next_node; next_node = rb_next(next_node)) {
		struct task_struct *p = dl_task_of(rb_entry(next_node, struct sched_dl_entity, rb_node));
		if (!task_running(rq, p) && cpumask_test_cpu(cpu, &p->cpus_allowed) && p->nr_cpus_allowed > 1)
			return p;
	}
	return nullptr;
}

u64 next_earliest_deadline(struct rq *rq)
{
	struct task_struct *p = pick_next_earliest_dl_task(rq, rq->cpu);
	return p && dl_prio(p->prio) ? p->dl.deadline : 0;
}

void inc_dl_deadline(struct dl_rq *dl_rq, u64 deadline)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);
	if (dl_rq->earliest_dl.curr == 0 || dl_time_before(deadline, dl_rq->earliest_dl.curr)) {
		dl_rq->earliest_dl.next = dl_rq->earliest_dl.curr;
		dl_rq->earliest_dl.curr = deadline;
		if (rq->online)
			cpudl_set(&rq->rd->cpudl, rq->cpu, deadline, 1);
	} else if (dl_rq->earliest_dl.next == 0 || dl_time_before(deadline, dl_rq->earliest_dl.next)) {
		dl_rq->earliest_dl.next = next_earliest_deadline(rq);
	}
}

void dec_dl_deadline(struct dl_rq *dl_rq, u64)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);
	if (dl_rq->dl_nr_running == 0) {
		dl_rq->earliest_dl.curr = 0;
		dl_rq->earliest_dl.next = 0;
		if (rq->online)
			cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
		return;
	}
	struct sched_dl_entity *entry = rb_entry(dl_rq->rb_leftmost, struct sched_dl_entity, rb_node);
	dl_rq->earliest_dl.curr = entry->deadline;
	dl_rq->earliest_dl.next = next_earliest_deadline(rq);
	if (rq->online)
		cpudl_set(&rq->rd->cpudl, rq->cpu, entry->deadline, 1);
}

void __enqueue_dl_entity(struct sched_dl_entity *dl_se)
{
	struct task_struct *p = dl_task_of(dl_se);
	struct rq *rq = task_rq(p);
	struct dl_rq *dl_rq = &rq->dl;
	BUG_ON(on_dl_rq(dl_se));
	insert_by_deadline(&dl_rq->rb_root, &dl_rq->rb_leftmost, &dl_se->rb_node, [](struct rb_node *n) {
		return rb_entry(n, struct sched_dl_entity, rb_node)->deadline;
	});
	WARN_ON(!dl_prio(p->prio));
	dl_rq->dl_nr_running++;
	add_nr_running(rq, 1);
	inc_dl_deadline(dl_rq, dl_se->deadline);
	if (p->nr_cpus_allowed > 1)
		dl_rq->dl_nr_migratory++;
	update_dl_migration(dl_rq);
}

void __dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
	struct task_struct *p = dl_task_of(dl_se);
	struct rq *rq = task_rq(p);
	struct dl_rq *dl_rq = &rq->dl;
	if (!on_dl_rq(dl_se))
		return;
	if (dl_rq->rb_leftmost == &dl_se->rb_node)
		dl_rq->rb_leftmost = rb_next(&dl_se->rb_node);
	rb_erase(&dl_se->rb_node, &dl_rq->rb_root);
	RB_CLEAR_NODE(&dl_se->rb_node);
	WARN_ON(!dl_prio(p->prio));
	WARN_ON(!dl_rq->dl_nr_running);
	dl_rq->dl_nr_running--;
	sub_nr_running(rq, 1);
	dec_dl_deadline(dl_rq, dl_se->deadline);
	if (p->nr_cpus_allowed > 1)
		dl_rq->dl_nr_migratory--;
	update_dl_migration(dl_rq);
}

void enqueue_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, int flags)
{
	BUG_ON(on_dl_rq(dl_se));
	if (dl_se->dl_new || (flags & ENQUEUE_WAKEUP))
		update_dl_entity(dl_se, pi_se);
	else if (flags & ENQUEUE_REPLENISH)
		replenish_dl_entity(dl_se, pi_se);
	__enqueue_dl_entity(dl_se);
}

void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_dl_entity *pi_se = &p->dl;
	struct task_struct *pi_task = p->pi_top_task;
	if (p->dl.dl_boosted && pi_task && dl_prio(pi_task->normal_prio)) {
		pi_se = &pi_task->dl;
	} else if (!dl_prio(p->normal_prio) && (flags & ENQUEUE_REPLENISH)) {
		// A task of another class whose deadline donor is gone overran
		// its budget on its way out of the class (the deboost's dequeue
		// ran out its runtime): it has no parameters of its own to be
		// replenished from, and it leaves the class at once.
		return;
	}
	// The replenishment timer enqueues it.
	if (p->dl.dl_throttled)
		return;
	enqueue_dl_entity(&p->dl, pi_se, flags);
	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_dl_task(rq, p);
}

bool push_dl_task(struct rq *rq);

void update_curr_dl(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct sched_dl_entity *dl_se = &curr->dl;
	if (!dl_task(curr) || !on_dl_rq(dl_se))
		return;
	const s64 delta_exec = static_cast<s64>(rq_clock_task(rq) - curr->se.exec_start);
	if (unlikely(delta_exec <= 0))
		return;
	const u64 delta = static_cast<u64>(delta_exec);
	curr->se.sum_exec_runtime += delta;
	account_group_exec_runtime(curr, delta);
	curr->se.exec_start = rq_clock_task(rq);
	cpuacct_charge(curr, delta);
	rq->rt_avg += delta;
	sched_avg_update(rq);

	dl_se->runtime -= delta_exec;
	if (dl_se->runtime <= 0) {
		__dequeue_dl_entity(dl_se);
		dequeue_pushable_dl_task(rq, curr);
		if (likely(start_dl_timer(dl_se, curr->dl.dl_boosted)))
			dl_se->dl_throttled = 1;
		else
			enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
		if (!rq->dl.rb_leftmost || rq->dl.rb_leftmost != &dl_se->rb_node)
			resched_task(curr);
	}

	// Deadline time counts against the real-time budget too.
	if (rt_bandwidth_enabled()) {
		struct rt_rq *rt_rq = &rq->rt;
		RawSpinLockGuard guard(rt_rq->rt_runtime_lock);
		if (sched_rt_bandwidth_account(rt_rq))
			rt_rq->rt_time += delta;
	}
}

void check_preempt_equal_dl(struct rq *rq, struct task_struct *p)
{
	if (rq->curr->nr_cpus_allowed == 1 || cpudl_find(&rq->rd->cpudl, rq->curr, nullptr) == -1)
		return;
	if (p->nr_cpus_allowed != 1 && cpudl_find(&rq->rd->cpudl, p, nullptr) != -1)
		return;
	resched_task(rq->curr);
}

void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int)
{
	if (dl_time_before(p->dl.deadline, rq->curr->dl.deadline)) {
		resched_task(rq->curr);
		return;
	}
	// Equal deadlines: maybe the current task can go elsewhere.
	if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_dl(rq, p);
}

enum hrtimer_restart dl_task_timer(struct hrtimer *timer)
{
	struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, dl_timer);
	struct task_struct *p = dl_task_of(dl_se);
	struct rq *rq = __task_rq_lock(p);
	RawSpinLockGuard guard(rq->lock, adopt_lock);
	// Parameters changed or the task left the class meanwhile.
	if (!dl_task(p) || dl_se->dl_new)
		return HRTIMER_NORESTART;
	sched_clock_tick();
	update_rq_clock(rq);
	dl_se->dl_throttled = 0;
	dl_se->dl_yielded = 0;
	if (task_on_rq_queued(p)) {
		enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
		if (dl_task(rq->curr))
			check_preempt_curr_dl(rq, p, 0);
		else
			resched_task(rq->curr);
		if (has_pushable_dl_tasks(rq))
			push_dl_task(rq);
	}
	return HRTIMER_NORESTART;
}

void dequeue_task_dl(struct rq *rq, struct task_struct *p, int)
{
	update_curr_dl(rq);
	__dequeue_dl_entity(&p->dl);
	dequeue_pushable_dl_task(rq, p);
}

// Gives up the rest of this instance: the task sleeps until its deadline.
void yield_task_dl(struct rq *rq)
{
	struct task_struct *p = rq->curr;
	if (p->dl.runtime > 0) {
		rq->curr->dl.dl_yielded = 1;
		p->dl.runtime = 0;
	}
	update_curr_dl(rq);
}

// Push, pull and placement.

struct task_struct *pick_next_pushable_dl_task(struct rq *rq)
{
	if (!has_pushable_dl_tasks(rq))
		return nullptr;
	struct task_struct *p =
		rb_entry(rq->dl.pushable_dl_tasks_leftmost, struct task_struct, pushable_dl_tasks);
	BUG_ON(rq->cpu != static_cast<int>(task_cpu(p)));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!dl_task(p));
	return p;
}

} // namespace

// Where a pushed or waking deadline task goes among the candidates of
// later_mask: in the lowest affine domain of its processor (sd and up)
// that holds this processor (this_cpu, when it is a candidate) or best,
// the heap's pick, that one, this processor first. The other candidates
// are not searched there: best is the one whose earliest deadline is
// latest. With no such domain, this processor if it is a candidate, else
// the first candidate, or -1 for none. The domains are read under RCU.
int later_cpu_by_domain(struct sched_domain *sd, int this_cpu, int best, const struct cpumask *later_mask)
{
	if (!cpumask_test_cpu(this_cpu, later_mask))
		this_cpu = -1;
	const bool best_valid = best >= 0 && best < static_cast<int>(nr_cpu_ids);
	for (; sd; sd = sd->parent) {
		if (!(sd->flags & SD_WAKE_AFFINE))
			continue;
		if (this_cpu != -1 && cpumask_test_cpu(this_cpu, sched_domain_span(sd)))
			return this_cpu;
		if (best_valid && cpumask_test_cpu(best, sched_domain_span(sd)))
			return best;
	}
	if (this_cpu != -1)
		return this_cpu;
	const unsigned first = cpumask_first(later_mask);
	return first < static_cast<unsigned>(nr_cpu_ids) ? static_cast<int>(first) : -1;
}

namespace {

int find_later_rq(struct task_struct *task)
{
	struct cpumask *later_mask = this_cpu_ptr(&local_cpu_mask_dl);
	const int this_cpu = smp_processor_id();
	const int cpu = static_cast<int>(task_cpu(task));
	if (task->nr_cpus_allowed == 1)
		return -1;
	const int best = cpudl_find(&task_rq(task)->rd->cpudl, task, later_mask);
	if (best == -1)
		return -1;
	// Its own processor is cache-hot.
	if (cpumask_test_cpu(cpu, later_mask))
		return cpu;
	RcuReadGuard rcu;
	return later_cpu_by_domain(rcu_dereference_sched(cpu_rq(cpu)->sd), this_cpu, best, later_mask);
}

struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq)
{
	for (int tries = 0; tries < 3; tries++) {
		const int cpu = find_later_rq(task);
		if (cpu == -1 || cpu == rq->cpu)
			return nullptr;
		struct rq *later_rq = cpu_rq(cpu);
		if (double_lock_balance(rq, later_rq)) {
			// The world may have changed while this queue was let go.
			if (unlikely(task_rq(task) != rq ||
				     !cpumask_test_cpu(later_rq->cpu, &task->cpus_allowed) ||
				     task_running(rq, task) || !task_on_rq_queued(task))) {
				double_unlock_balance(rq, later_rq);
				return nullptr;
			}
		}
		if (!later_rq->dl.dl_nr_running ||
		    dl_time_before(task->dl.deadline, later_rq->dl.earliest_dl.curr))
			return later_rq;
		double_unlock_balance(rq, later_rq);
	}
	return nullptr;
}

bool push_dl_task(struct rq *rq)
{
	if (!rq->dl.overloaded)
		return false;
	struct task_struct *next_task = pick_next_pushable_dl_task(rq);
	if (!next_task)
		return false;
	for (;;) {
		if (WARN_ON(next_task == rq->curr))
			return false;
		if (dl_task(rq->curr) && dl_time_before(next_task->dl.deadline, rq->curr->dl.deadline) &&
		    rq->curr->nr_cpus_allowed > 1) {
			resched_task(rq->curr);
			return false;
		}
		get_task_struct(next_task);
		struct rq *later_rq = find_lock_later_rq(next_task, rq);
		if (later_rq) {
			move_queued_task_locked(rq, next_task, later_rq);
			resched_task(later_rq->curr);
			double_unlock_balance(rq, later_rq);
			put_task_struct(next_task);
			return true;
		}
		struct task_struct *task = pick_next_pushable_dl_task(rq);
		if (task_cpu(next_task) == static_cast<unsigned>(rq->cpu) && task == next_task) {
			// Nowhere to go: leave it to the pullers.
			dequeue_pushable_dl_task(rq, next_task);
			put_task_struct(next_task);
			return true;
		}
		put_task_struct(next_task);
		if (!task)
			return true;
		next_task = task;
	}
}

void push_dl_tasks(struct rq *rq)
{
	while (push_dl_task(rq))
		;
}

bool pull_dl_task(struct rq *this_rq)
{
	const int this_cpu = this_rq->cpu;
	bool ret = false;
	if (likely(!dl_overloaded(this_rq)))
		return false;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	u64 dmin = LONG_MAX;
	unsigned cpu;
	for_each_cpu(cpu, &this_rq->rd->dlo_mask) {
		if (static_cast<int>(cpu) == this_cpu)
			continue;
		struct rq *src_rq = cpu_rq(cpu);
		if (this_rq->dl.dl_nr_running &&
		    dl_time_before(this_rq->dl.earliest_dl.curr, src_rq->dl.earliest_dl.next))
			continue;
		double_lock_balance(this_rq, src_rq);
		if (src_rq->dl.dl_nr_running > 1) {
			struct task_struct *p = pick_next_earliest_dl_task(src_rq, this_cpu);
			if (p && dl_time_before(p->dl.deadline, dmin) &&
			    (!this_rq->dl.dl_nr_running ||
			     dl_time_before(p->dl.deadline, this_rq->dl.earliest_dl.curr))) {
				WARN_ON(p == src_rq->curr);
				WARN_ON(!task_on_rq_queued(p));
				// About to run where it is: leave it.
				if (!dl_time_before(p->dl.deadline, src_rq->curr->dl.deadline)) {
					move_queued_task_locked(src_rq, p, this_rq);
					ret = true;
					dmin = p->dl.deadline;
				}
			}
		}
		double_unlock_balance(this_rq, src_rq);
	}
	return ret;
}

struct task_struct *pick_next_task_dl(struct rq *rq, struct task_struct *prev)
{
	struct dl_rq *dl_rq = &rq->dl;
	if (dl_task(prev)) {
		pull_dl_task(rq);
		if (rq->stop && task_on_rq_queued(rq->stop))
			return RETRY_TASK;
	}
	if (prev->sched_class == &dl_sched_class)
		update_curr_dl(rq);
	if (unlikely(!dl_rq->dl_nr_running))
		return nullptr;
	prev->sched_class->put_prev_task(rq, prev);
	BUG_ON(!dl_rq->rb_leftmost);
	struct sched_dl_entity *dl_se = rb_entry(dl_rq->rb_leftmost, struct sched_dl_entity, rb_node);
	struct task_struct *p = dl_task_of(dl_se);
	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_dl_task(rq, p);
	// The high-resolution tick throttles the task when its budget runs
	// out rather than at the next tick; a budget only just begun is left
	// to the periodic tick.
	if (sched_feat(SchedFeature::HRTICK) && hrtick_usable(rq) &&
	    static_cast<s64>(p->dl.dl_runtime) - p->dl.runtime > 10000)
		hrtick_start(rq, static_cast<u64>(p->dl.runtime));
	rq->post_schedule = has_pushable_dl_tasks(rq);
	return p;
}

void put_prev_task_dl(struct rq *rq, struct task_struct *p)
{
	update_curr_dl(rq);
	if (on_dl_rq(&p->dl) && p->nr_cpus_allowed > 1)
		enqueue_pushable_dl_task(rq, p);
}

void task_tick_dl(struct rq *rq, struct task_struct *p, int queued)
{
	update_curr_dl(rq);
	// From the high-resolution tick with budget left: arm it again for
	// the rest.
	if (queued && p->dl.runtime > 0 && sched_feat(SchedFeature::HRTICK) && hrtick_usable(rq))
		hrtick_start(rq, static_cast<u64>(p->dl.runtime));
}

void task_fork_dl(struct task_struct *)
{
	// A deadline task cannot fork: sched_fork refuses it.
}

void task_dead_dl(struct task_struct *p)
{
	struct hrtimer *timer = &p->dl.dl_timer;
	{
		// The domain may be replaced meanwhile; it is freed only after
		// a grace period.
		RcuReadGuard rcu;
		struct dl_bw *dl_b = dl_bw_of(static_cast<int>(task_cpu(p)));
		RawSpinLockIrqGuard guard(dl_b->lock);
		dl_b->total_bw = dl_total_without(dl_b->total_bw, p->dl.dl_bw);
	}
	hrtimer_cancel(timer);
}

void set_curr_task_dl(struct rq *rq)
{
	struct task_struct *p = rq->curr;
	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_dl_task(rq, p);
}

int select_task_rq_dl(struct task_struct *p, int cpu, int sd_flag, int)
{
	if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK)
		return cpu;
	// The other processor's current task is read without its lock.
	RcuReadGuard rcu;
	struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
	if (unlikely(dl_task(curr)) &&
	    (curr->nr_cpus_allowed < 2 || !dl_time_before(p->dl.deadline, curr->dl.deadline)) &&
	    p->nr_cpus_allowed > 1) {
		const int target = find_later_rq(p);
		if (target != -1)
			cpu = target;
	}
	return cpu;
}

void post_schedule_dl(struct rq *rq)
{
	push_dl_tasks(rq);
}

void task_woken_dl(struct rq *rq, struct task_struct *p)
{
	if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && has_pushable_dl_tasks(rq) &&
	    p->nr_cpus_allowed > 1 && dl_task(rq->curr) &&
	    (rq->curr->nr_cpus_allowed < 2 || dl_time_before(rq->curr->dl.deadline, p->dl.deadline)))
		push_dl_tasks(rq);
}

void set_cpus_allowed_dl(struct task_struct *p, const struct cpumask *new_mask)
{
	BUG_ON(!dl_task(p));
	if (!on_dl_rq(&p->dl))
		return;
	const int weight = static_cast<int>(cpumask_weight(new_mask));
	if ((p->nr_cpus_allowed > 1) == (weight > 1))
		return;
	struct rq *rq = task_rq(p);
	if (weight <= 1) {
		if (!task_current(rq, p))
			dequeue_pushable_dl_task(rq, p);
		BUG_ON(!rq->dl.dl_nr_migratory);
		rq->dl.dl_nr_migratory--;
	} else {
		if (!task_current(rq, p))
			enqueue_pushable_dl_task(rq, p);
		rq->dl.dl_nr_migratory++;
	}
	update_dl_migration(&rq->dl);
}

void rq_online_dl(struct rq *rq)
{
	if (rq->dl.overloaded) {
		cpumask_set_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->dlo_mask);
		__atomic_thread_fence(__ATOMIC_RELEASE);
		atomic_inc(&rq->rd->dlo_count);
	}
	if (rq->dl.dl_nr_running > 0)
		cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl.curr, 1);
}

void rq_offline_dl(struct rq *rq)
{
	if (rq->dl.overloaded) {
		atomic_dec(&rq->rd->dlo_count);
		cpumask_clear_cpu(rq->cpu, &rq->rd->dlo_mask);
	}
	cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
}

void switched_from_dl(struct rq *rq, struct task_struct *p)
{
	if (hrtimer_active(&p->dl.dl_timer) && !dl_policy(static_cast<int>(p->policy)))
		hrtimer_try_to_cancel(&p->dl.dl_timer);
	if (!rq->dl.dl_nr_running)
		pull_dl_task(rq);
}

void switched_to_dl(struct rq *rq, struct task_struct *p)
{
	if (p->dl.dl_throttled || !task_on_rq_queued(p) || task_current(rq, p))
		return;
	if (rq->dl.overloaded && push_dl_task(rq) && rq != task_rq(p))
		return;
	if (dl_task(rq->curr))
		check_preempt_curr_dl(rq, p, 0);
	else
		resched_task(rq->curr);
}

void prio_changed_dl(struct rq *rq, struct task_struct *p, int)
{
	if (task_on_rq_queued(p) || task_current(rq, p)) {
		if (!rq->dl.overloaded)
			pull_dl_task(rq);
		if (task_current(rq, p) && dl_time_before(rq->dl.earliest_dl.curr, p->dl.deadline))
			resched_task(p);
	} else {
		switched_to_dl(rq, p);
	}
}

} // namespace

extern "C" const struct sched_class dl_sched_class = {
	.next = &rt_sched_class,
	.enqueue_task = enqueue_task_dl,
	.dequeue_task = dequeue_task_dl,
	.yield_task = yield_task_dl,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_dl,
	.pick_next_task = pick_next_task_dl,
	.put_prev_task = put_prev_task_dl,
	.select_task_rq = select_task_rq_dl,
	.migrate_task_rq = nullptr,
	.post_schedule = post_schedule_dl,
	.task_waking = nullptr,
	.task_woken = task_woken_dl,
	.set_cpus_allowed = set_cpus_allowed_dl,
	.rq_online = rq_online_dl,
	.rq_offline = rq_offline_dl,
	.set_curr_task = set_curr_task_dl,
	.task_tick = task_tick_dl,
	.task_fork = task_fork_dl,
	.task_dead = task_dead_dl,
	.switched_from = switched_from_dl,
	.switched_to = switched_to_dl,
	.prio_changed = prio_changed_dl,
	.get_rr_interval = nullptr,
	.task_move_group = nullptr,
};

void init_dl_rq(struct dl_rq *dl_rq, struct rq *)
{
	dl_rq->rb_root = RB_ROOT;
	dl_rq->rb_leftmost = nullptr;
	dl_rq->dl_nr_running = 0;
	dl_rq->earliest_dl.curr = dl_rq->earliest_dl.next = 0;
	dl_rq->dl_nr_migratory = 0;
	dl_rq->overloaded = 0;
	dl_rq->pushable_dl_tasks_root = RB_ROOT;
	dl_rq->pushable_dl_tasks_leftmost = nullptr;
}

void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime)
{
	raw_spin_lock_init(&dl_b->dl_runtime_lock);
	dl_b->dl_period = period;
	dl_b->dl_runtime = runtime;
}

void init_dl_bw(struct dl_bw *dl_b)
{
	raw_spin_lock_init(&dl_b->lock);
	{
		RawSpinLockGuard guard(def_dl_bandwidth.dl_runtime_lock);
		dl_b->bw = sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : to_ratio(global_rt_period(), global_rt_runtime());
	}
	dl_b->total_bw = 0;
}

void init_dl_task_timer(struct sched_dl_entity *dl_se)
{
	struct hrtimer *timer = &dl_se->dl_timer;
	if (hrtimer_active(timer)) {
		hrtimer_try_to_cancel(timer);
		return;
	}
	hrtimer_init(timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	timer->function = dl_task_timer;
}

void init_sched_dl_class(void)
{
	unsigned cpu;
	for_each_possible_cpu(cpu)
		cpumask_clear(&per_cpu(local_cpu_mask_dl, cpu));
}

struct dl_bw *dl_bw_of(int cpu)
{
	return &cpu_rq(cpu)->rd->dl_bw;
}

// Active processors of cpu's root domain: what admission multiplies by.
int dl_bw_cpus(int cpu)
{
	struct root_domain *rd = cpu_rq(cpu)->rd;
	int cpus = 0;
	unsigned i;
	for_each_cpu_and(i, &rd->span, cpu_active_mask)
		cpus++;
	return cpus;
}
