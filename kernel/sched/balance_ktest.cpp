// Load balancing on real run queues: which tasks may move (cache hotness
// against the domain's failures, tasks pinned away from the destination),
// the statistics of a crafted imbalance, and a pinned task handed to
// another processor of the destination's group in the same attempt.
//
// The domains here are built by the tests over three processors: the
// destination (this test's) and a second one form the local group, a
// third is the busy source. Every task the tests start is pinned so that
// the machine's own balancing cannot move it where the tests look.
#include <varno/bottom_half.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest_kthread.h>
#include <varno/printk.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>

#include "fair_internal.h"
#include "sched.h"
#include "spinner_ktest.h"
#include "sync_ktest.h"

namespace {

using sched_ktest::Spinner;
using sched_ktest::start_spinner;
using sched_ktest::stop_spinners;

// Starts a sleeper (bound to cpu unless it is -1) and waits until it
// sleeps off every queue, so that its fields hold still; nullptr when it
// could not be created.
struct task_struct *park_sleeper(sync_ktest::sleeper *s, const char *name, int cpu = -1)
{
	*s = {-1, 0, 0};
	struct task_struct *t = kthread_create(sync_ktest::sleep_then_report, s, name);
	if (IS_ERR(t))
		return nullptr;
	get_task_struct(t);
	if (cpu >= 0)
		kthread_bind(t, static_cast<unsigned int>(cpu));
	wake_up_process(t);
	while (!__atomic_load_n(&s->asleep, __ATOMIC_ACQUIRE) || READ_ONCE(t->on_rq) || READ_ONCE(t->on_cpu))
		cond_resched();
	return t;
}

// Wakes a parked sleeper and stops it.
void release_sleeper(sync_ktest::sleeper *s, struct task_struct *t)
{
	__atomic_store_n(&s->wake, 1, __ATOMIC_RELEASE);
	wake_up_process(t);
	kthread_stop(t);
	put_task_struct(t);
}

// The environment of one task's checks: from src to dst, the destination
// busy, every kind of task a candidate.
struct lb_env task_env(struct sched_domain *sd, unsigned int src, unsigned int dst, struct rq *dst_rq,
		       struct cpumask *cpus)
{
	struct lb_env env = {};
	env.sd = sd;
	env.src_rq = cpu_rq(src);
	env.src_cpu = static_cast<int>(src);
	env.dst_cpu = static_cast<int>(dst);
	env.dst_rq = dst_rq;
	env.new_dst_cpu = -1;
	env.idle = CPU_NOT_IDLE;
	env.cpus = cpus;
	env.fbq_type = fbq_type::all;
	return env;
}

void craft_domain(struct sched_domain *sd, const struct cpumask *span, struct sched_group *groups)
{
	cpumask_copy(&sd->span, span);
	sd->span_weight = cpumask_weight(span);
	sd->groups = groups;
	sd->min_interval = sd->span_weight;
	sd->max_interval = 2 * sd->span_weight;
	sd->balance_interval = sd->span_weight;
	sd->busy_factor = 32;
	sd->imbalance_pct = 125;
	sd->flags = SD_LOAD_BALANCE;
	sd->last_balance = jiffies;
	sd->name = "ktest";
}

void craft_group(struct sched_group *sg, struct sched_group_capacity *sgc, const struct cpumask *span,
		 struct sched_group *next)
{
	cpumask_copy(&sg->cpumask, span);
	sg->group_weight = cpumask_weight(span);
	sg->next = next;
	sg->sgc = sgc;
	atomic_set(&sgc->ref, 1);
	cpumask_setall(&sgc->cpumask);
	sgc->capacity = sgc->capacity_orig = sched_balance::capacity_scale * sg->group_weight;
	sgc->next_update = jiffies;
}

// A domain over {dst, x} and {src}. Its child holds dst and x apart, so
// the local group's capacity is theirs summed (two full processors); its
// parent's first group carries the flag that pinning below raises.
struct balance_rig {
	unsigned int dst, x, src;
	struct sched_group_capacity dst_cap, x_cap, local_cap, src_cap, parent_cap;
	struct sched_group child_dst, child_x, local, remote, parent_group;
	struct sched_domain child, sd, parent;
	struct cpumask balance_cpus;

	void build()
	{
		struct cpumask m;
		cpumask_clear(&m);
		cpumask_set_cpu(dst, &m);
		craft_group(&child_dst, &dst_cap, &m, &child_x);
		cpumask_set_cpu(x, &m);
		craft_domain(&child, &m, &child_dst);
		craft_group(&local, &local_cap, &m, &remote);
		craft_group(&child_x, &x_cap, cpumask_of(x), &child_dst);
		craft_group(&remote, &src_cap, cpumask_of(src), &local);
		cpumask_set_cpu(src, &m);
		craft_domain(&sd, &m, &local);
		craft_group(&parent_group, &parent_cap, &m, &parent_group);
		craft_domain(&parent, &m, &parent_group);
		child.parent = &sd;
		sd.child = &child;
		sd.parent = &parent;
		parent.child = &sd;
	}

	// An attempt's environment as load_balance starts it.
	struct lb_env env(enum cpu_idle_type idle)
	{
		cpumask_copy(&balance_cpus, cpu_active_mask);
		struct lb_env e = {};
		e.sd = &sd;
		e.src_cpu = -1;
		e.dst_cpu = static_cast<int>(dst);
		e.dst_rq = cpu_rq(dst);
		e.dst_grpmask = idle == CPU_NEWLY_IDLE ? nullptr : &local.cpumask;
		e.new_dst_cpu = -1;
		e.idle = idle;
		e.cpus = &balance_cpus;
		e.loop_break = 32;
		e.fbq_type = fbq_type::all;
		return e;
	}

	int balance(enum cpu_idle_type idle)
	{
		int continue_balancing = 1;
		// The balancer's scratch mask is this processor's: keep its own
		// softirq balancing off meanwhile.
		BottomHalvesOff bh;
		return load_balance(static_cast<int>(dst), cpu_rq(dst), &sd, idle, &continue_balancing);
	}
};

// The rig on the three lowest online processors, with this test held on
// the lowest (the destination balances for its group only when it comes
// first there); nullptr with fewer than three.
struct balance_rig *make_rig(struct cpumask *saved_mask)
{
	unsigned int picked[3];
	unsigned int n = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (n < 3)
			picked[n++] = cpu;
	}
	if (n < 3)
		return nullptr;
	auto *rig = static_cast<struct balance_rig *>(kzalloc(sizeof(struct balance_rig), GFP_KERNEL));
	if (!rig)
		return nullptr;
	rig->dst = picked[0];
	rig->x = picked[1];
	rig->src = picked[2];
	rig->build();
	cpumask_copy(saved_mask, &current->cpus_allowed);
	if (set_cpus_allowed_ptr(current, cpumask_of(rig->dst))) {
		kfree(rig);
		return nullptr;
	}
	return rig;
}

} // namespace

// A task that ran less than the migration cost ago stays where it is
// until the domain has failed more than its cache_nice_tries; then, or
// once the cost has passed, it may go. The source's clock is held still
// by its lock, so the crafted start times are exact.
KTEST(sched_balance, a_cache_hot_task_stays_until_the_migration_cost_has_passed)
{
	const int cost = static_cast<int>(READ_ONCE(sysctl_sched_migration_cost));
	if (cost <= 1)
		KT_SKIP("the migration cost is switched off or always hot");
	sync_ktest::sleeper s;
	struct task_struct *t = park_sleeper(&s, "ktest-hot");
	KT_ASSERT(t);

	auto *sd = static_cast<struct sched_domain *>(kzalloc(sizeof(struct sched_domain), GFP_KERNEL));
	auto *cpus = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
	KT_ASSERT(sd && cpus);
	craft_domain(sd, cpu_active_mask, nullptr);
	sd->cache_nice_tries = 1;
	cpumask_copy(cpus, cpu_active_mask);

	struct row {
		long long ran_ago; // ns before the source's clock
		unsigned int failed;
		bool hot;
		int may_move;
	};
	const row rows[] = {
		{0, 0, true, 0},
		{cost - 1, 0, true, 0},
		{cost - 1, 1, true, 0}, // failures not above cache_nice_tries
		{cost - 1, 2, true, 1}, // above: even a hot task goes
		{cost, 0, false, 1},
		{10LL * cost, 0, false, 1},
	};
	constexpr unsigned int nrows = sizeof(rows) / sizeof(rows[0]);
	bool hot[nrows];
	int may_move[nrows];
	{
		const unsigned int cpu = task_cpu(t);
		struct rq *rq = cpu_rq(cpu);
		struct lb_env env = task_env(sd, cpu, cpu, rq, cpus);
		RawSpinLockIrqSaveGuard guard(rq->lock);
		const u64 saved = t->se.exec_start;
		const u64 now = rq_clock_task(rq);
		for (unsigned int i = 0; i < nrows; i++) {
			t->se.exec_start = now - static_cast<u64>(rows[i].ran_ago);
			sd->nr_balance_failed = rows[i].failed;
			hot[i] = task_hot(t, now, &env);
			may_move[i] = can_migrate_task(t, &env);
		}
		t->se.exec_start = saved;
	}
	for (unsigned int i = 0; i < nrows; i++) {
		KT_EXPECT_EQ(hot[i], rows[i].hot);
		KT_EXPECT_EQ(may_move[i], rows[i].may_move);
	}
	release_sleeper(&s, t);
	kfree(cpus);
	kfree(sd);
}

// A buddy its queue is about to run is hot while the queue of the
// processor doing the balance has tasks, whatever the destination holds:
// once a pinned task sends the attempt to another processor of the group,
// or in the busy processor's push, the destination is not that processor.
KTEST(sched_balance, a_buddy_is_hot_while_the_balancing_processor_has_tasks)
{
	if (!sched_feat(SchedFeature::CACHE_HOT_BUDDY))
		KT_SKIP("buddies are not counted hot");
	// With a cost of -1 every task is hot, the buddy rule or not.
	if (static_cast<int>(READ_ONCE(sysctl_sched_migration_cost)) == -1)
		KT_SKIP("every task counts as hot");
	sync_ktest::sleeper s;
	struct task_struct *t = park_sleeper(&s, "ktest-buddy");
	KT_ASSERT(t);

	auto *sd = static_cast<struct sched_domain *>(kzalloc(sizeof(struct sched_domain), GFP_KERNEL));
	// An empty destination queue: only its task count is looked at.
	auto *empty_dst = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
	KT_ASSERT(sd && empty_dst);
	craft_domain(sd, cpu_active_mask, nullptr);
	bool hot = false;
	unsigned int here_running = 0;
	{
		const unsigned int cpu = task_cpu(t);
		struct rq *rq = cpu_rq(cpu);
		struct lb_env env = task_env(sd, cpu, cpu, empty_dst, nullptr);
		RawSpinLockIrqSaveGuard guard(rq->lock);
		struct cfs_rq *cfs_rq = cfs_rq_of(&t->se);
		struct sched_entity *const saved_next = cfs_rq->next;
		const u64 saved_start = t->se.exec_start;
		const u64 now = rq_clock_task(rq);
		// Long past the migration cost: only the buddy rule can make it hot.
		t->se.exec_start = now - 1000000000ULL;
		cfs_rq->next = &t->se;
		// This test runs here, so this processor's queue has tasks.
		here_running = this_rq()->nr_running;
		hot = task_hot(t, now, &env);
		cfs_rq->next = saved_next;
		t->se.exec_start = saved_start;
	}
	KT_EXPECT(here_running >= 1);
	KT_EXPECT(hot);
	release_sleeper(&s, t);
	kfree(empty_dst);
	kfree(sd);
}

// A task the destination may not run names the first candidate processor
// of the destination's group that it allows, once per attempt; none in a
// new-idle balance, whose only destination is the balancing processor.
KTEST(sched_balance, a_task_pinned_away_from_the_destination_names_another_of_its_group)
{
	const unsigned int dst = raw_smp_processor_id();
	unsigned int other = static_cast<unsigned int>(nr_cpu_ids);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu != dst && other >= static_cast<unsigned int>(nr_cpu_ids))
			other = cpu;
	}
	if (other >= static_cast<unsigned int>(nr_cpu_ids))
		KT_SKIP("needs a second online processor");
	sync_ktest::sleeper s;
	struct task_struct *t = park_sleeper(&s, "ktest-pinned", static_cast<int>(other));
	KT_ASSERT(t);

	auto *sd = static_cast<struct sched_domain *>(kzalloc(sizeof(struct sched_domain), GFP_KERNEL));
	auto *masks = static_cast<struct cpumask *>(kcalloc(3, sizeof(struct cpumask), GFP_KERNEL));
	KT_ASSERT(sd && masks);
	craft_domain(sd, cpu_active_mask, nullptr);
	struct cpumask *group = &masks[0];
	struct cpumask *cpus = &masks[1];
	struct cpumask *dst_only = &masks[2];
	cpumask_clear(group);
	cpumask_set_cpu(dst, group);
	cpumask_set_cpu(other, group);
	cpumask_copy(cpus, cpu_active_mask);
	cpumask_copy(dst_only, cpumask_of(dst));

	struct row {
		const char *what;
		const struct cpumask *dst_grpmask;
		unsigned int flags_before;
		unsigned int flags_after;
		int new_dst_cpu;
	};
	const int named = static_cast<int>(other);
	const row rows[] = {
		{"group with an allowed processor", group, LBF_ALL_PINNED,
		 LBF_ALL_PINNED | LBF_SOME_PINNED | LBF_DST_PINNED, named},
		{"one already named this attempt", group, LBF_DST_PINNED, LBF_DST_PINNED | LBF_SOME_PINNED, -1},
		{"new-idle balance", nullptr, LBF_ALL_PINNED, LBF_ALL_PINNED | LBF_SOME_PINNED, -1},
		{"group without an allowed processor", dst_only, 0, LBF_SOME_PINNED, -1},
	};
	for (const row &r : rows) {
		struct lb_env env = task_env(sd, other, dst, cpu_rq(dst), cpus);
		env.dst_grpmask = r.dst_grpmask;
		env.flags = r.flags_before;
		KT_EXPECT_EQ(can_migrate_task(t, &env), 0);
		KT_EXPECT_EQ(env.flags, r.flags_after);
		KT_EXPECT_EQ(env.new_dst_cpu, r.new_dst_cpu);
		if (env.flags != r.flags_after || env.new_dst_cpu != r.new_dst_cpu)
			pr_info("ktest: case: %s\n", r.what);
	}
	// A processor no longer a candidate is not named.
	cpumask_clear_cpu(other, cpus);
	{
		struct lb_env env = {};
		env.sd = sd;
		env.src_rq = cpu_rq(other);
		env.dst_cpu = static_cast<int>(dst);
		env.dst_rq = cpu_rq(dst);
		env.dst_grpmask = group;
		env.new_dst_cpu = -1;
		env.cpus = cpus;
		KT_EXPECT_EQ(can_migrate_task(t, &env), 0);
		KT_EXPECT_EQ(env.flags, LBF_SOME_PINNED);
	}
	release_sleeper(&s, t);
	kfree(masks);
	kfree(sd);
}

// Three spinners on the source against one on each processor of the
// local group: the statistics name the groups and sum what they hold,
// the local capacity is its child groups' sum, a group uneven by affinity
// is balanced whatever the loads say, and a balance that finds every
// task pinned tells the level above.
KTEST(sched_balance, the_statistics_of_a_crafted_imbalance)
{
	struct cpumask saved;
	struct balance_rig *rig = make_rig(&saved);
	if (!rig)
		KT_SKIP("needs three online processors");
	Spinner spinners[4] = {};
	bool started = start_spinner(&spinners[0], rig->x, "ktest-balance");
	for (unsigned int i = 1; i < 4; i++)
		started = started && start_spinner(&spinners[i], rig->src, "ktest-balance");
	KT_EXPECT(started);
	// Wait until every spinner is queued and counted on the source.
	sync_ktest::yield_until([&] { return READ_ONCE(cpu_rq(rig->src)->cfs.h_nr_running) >= 3; });

	if (started) {
		struct lb_env env = rig->env(CPU_IDLE);
		sched_balance::sd_lb_stats sds = {};
		update_sd_lb_stats(&env, &sds);
		KT_EXPECT(sds.local == &rig->local);
		KT_EXPECT(sds.busiest == &rig->remote);
		const sched_balance::sg_lb_stats &local = sds.local_stat;
		const sched_balance::sg_lb_stats &busiest = sds.busiest_stat;
		KT_EXPECT_EQ(local.group_weight, 2U);
		KT_EXPECT_EQ(local.group_capacity, 2 * sched_balance::capacity_scale);
		KT_EXPECT_EQ(local.idle_cpus, 0U);
		KT_EXPECT(local.sum_nr_running >= 2);
		KT_EXPECT_EQ(busiest.group_weight, 1U);
		KT_EXPECT_EQ(busiest.group_capacity, sched_balance::capacity_scale);
		KT_EXPECT_EQ(busiest.group_capacity_factor, 1U);
		KT_EXPECT(busiest.sum_nr_running >= 3);
		KT_EXPECT_EQ(busiest.load_per_task, busiest.sum_weighted_load / busiest.sum_nr_running);
		KT_EXPECT_EQ(busiest.avg_load, busiest.group_load * sched_balance::capacity_scale / busiest.group_capacity);
		KT_EXPECT_EQ(busiest.group_imb, 0);
		KT_EXPECT_EQ(sds.total_capacity, 3 * sched_balance::capacity_scale);
		KT_EXPECT_EQ(sds.total_load, local.group_load + busiest.group_load);

		// However lenient the domain, a busiest group uneven by
		// affinity below is balanced.
		rig->sd.imbalance_pct = 100000;
		env = rig->env(CPU_NOT_IDLE);
		KT_EXPECT(find_busiest_group(&env) == nullptr);
		KT_EXPECT_EQ(env.imbalance, 0);
		WRITE_ONCE(rig->src_cap.imbalance, 1);
		env = rig->env(CPU_NOT_IDLE);
		KT_EXPECT(find_busiest_group(&env) == &rig->remote);
		KT_EXPECT(env.imbalance > 0);
		WRITE_ONCE(rig->src_cap.imbalance, 0);
		rig->sd.imbalance_pct = 125;

		// Everything the test put on the source is pinned there: nothing
		// moves, the level above learns it, and the interval grows. A
		// task of the machine's own free to leave the source goes first:
		// try until an attempt finds only the pinned ones.
		unsigned int interval = 0;
		int moved = 0;
		sync_ktest::yield_until([&] {
			rig->parent_cap.imbalance = 0;
			interval = rig->sd.balance_interval;
			moved = rig->balance(CPU_IDLE);
			return moved == 0;
		});
		KT_EXPECT_EQ(moved, 0);
		KT_EXPECT_EQ(READ_ONCE(rig->parent_cap.imbalance), 1);
		KT_EXPECT(rig->sd.balance_interval > interval);
		for (unsigned int i = 1; i < 4; i++)
			KT_EXPECT_EQ(task_cpu(spinners[i].task), rig->src);
	}
	stop_spinners(spinners, 4);
	set_cpus_allowed_ptr(current, &saved);
	kfree(rig);
}

// A queue running a single task heavier than the imbalance is not the
// busiest: moving that task would only move the imbalance. With room for
// it the same queue is the one chosen.
KTEST(sched_balance, a_queue_of_one_task_heavier_than_the_imbalance_is_not_the_busiest)
{
	struct cpumask saved;
	struct balance_rig *rig = make_rig(&saved);
	if (!rig)
		KT_SKIP("needs three online processors");
	Spinner spinner = {};
	const bool started = start_spinner(&spinner, rig->src, "ktest-balance");
	KT_EXPECT(started);
	struct rq *src_rq = cpu_rq(rig->src);
	struct rq *too_heavy = src_rq;
	struct rq *with_room = nullptr;
	bool alone = false;
	if (started) {
		// The machine's own tasks come and go on the source: look while
		// the spinner is alone there, from before the first search to
		// after the second.
		alone = sync_ktest::yield_until([&] {
			if (READ_ONCE(src_rq->nr_running) != 1 || !weighted_cpuload(static_cast<int>(rig->src)))
				return false;
			struct lb_env env = rig->env(CPU_NOT_IDLE);
			env.imbalance = 0;
			too_heavy = find_busiest_queue(&env, &rig->remote);
			env = rig->env(CPU_NOT_IDLE);
			env.imbalance = LONG_MAX / 2;
			with_room = find_busiest_queue(&env, &rig->remote);
			return READ_ONCE(src_rq->nr_running) == 1;
		});
	}
	KT_EXPECT(alone);
	if (alone) {
		KT_EXPECT(too_heavy == nullptr);
		KT_EXPECT(with_room == src_rq);
	}
	stop_spinners(&spinner, 1);
	set_cpus_allowed_ptr(current, &saved);
	kfree(rig);
}

// When every task of the source is pinned away from the destination and
// no other source is left, the interval doubles up to 512 ms however low
// the domain's own maximum, and no further.
KTEST(sched_balance, an_all_pinned_balance_doubles_its_interval_up_to_512_ms)
{
	struct cpumask saved;
	struct balance_rig *rig = make_rig(&saved);
	if (!rig)
		KT_SKIP("needs three online processors");
	Spinner spinners[3] = {};
	bool started = start_spinner(&spinners[0], rig->x, "ktest-balance");
	for (unsigned int i = 1; i < 3; i++)
		started = started && start_spinner(&spinners[i], rig->src, "ktest-balance");
	KT_EXPECT(started);
	struct row {
		unsigned int before;
		unsigned int after;
	};
	const row rows[] = {{256, 512}, {300, 600}, {512, 512}};
	for (const row &r : rows) {
		if (!started)
			break;
		// A task of the machine's own on the source that may leave it
		// makes an attempt that is not all pinned: try until one is.
		unsigned int after = 0;
		const bool seen = sync_ktest::yield_until([&] {
			rig->sd.max_interval = 4;
			rig->sd.nr_balance_failed = 0;
			rig->sd.balance_interval = r.before;
			const int moved = rig->balance(CPU_IDLE);
			after = rig->sd.balance_interval;
			return moved == 0 && after == r.after;
		});
		KT_EXPECT(seen);
		KT_EXPECT_EQ(after, r.after);
	}
	stop_spinners(spinners, 3);
	set_cpus_allowed_ptr(current, &saved);
	kfree(rig);
}

// The source runs two tasks pinned there and one that may also run on
// the other processor of the destination's group: the balance hands that
// one to it in the same attempt. The other processor is kept as busy as
// the source, so that no balance of the machine's own moves it.
KTEST(sched_balance, a_pinned_task_goes_to_another_processor_of_the_destinations_group)
{
	struct cpumask saved;
	struct balance_rig *rig = make_rig(&saved);
	if (!rig)
		KT_SKIP("needs three online processors");
	Spinner spinners[6] = {};
	bool started = true;
	for (unsigned int i = 0; i < 3; i++)
		started = started && start_spinner(&spinners[i], rig->x, "ktest-balance");
	for (unsigned int i = 3; i < 6; i++)
		started = started && start_spinner(&spinners[i], rig->src, "ktest-balance");
	KT_EXPECT(started);
	struct task_struct *movable = spinners[5].task;
	struct cpumask both;
	cpumask_clear(&both);
	cpumask_set_cpu(rig->src, &both);
	cpumask_set_cpu(rig->x, &both);
	if (started)
		KT_EXPECT_EQ(set_cpus_allowed_ptr(movable, &both), 0);

	int moved = 0;
	unsigned int cpu_after = static_cast<unsigned int>(nr_cpu_ids);
	if (started) {
		// An attempt finds nothing while the movable task is the one
		// running, and one may take instead a task of the machine's own
		// that was free to run on the source and the destination: try
		// until an attempt hands the movable task over.
		sync_ktest::yield_until([&] {
			// The domain has failed before: hotness is another test's.
			rig->sd.nr_balance_failed = 1;
			moved = rig->balance(CPU_IDLE);
			cpu_after = task_cpu(movable);
			return cpu_after == rig->x;
		});
	}
	KT_EXPECT(moved >= 1);
	KT_EXPECT_EQ(cpu_after, rig->x);
	for (unsigned int i = 3; i < 5; i++)
		KT_EXPECT_EQ(task_cpu(spinners[i].task), rig->src);
	stop_spinners(spinners, 6);
	set_cpus_allowed_ptr(current, &saved);
	kfree(rig);
}

// A processor's capacity is a full one, or its share of a core's threads
// together, less what real-time and interrupt work took of late; never 0.
// The plain row comes last, so the processor keeps its own figure.
KTEST(sched_balance, a_processors_capacity_is_its_share_of_its_core_less_real_time_work)
{
	// The processor's own periodic balance writes its capacity too: the
	// test stays on it and reads the figure before a softirq can run.
	KtestStayOnProcessor pinned;
	KT_ASSERT(pinned.pinned());
	const unsigned int cpu = pinned.cpu();
	auto *rig = static_cast<struct balance_rig *>(kzalloc(sizeof(struct balance_rig), GFP_KERNEL));
	KT_ASSERT(rig);
	struct row {
		int flags;
		unsigned int span_weight;
		unsigned int smt_gain;
		unsigned long capacity_orig;
	};
	const row rows[] = {
		{SD_SHARE_CPUCAPACITY, 2, 1178, 589}, // two threads of a core
		{SD_SHARE_CPUCAPACITY, 1, 1178, 1024}, // a thread alone counts whole
		{0, 2, 0, 1024},
	};
	for (const row &r : rows) {
		craft_group(&rig->local, &rig->local_cap, cpumask_of(cpu), &rig->local);
		craft_domain(&rig->sd, cpumask_of(cpu), &rig->local);
		rig->sd.flags |= r.flags;
		rig->sd.span_weight = r.span_weight;
		rig->sd.smt_gain = r.smt_gain;
		const unsigned long before = jiffies;
		unsigned long cpu_capacity;
		{
			// As balancing does it: from this processor, its domains held.
			BottomHalvesOff bh;
			update_group_capacity(&rig->sd, static_cast<int>(cpu));
			cpu_capacity = READ_ONCE(cpu_rq(cpu)->cpu_capacity);
		}
		KT_EXPECT_EQ(rig->local_cap.capacity_orig, r.capacity_orig);
		KT_EXPECT(rig->local_cap.capacity >= 1);
		KT_EXPECT(rig->local_cap.capacity <= r.capacity_orig);
		KT_EXPECT_EQ(cpu_capacity, rig->local_cap.capacity);
		// The next refresh is due one balance interval on.
		KT_EXPECT(time_after(rig->local_cap.next_update, before));
	}
	kfree(rig);
}

// What one processor learns of a group's capacity, or of affinity
// trouble below it, is seen by every processor whose domains hold the
// same group at the same level: they share one record.
KTEST(sched_balance, processors_share_the_capacity_record_of_a_group)
{
	unsigned int compared = 0;
	unsigned int shared = 0;
	{
		PreemptDisableGuard domains_held;
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			struct sched_domain *sd;
			for_each_domain(cpu, sd) {
				const struct sched_group *sg = sd->groups;
				do {
					// The group's first processor holds it first
					// in its own domain of the same level.
					struct sched_domain *other;
					for_each_domain(group_balance_cpu(sg), other) {
						if (other->level != sd->level)
							continue;
						if (cpumask_equal(&other->groups->cpumask, &sg->cpumask)) {
							compared++;
							if (other->groups->sgc == sg->sgc)
								shared++;
						}
					}
					sg = sg->next;
				} while (sg != sd->groups);
			}
		}
	}
	if (!compared)
		KT_SKIP("no scheduling domains: one processor");
	KT_EXPECT_EQ(shared, compared);
}

// A serialised level is balanced by one processor at a time: one that
// finds another at it skips it, keeps its due time, and balances it on
// its next pass; the levels that are not serialised go on meanwhile.
KTEST(sched_balance, a_serialized_domain_is_skipped_while_another_balances_one)
{
	struct cpumask saved;
	struct balance_rig *rig = make_rig(&saved);
	if (!rig)
		KT_SKIP("needs three online processors");
	struct rq *rq = cpu_rq(rig->dst);
	rig->parent.flags = 0;
	rig->sd.flags = SD_LOAD_BALANCE | SD_SERIALIZE;
	const unsigned long due = jiffies - 1000;
	for (struct sched_domain *sd = &rig->child; sd; sd = sd->parent) {
		sd->last_balance = due;
		// No decay here: the live run queue's cost is not the test's.
		sd->next_decay_max_lb_cost = jiffies + 100 * HZ;
	}
	unsigned long next_balance;
	{
		RawSpinLockGuard held_elsewhere(balancing);
		BottomHalvesOff bh;
		PreemptDisableGuard domains;
		rebalance_domain_chain(rq, &rig->child, CPU_IDLE);
		next_balance = READ_ONCE(rq->next_balance);
	}
	KT_EXPECT(rig->child.last_balance != due);
	KT_EXPECT_EQ(rig->sd.last_balance, due);
	// Due again at once.
	KT_EXPECT(time_before_eq(next_balance, jiffies));

	const unsigned long before = jiffies;
	{
		BottomHalvesOff bh;
		PreemptDisableGuard domains;
		rebalance_domain_chain(rq, &rig->child, CPU_IDLE);
	}
	KT_EXPECT(time_after_eq(rig->sd.last_balance, before));
	// The lock is let go of again (no level of the machine's own is
	// serialised: nobody else takes it).
	{
		RawSpinLockGuard taken(balancing, try_to_lock);
		KT_EXPECT(taken.owns_lock());
	}
	set_cpus_allowed_ptr(current, &saved);
	kfree(rig);
}
