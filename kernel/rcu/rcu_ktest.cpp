// The tree RCU at work: readers hold back the callbacks queued during
// them, callbacks run in order and only after a grace period that began
// after they were queued (also when two processors queue while grace
// periods run), barriers and waits of both flavours return, the
// expedited path counts its tickets, the idle-tracking counters stay
// balanced through interrupts and NMIs, the wake-up an idle processor
// asks for its waiting callbacks is not put off by asking again, and each
// flavour has its thread, its bit, its forcing bounds and a node tree that
// covers every processor.
#include <varno/bottom_half.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/hardirq.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_wait.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>

#include <asm/processor.h>

#include "tree.h"

extern "C" {
extern struct rcu_state rcu_sched_state;
extern struct rcu_state rcu_bh_state;
DECLARE_PER_CPU(struct rcu_data, rcu_sched_data);
DECLARE_PER_CPU(struct rcu_dynticks, rcu_dynticks);
DECLARE_PER_CPU(int, rcu_sched_qs_mask);
}

namespace {

struct tracked {
	struct callback_head head;
	int id;
	unsigned long gpnum_at_queue; // the root node's gpnum just after queueing
	struct rcu_state *rsp;
};

constexpr int kTracked = 24;
struct tracked records[kTracked];
int order[kTracked];
int nr_ran;
int nr_early; // ran before a full grace period followed their queueing

// A grace period begins for the processors when the root node takes its
// number, and has ended once the root node shows it completed. The
// flavour's own gpnum moves before the root's and its completed after
// every node's, so a callback may rightly run while they still show the
// grace period it waited for as unstarted or unfinished.
bool root_saw_a_whole_grace_period_since(struct rcu_state *rsp, unsigned long root_gpnum)
{
	return ULONG_CMP_GE(READ_ONCE(rcu_get_root(rsp)->completed), root_gpnum + 1);
}

void note_run(struct callback_head *head)
{
	struct tracked *t = container_of(head, struct tracked, head);
	if (nr_ran < kTracked)
		order[nr_ran] = t->id;
	nr_ran++;
	if (!root_saw_a_whole_grace_period_since(t->rsp, t->gpnum_at_queue))
		nr_early++;
}

void reset_tracking()
{
	nr_ran = 0;
	nr_early = 0;
}

// A read-side section of the flavour: the callbacks queued inside it
// cannot run before it ends.
class FlavourReader {
public:
	[[nodiscard]] explicit FlavourReader(struct rcu_state *rsp) : bh_(rsp == &rcu_bh_state)
	{
		if (bh_)
			rcu_read_lock_bh();
		else
			rcu_read_lock();
	}
	~FlavourReader()
	{
		if (bh_)
			rcu_read_unlock_bh();
		else
			rcu_read_unlock();
	}
	FlavourReader(const FlavourReader &) = delete;
	FlavourReader &operator=(const FlavourReader &) = delete;

private:
	bool bh_;
};

// The root's gpnum read after the callback is on the list: every grace
// period numbered above it began after the queueing. The read is made
// inside a reader so that the callback cannot run before it is stored.
void queue_tracked(struct tracked *t, int id, struct rcu_state *rsp)
{
	t->id = id;
	t->rsp = rsp;
	FlavourReader reader(rsp);
	rsp->call(&t->head, note_run);
	smp_mb();
	t->gpnum_at_queue = READ_ONCE(rcu_get_root(rsp)->gpnum);
}

// Busy-waits for n ticks with interrupts on, so that ticks and the RCU
// softirq run meanwhile.
void spin_ticks(unsigned long n)
{
	unsigned long start = jiffies;
	while (time_before(jiffies, start + n))
		cpu_relax();
}

} // namespace

// Ticks and softirqs run during the reader, but none is a quiescent state
// of this processor: the callback must wait for the reader to end.
KTEST(rcu, callback_waits_for_a_reader_that_started_before_it)
{
	reset_tracking();
	rcu_read_lock();
	queue_tracked(&records[0], 0, &rcu_sched_state);
	spin_ticks(12);
	int ran_inside = nr_ran;
	rcu_read_unlock();
	KT_EXPECT_EQ(ran_inside, 0);
	rcu_barrier();
	KT_EXPECT_EQ(nr_ran, 1);
	KT_EXPECT_EQ(nr_early, 0);
}

// The same for the bh flavour with bottom halves disabled.
KTEST(rcu, bh_callback_waits_for_a_bh_reader)
{
	reset_tracking();
	rcu_read_lock_bh();
	queue_tracked(&records[0], 0, &rcu_bh_state);
	spin_ticks(8);
	int ran_inside = nr_ran;
	rcu_read_unlock_bh();
	KT_EXPECT_EQ(ran_inside, 0);
	rcu_barrier_bh();
	KT_EXPECT_EQ(nr_ran, 1);
	KT_EXPECT_EQ(nr_early, 0);
}

// Callbacks queued from every kind of caller, some with interrupts off and
// some while a grace period is under way, run in queue order, each only
// after a grace period that began after it was queued.
KTEST(rcu, callbacks_run_in_order_after_their_grace_period)
{
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	reset_tracking();
	for (int i = 0; i < kTracked; i++) {
		if (i % 3 == 1) {
			IrqSaveGuard irqs_off;
			queue_tracked(&records[i], i, &rcu_sched_state);
		} else {
			queue_tracked(&records[i], i, &rcu_sched_state);
		}
		if (i % 5 == 0)
			spin_ticks(1);
	}
	rcu_barrier();
	KT_ASSERT_EQ(nr_ran, kTracked);
	KT_EXPECT_EQ(nr_early, 0);
	for (int i = 0; i < kTracked; i++)
		KT_EXPECT_EQ(order[i], i);
}

namespace {

// The number the segment holding the last queued callback waits for; 0
// while it has none yet. Interrupts off.
unsigned long number_of_the_last_callback(const struct rcu_data *rdp)
{
	for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
		if (rdp->nxttail[i] == rdp->nxttail[RCU_NEXT_TAIL])
			return rdp->nxtcompleted[i];
	return 0;
}

} // namespace

// The grace-period thread takes the flavour's next number first and gives
// it to the nodes afterwards, under the hotplug mutex (held here to keep
// it between the two). No processor can report a quiescent state for that
// grace period before its node shows it, so it begins after a callback
// queued meanwhile: the callback is numbered for it, although the
// flavour's gpnum already showed it started when the callback was queued.
KTEST(rcu, callback_queued_before_the_nodes_take_the_new_number_waits_for_that_grace_period)
{
	struct rcu_state *rsp = &rcu_sched_state;
	struct rcu_node *root = rcu_get_root(rsp);
	reset_tracking();
	unsigned long flavour_gpnum;
	unsigned long assigned;
	{
		MutexGuard nodes_wait(rsp->onoff_mutex);
		// This callback asks for the grace period.
		queue_tracked(&records[0], 0, rsp);
		while (READ_ONCE(rsp->gpnum) == READ_ONCE(root->gpnum))
			yield();
		flavour_gpnum = READ_ONCE(rsp->gpnum);
		IrqSaveGuard irqs_off;
		queue_tracked(&records[1], 1, rsp);
		// Number it now, as the way into idle does; the thread is busy
		// with this grace period already and needs no wake-up.
		struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
		RawSpinLockGuard leaf(rdp->mynode->lock);
		(void)rcu_accelerate_cbs(rsp, rdp->mynode, rdp);
		assigned = number_of_the_last_callback(rdp);
	}
	// A leaf below the root may number it one later on its own, without
	// asking the root again.
	if (rcu_num_nodes == 1)
		KT_EXPECT_EQ(assigned, flavour_gpnum);
	else
		KT_EXPECT(assigned == flavour_gpnum || assigned == flavour_gpnum + 1);
	rcu_barrier();
	KT_EXPECT_EQ(nr_ran, 2);
	KT_EXPECT_EQ(nr_early, 0);
	KT_EXPECT(ULONG_CMP_GE(READ_ONCE(root->completed), flavour_gpnum));
}

namespace {

// Two processors queue sched callbacks from inside their own readers while
// grace periods run. Each reader's sequence count is odd while it is
// inside: a callback must not run while a reader that was inside when it
// was queued is still there, and must not run before the root completed a
// grace period numbered above the root's gpnum read just after queueing.
constexpr int kStressCpus = 2;
constexpr int kStressPerCpu = 768;
// Records queued between two waits for a grace period to end.
constexpr int kStressBurst = 12;

struct stress_record {
	struct callback_head head;
	unsigned long root_gpnum;                  // read just after queueing
	unsigned long state_gpnum;                 // the flavour's, read before
	unsigned long readers_seen[kStressCpus];   // sequence counts when queued
};

struct stress_thread {
	struct rcu_state *rsp;
	int index;
	struct completion queued_all;
};

struct stress_record stress_records[kStressCpus][kStressPerCpu];
unsigned long reader_seq[kStressCpus];
long stress_ran;
long stress_reader_still_inside;
long stress_number_early;
// What a check against the flavour's own numbers would have called early:
// queued after the flavour took a number the root had not yet, or run
// before the flavour's completed caught up with the root's.
long stress_state_ahead_at_queue;
long stress_state_behind_at_run;

void stress_run(struct callback_head *head)
{
	struct stress_record *r = container_of(head, struct stress_record, head);
	for (int i = 0; i < kStressCpus; i++)
		if ((r->readers_seen[i] & 1) && __atomic_load_n(&reader_seq[i], __ATOMIC_SEQ_CST) == r->readers_seen[i])
			__atomic_fetch_add(&stress_reader_still_inside, 1, __ATOMIC_RELAXED);
	if (!root_saw_a_whole_grace_period_since(&rcu_sched_state, r->root_gpnum))
		__atomic_fetch_add(&stress_number_early, 1, __ATOMIC_RELAXED);
	if (!ULONG_CMP_GE(READ_ONCE(rcu_sched_state.completed), r->state_gpnum + 1)) {
		if (ULONG_CMP_LT(r->root_gpnum, r->state_gpnum))
			__atomic_fetch_add(&stress_state_ahead_at_queue, 1, __ATOMIC_RELAXED);
		else
			__atomic_fetch_add(&stress_state_behind_at_run, 1, __ATOMIC_RELAXED);
	}
	__atomic_fetch_add(&stress_ran, 1, __ATOMIC_RELEASE);
}

// Queues one record from inside a reader that stays a while after it.
void queue_from_a_reader(struct stress_thread *st, struct stress_record *r, int k)
{
	struct rcu_state *rsp = st->rsp;
	rcu_read_lock();
	__atomic_fetch_add(&reader_seq[st->index], 1, __ATOMIC_SEQ_CST);
	r->state_gpnum = READ_ONCE(rsp->gpnum);
	for (int i = 0; i < kStressCpus; i++)
		r->readers_seen[i] = __atomic_load_n(&reader_seq[i], __ATOMIC_SEQ_CST);
	if (k % 3 == 1) {
		IrqSaveGuard irqs_off;
		rsp->call(&r->head, stress_run);
	} else {
		rsp->call(&r->head, stress_run);
	}
	smp_mb();
	r->root_gpnum = READ_ONCE(rcu_get_root(rsp)->gpnum);
	for (int spin = 0; spin < (k % 7) * 64; spin++)
		cpu_relax();
	__atomic_fetch_add(&reader_seq[st->index], 1, __ATOMIC_SEQ_CST);
	rcu_read_unlock();
}

int queue_records_while_grace_periods_run(void *arg)
{
	auto *st = static_cast<struct stress_thread *>(arg);
	struct rcu_node *root = rcu_get_root(st->rsp);
	for (int k = 0; k < kStressPerCpu; k++) {
		queue_from_a_reader(st, &stress_records[st->index][k], k);
		if (k % kStressBurst != kStressBurst - 1)
			continue;
		// Let a grace period end before the next burst, so that the
		// records straddle many of them.
		unsigned long completed = READ_ONCE(root->completed);
		while (READ_ONCE(root->completed) == completed)
			yield();
	}
	complete(&st->queued_all);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST(rcu, callbacks_queued_on_two_processors_wait_for_readers_and_their_grace_period)
{
	if (num_online_cpus() < kStressCpus)
		KT_SKIP("needs a second online processor");
	unsigned int cpus[kStressCpus];
	int found = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (found < kStressCpus)
			cpus[found++] = cpu;
	}
	KT_ASSERT_EQ(found, kStressCpus);

	stress_ran = 0;
	stress_reader_still_inside = 0;
	stress_number_early = 0;
	stress_state_ahead_at_queue = 0;
	stress_state_behind_at_run = 0;
	struct stress_thread threads[kStressCpus];
	struct task_struct *tasks[kStressCpus];
	int created = 0;
	for (int i = 0; i < kStressCpus; i++) {
		threads[i].rsp = &rcu_sched_state;
		threads[i].index = i;
		init_completion(&threads[i].queued_all);
		tasks[i] = kthread_create(queue_records_while_grace_periods_run, &threads[i], "ktest-rcu%d", i);
		if (IS_ERR(tasks[i]))
			break;
		get_task_struct(tasks[i]);
		kthread_bind(tasks[i], cpus[i]);
		created++;
	}
	if (created < kStressCpus) {
		// Never woken: stopped before they run.
		for (int i = 0; i < created; i++) {
			kthread_stop(tasks[i]);
			put_task_struct(tasks[i]);
		}
		KT_ASSERT_EQ(created, kStressCpus);
	}
	for (auto *t : tasks)
		wake_up_process(t);
	for (auto &st : threads)
		wait_for_completion(&st.queued_all);
	for (auto *t : tasks) {
		kthread_stop(t);
		put_task_struct(t);
	}
	rcu_barrier();

	pr_info("rcu stress: %ld callbacks; by the flavour's numbers %ld queued after their grace period began, "
		"%ld ran before it ended\n",
		__atomic_load_n(&stress_ran, __ATOMIC_ACQUIRE),
		__atomic_load_n(&stress_state_ahead_at_queue, __ATOMIC_RELAXED),
		__atomic_load_n(&stress_state_behind_at_run, __ATOMIC_RELAXED));
	KT_EXPECT_EQ(__atomic_load_n(&stress_ran, __ATOMIC_ACQUIRE), static_cast<long>(kStressCpus * kStressPerCpu));
	KT_EXPECT_EQ(__atomic_load_n(&stress_reader_still_inside, __ATOMIC_RELAXED), 0L);
	KT_EXPECT_EQ(__atomic_load_n(&stress_number_early, __ATOMIC_RELAXED), 0L);
}

// A barrier with nothing queued anywhere returns; one after callbacks
// returns only once they ran.
KTEST(rcu, barrier_waits_for_queued_callbacks)
{
	rcu_barrier();
	rcu_barrier_bh();
	reset_tracking();
	queue_tracked(&records[0], 0, &rcu_sched_state);
	queue_tracked(&records[1], 1, &rcu_bh_state);
	queue_tracked(&records[2], 2, &rcu_sched_state);
	rcu_barrier_sched();
	rcu_barrier_bh();
	KT_EXPECT_EQ(nr_ran, 3);
	KT_EXPECT_EQ(nr_early, 0);
}

namespace {

// What a barrier-calling thread reports. Kept in static storage: a thread
// stuck in the barrier must never write into the frame of a test that has
// already given up on it.
struct barrier_caller {
	int done;
};

int call_barrier_bh(void *arg)
{
	auto *c = static_cast<struct barrier_caller *>(arg);
	rcu_barrier_bh();
	__atomic_store_n(&c->done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

bool has_mutex_waiter(struct mutex *m)
{
	return READ_ONCE(m->wait_list.next) != &m->wait_list;
}

// One barrier-calling thread, stopped and put when its holder goes, on
// every exit of the test. Stopping waits for the thread, so it is done
// only once the thread has come back from the barrier: a thread still
// stuck there after the bounded wait is left running with its reference
// (it writes only to static state), which fails the test instead of
// hanging the boot.
class BarrierCallerThread {
public:
	explicit BarrierCallerThread(struct barrier_caller *c) : caller_(c) {}
	~BarrierCallerThread() { stop(); }
	BarrierCallerThread(const BarrierCallerThread &) = delete;
	BarrierCallerThread &operator=(const BarrierCallerThread &) = delete;

	bool start(unsigned int cpu)
	{
		struct task_struct *t = ktest_start_bound_thread(call_barrier_bh, caller_, "rcu_barrier_call", cpu);
		if (IS_ERR(t))
			return false;
		task_ = t;
		return true;
	}
	// Whether the thread came back from the barrier within the bound.
	bool returned() const
	{
		return ktest_wait_bounded([this] { return __atomic_load_n(&caller_->done, __ATOMIC_ACQUIRE) != 0; });
	}
	void stop()
	{
		if (!task_)
			return;
		if (!returned()) {
			printk(KERN_ERR "rcu ktest: barrier caller %d stuck, left running\n", task_->pid);
			task_ = nullptr;
			return;
		}
		kthread_stop(task_);
		put_task_struct(task_);
		task_ = nullptr;
	}

private:
	struct barrier_caller *caller_;
	struct task_struct *task_ = nullptr;
};

} // namespace

// A barrier caller skips its own work only when a whole barrier began and
// ended after it read the count: two steps from an even count, three from
// an odd one (a barrier was queuing and may have missed its callbacks).
// The test holds the mutex while the caller waits on it, then moves the
// count as the barriers in between would have.
KTEST(rcu, barrier_skips_only_after_a_whole_later_barrier)
{
	struct rcu_state *rsp = &rcu_bh_state;
	struct {
		unsigned long read_at;   // the count the caller reads, from an even base
		unsigned long released_at;
		unsigned long ends_at;   // released_at when it skipped, +2 when it did its own
	} cases[] = {
		{0, 0, 2}, // nothing in between: its own barrier
		{0, 2, 2}, // one whole barrier after an even count covers it
		{1, 2, 4}, // the queuing barrier ended: it may have missed callbacks
		{1, 4, 4}, // a whole barrier after that one covers it
	};
	static struct barrier_caller caller;
	for (auto &c : cases) {
		__atomic_store_n(&caller.done, 0, __ATOMIC_RELEASE);
		unsigned long base;
		// Declared before the mutex guard: the mutex is given back before
		// the thread is waited for, on every exit.
		BarrierCallerThread thread(&caller);
		{
			MutexGuard held(rsp->barrier_mutex);
			base = (READ_ONCE(rsp->n_barrier_done) + 1) & ~0x1UL;
			WRITE_ONCE(rsp->n_barrier_done, base + c.read_at);
			KT_ASSERT(thread.start(static_cast<unsigned int>(raw_smp_processor_id())));
			// On the mutex's wait list, it has read the count.
			KT_ASSERT(ktest_wait_bounded([&] { return has_mutex_waiter(&rsp->barrier_mutex); }));
			WRITE_ONCE(rsp->n_barrier_done, base + c.released_at);
		}
		KT_ASSERT(thread.returned());
		thread.stop();
		KT_EXPECT_EQ(READ_ONCE(rsp->n_barrier_done), base + c.ends_at);
	}
}

// A request in rcu_sched_qs_mask for the grace period in progress is
// served by a momentary idle period that the next scan credits (dynticks
// moves on by 2); one for a grace period that has since ended is cleared
// without effect. A case is taken again when a grace period ended or the
// grace-period thread renewed its request during the call.
KTEST(rcu, context_switch_serves_a_current_request_and_drops_a_stale_one)
{
	struct rcu_state *rsp = &rcu_sched_state;
	struct {
		bool stale;
		int dynticks_step;
	} cases[] = {{false, 2}, {true, 0}};
	for (auto &c : cases) {
		bool checked = false;
		for (int attempt = 0; attempt < 1000 && !checked; attempt++) {
			IrqSaveGuard irqs_off;
			struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
			struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
			unsigned long completed = READ_ONCE(rdp->mynode->completed);
			unsigned long asked = c.stale ? completed - 1 : completed;
			WRITE_ONCE(rdp->cond_resched_completed, asked);
			int before = atomic_read(&rdtp->dynticks);
			this_cpu_write(rcu_sched_qs_mask, static_cast<int>(rsp->flavor_mask));
			rcu_note_context_switch(smp_processor_id());
			int after = atomic_read(&rdtp->dynticks);
			int mask = this_cpu_read(rcu_sched_qs_mask);
			if (READ_ONCE(rdp->mynode->completed) != completed || mask != 0 ||
			    READ_ONCE(rdp->cond_resched_completed) != asked)
				continue;
			KT_EXPECT_EQ(after - before, c.dynticks_step);
			checked = true;
		}
		KT_EXPECT(checked);
	}
}

// A wait through the grace-period machinery ends at least one grace period
// of its flavour.
KTEST(rcu, wait_for_a_grace_period_of_each_flavour)
{
	struct {
		struct rcu_state *rsp;
		call_rcu_func_t call;
	} flavours[] = {{&rcu_sched_state, call_rcu_sched}, {&rcu_bh_state, call_rcu_bh}};
	for (auto &f : flavours) {
		// The root's numbers: the flavour's completed is stored only after
		// every node's, so it may still lag when the wait returns.
		struct rcu_node *root = rcu_get_root(f.rsp);
		unsigned long gp = READ_ONCE(root->gpnum);
		wait_rcu_gp(f.call);
		KT_EXPECT(root_saw_a_whole_grace_period_since(f.rsp, gp));
		KT_EXPECT(READ_ONCE(root->gpnum) == READ_ONCE(root->completed) || READ_ONCE(root->gpnum) != gp);
	}
}

// On the only online processor the caller of a wait is itself quiescent:
// nothing is queued and no grace period is needed.
KTEST(rcu, synchronize_on_one_processor_queues_nothing)
{
	if (num_online_cpus() != 1) {
		KT_SKIP("more than one processor online");
	}
	int cpu = raw_smp_processor_id();
	long n_before = READ_ONCE(per_cpu(rcu_sched_data, cpu).n_cbs_invoked);
	long q_before = READ_ONCE(per_cpu(rcu_sched_data, cpu).qlen);
	synchronize_sched();
	synchronize_rcu();
	synchronize_rcu_bh();
	KT_EXPECT_EQ(READ_ONCE(per_cpu(rcu_sched_data, cpu).qlen), q_before);
	KT_EXPECT_EQ(static_cast<long>(READ_ONCE(per_cpu(rcu_sched_data, cpu).n_cbs_invoked)), n_before);
}

// The expedited wait takes a ticket and publishes it as done.
KTEST(rcu, expedited_wait_returns_and_publishes_its_ticket)
{
	struct rcu_state *rsp = &rcu_sched_state;
	long start = atomic_long_read(&rsp->expedited_start);
	long exits = atomic_long_read(&rsp->expedited_done_exit);
	long normal = atomic_long_read(&rsp->expedited_normal);
	synchronize_sched_expedited();
	synchronize_rcu_expedited();
	KT_EXPECT_EQ(atomic_long_read(&rsp->expedited_start), start + 2);
	// Each call either stopped the processors and published its ticket, or
	// fell back to a normal grace period.
	long stopped = atomic_long_read(&rsp->expedited_done_exit) - exits;
	long fell_back = atomic_long_read(&rsp->expedited_normal) - normal;
	KT_EXPECT_EQ(stopped + fell_back, 2);
	if (stopped == 2)
		KT_EXPECT(ULONG_CMP_GE(static_cast<unsigned long>(atomic_long_read(&rsp->expedited_done)),
				       static_cast<unsigned long>(start + 2)));
}

// A cookie taken before a full grace period no longer needs a wait.
KTEST(rcu, cookie_older_than_a_full_grace_period_needs_no_wait)
{
	unsigned long cookie = get_state_synchronize_rcu();
	KT_EXPECT_EQ(cookie, READ_ONCE(rcu_sched_state.gpnum));
	wait_rcu_gp(call_rcu_sched);
	wait_rcu_gp(call_rcu_sched);
	// The second wait can return while the flavour's completed, written
	// after every node's, still lags; the third one's grace period cannot
	// start before it caught up.
	wait_rcu_gp(call_rcu_sched);
	KT_EXPECT(!ULONG_CMP_GE(cookie, READ_ONCE(rcu_sched_state.completed)));
	cond_synchronize_rcu(cookie);
}

struct freed_object {
	long payload[2];
	struct callback_head rcu;
};

// The free-after-grace-period form frees the whole object and counts as
// lazy while it waits.
KTEST(rcu, kfree_rcu_frees_the_object_and_counts_lazy)
{
	int cpu = raw_smp_processor_id();
	struct rcu_data *rdp = &per_cpu(rcu_sched_data, cpu);
	auto *obj = static_cast<freed_object *>(kmalloc(sizeof(freed_object), GFP_KERNEL));
	KT_ASSERT(obj != nullptr);
	unsigned long invoked = READ_ONCE(rdp->n_cbs_invoked);
	long lazy;
	{
		IrqSaveGuard irqs_off;
		kfree_rcu(obj, rcu);
		lazy = rdp->qlen_lazy;
	}
	KT_EXPECT(lazy >= 1);
	KT_EXPECT(rcu_cpu_has_callbacks(cpu, nullptr));
	rcu_barrier();
	KT_EXPECT(READ_ONCE(rdp->n_cbs_invoked) >= invoked + 1);
}

// A read-side section is a section without preemption.
KTEST(rcu, reader_holds_off_preemption)
{
	int before = preempt_count_nesting();
	rcu_read_lock();
	rcu_read_lock();
	KT_EXPECT_EQ(preempt_count_nesting(), before + 2);
	rcu_read_unlock();
	rcu_read_unlock();
	KT_EXPECT_EQ(preempt_count_nesting(), before);
}

// Outside idle, interrupts only nest the count; an NMI on a busy processor
// touches neither NMI counter.
KTEST(rcu, interrupts_and_nmis_keep_a_busy_processor_watched)
{
	IrqSaveGuard irqs_off;
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	int dynticks = atomic_read(&rdtp->dynticks);
	long long nesting = rdtp->dynticks_nesting;
	KT_EXPECT(rcu_is_watching());
	KT_EXPECT_EQ(nesting, DYNTICK_TASK_EXIT_IDLE);

	rcu_irq_enter();
	KT_EXPECT_EQ(rdtp->dynticks_nesting, nesting + 1);
	rcu_irq_enter();
	KT_EXPECT_EQ(rdtp->dynticks_nesting, nesting + 2);
	rcu_irq_exit();
	rcu_irq_exit();
	KT_EXPECT_EQ(rdtp->dynticks_nesting, nesting);

	rcu_nmi_enter();
	KT_EXPECT_EQ(rdtp->dynticks_nmi_nesting, 0);
	rcu_nmi_exit();
	KT_EXPECT_EQ(rdtp->dynticks_nmi_nesting, 0);
	KT_EXPECT_EQ(atomic_read(&rdtp->dynticks), dynticks);
}

// Out-of-range stall timeouts are clamped and read back clamped.
KTEST(rcu, stall_timeout_is_clamped)
{
	int saved = rcu_cpu_stall_timeout;
	struct {
		int set;
		int jiffies;
		int reads_back;
	} cases[] = {{0, 3 * HZ, 3}, {1, 3 * HZ, 3}, {21, 21 * HZ, 21}, {1000, 300 * HZ, 300}};
	for (auto &c : cases) {
		rcu_cpu_stall_timeout = c.set;
		KT_EXPECT_EQ(rcu_jiffies_till_stall_check(), c.jiffies);
		KT_EXPECT_EQ(rcu_cpu_stall_timeout, c.reads_back);
	}
	rcu_cpu_stall_timeout = saved;
}

// A forcing request while one is pending is only counted.
KTEST(rcu, forcing_request_while_one_is_pending_is_counted)
{
	struct rcu_state *rsp = &rcu_bh_state;
	struct rcu_node *root = rcu_get_root(rsp);
	unsigned long lh;
	{
		RawSpinLockIrqGuard guard(root->lock);
		WRITE_ONCE(rsp->gp_flags, static_cast<short>(rsp->gp_flags | RCU_GP_FLAG_FQS));
		lh = rsp->n_force_qs_lh;
	}
	rcu_bh_force_quiescent_state();
	KT_EXPECT_EQ(READ_ONCE(rsp->n_force_qs_lh), lh + 1);
	{
		RawSpinLockIrqGuard guard(root->lock);
		WRITE_ONCE(rsp->gp_flags, static_cast<short>(rsp->gp_flags & ~RCU_GP_FLAG_FQS));
	}
}

// Spins with bottom halves and preemption off through a grace period that
// waits for this processor: the tick reports the stall (boot with a short
// rcupdate.rcu_cpu_stall_timeout).
KTEST_MANUAL(rcu, stall_warning_names_the_spinning_processor)
{
	struct rcu_state *rsp = &rcu_sched_state;
	struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
	reset_tracking();
	queue_tracked(&records[0], 0, rsp);

	// Let the grace-period thread start a grace period, and stop this
	// processor's report before it is made.
	bool armed = false;
	unsigned long deadline = jiffies + 10 * HZ;
	while (time_before(jiffies, deadline)) {
		local_bh_disable();
		if (rcu_gp_in_progress(rsp) && (READ_ONCE(rdp->mynode->qsmask) & rdp->grpmask)) {
			armed = true;
			break;
		}
		local_bh_enable();
		yield();
	}
	KT_ASSERT(armed);
	unsigned long started = READ_ONCE(rsp->gp_start);
	preempt_disable();
	spin_ticks(static_cast<unsigned long>(rcu_jiffies_till_stall_check()) + HZ);
	preempt_enable();
	local_bh_enable();
	// The warning moved the next one three timeouts on.
	KT_EXPECT(ULONG_CMP_GE(READ_ONCE(rsp->jiffies_stall), started + 2 * rcu_jiffies_till_stall_check()));
	rcu_barrier();
	KT_EXPECT_EQ(nr_ran, 1);
}

extern "C" int rcu_oom_notify(struct notifier_block *, unsigned long, void *);

// Under memory pressure a processor holding only lazy callbacks gets a
// non-lazy one, so that it stops sleeping for the long lazy interval.
KTEST(rcu, memory_pressure_queues_a_non_lazy_callback_behind_lazy_ones)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	auto *obj = static_cast<freed_object *>(kmalloc(sizeof(freed_object), GFP_KERNEL));
	KT_ASSERT(obj != nullptr);
	unsigned long nonlazy;
	{
		IrqSaveGuard irqs_off;
		kfree_rcu(obj, rcu);
		nonlazy = rdtp->nonlazy_posted;
	}
	unsigned long freed = 0;
	KT_EXPECT_EQ(rcu_oom_notify(nullptr, 0, &freed), NOTIFY_OK);
	KT_EXPECT(READ_ONCE(rdtp->nonlazy_posted) >= nonlazy + 1);
	rcu_barrier();
	// The round is over once its callbacks ran: a second one starts at once.
	KT_EXPECT_EQ(rcu_oom_notify(nullptr, 0, &freed), NOTIFY_OK);
	rcu_barrier();
}

// A wait inside a read-side section is a caller's bug: it is reported as
// sleeping in atomic context, and it neither hangs nor unbalances the
// reader.
KTEST(rcu, synchronize_inside_a_reader_is_reported_and_returns)
{
	int before = preempt_count_nesting();
	rcu_read_lock();
	synchronize_rcu();
	KT_EXPECT_EQ(preempt_count_nesting(), before + 1);
	rcu_read_unlock();
	KT_EXPECT_EQ(preempt_count_nesting(), before);
}

// An idle processor with callbacks waiting asks for a wake-up by which the
// tick pushes their grace period on, and asks again after every interrupt
// it takes in idle. Asking again must not put the wake-up off: while
// interrupts other than the tick keep coming (a one-millisecond timer, say)
// a wake-up counted from each asking is never reached, so the grace period
// is never started and a synchronize_sched waiting on that processor's
// callback hangs. Here the asking is repeated once a jiffy until the first
// wake-up is due; each answer must fall on or before it.
KTEST(rcu, idle_wake_up_for_waiting_callbacks_is_not_put_off_by_asking_again)
{
	KtestStayOnProcessor pinned;
	KT_ASSERT(pinned.pinned());
	const int cpu = static_cast<int>(pinned.cpu());
	// On a busy host jiffies may pass the wake-up in one step, or the
	// callback may become ready first, leaving no jiffy to ask again in:
	// then the attempt proves nothing and another is made.
	int asked = 0;
	for (int attempt = 0; attempt < 50 && asked == 0; attempt++) {
		reset_tracking();
		unsigned long due;
		bool ready_already;
		{
			IrqSaveGuard irqs_off;
			queue_tracked(&records[0], 0, &rcu_sched_state);
			unsigned long delta;
			// Callbacks others queued here may be ready already: the tick
			// then stays on for them, and the attempt proves nothing.
			ready_already = rcu_needs_cpu(cpu, &delta) != 0;
			// Read after the call: at or after the jiffy it counted from.
			due = jiffies + delta;
			if (!ready_already)
				KT_EXPECT(delta >= 1);
		}
		while (!ready_already && ULONG_CMP_LT(jiffies, due)) {
			const unsigned long j = jiffies;
			while (jiffies == j)
				cpu_relax();
			IrqSaveGuard irqs_off;
			// Read before the call: at or before the jiffy it counts from.
			const unsigned long before = jiffies;
			unsigned long delta;
			if (rcu_needs_cpu(cpu, &delta))
				break; // callbacks ready: the tick stays on for them
			// Once due, a new wake-up is rightly chosen.
			if (!ULONG_CMP_LT(jiffies, due))
				break;
			KT_EXPECT(ULONG_CMP_GE(due, before + delta));
			asked++;
		}
		rcu_barrier_sched();
		KT_EXPECT_EQ(nr_ran, 1);
		KT_EXPECT_EQ(nr_early, 0);
	}
	// A host too busy to leave a jiffy between two steps in fifty
	// attempts gave the rule no chance to be asked: that proves nothing
	// either way.
	if (asked == 0)
		KT_SKIP("no attempt had a jiffy left to ask again in");
}

// The grace-period thread holds its forcing intervals to 250 jiffies at
// most, and the later one to at least 1; the parameters read back what it
// uses.
KTEST(rcu, forcing_intervals_are_clamped_and_read_back_clamped)
{
	const unsigned long first = READ_ONCE(jiffies_till_first_fqs);
	const unsigned long next = READ_ONCE(jiffies_till_next_fqs);

	// Each grace period starts after the write, and its thread reads the
	// first interval as it starts.
	WRITE_ONCE(jiffies_till_first_fqs, 1000UL);
	wait_rcu_gp(call_rcu_sched);
	KT_EXPECT_EQ(READ_ONCE(jiffies_till_first_fqs), 250UL);

	// With no wait before the first pass the thread goes on to the later
	// interval unless the grace period already ended: a few tries.
	WRITE_ONCE(jiffies_till_first_fqs, 0UL);
	WRITE_ONCE(jiffies_till_next_fqs, 0UL);
	for (int tries = 0; tries < 50 && READ_ONCE(jiffies_till_next_fqs) == 0; tries++)
		wait_rcu_gp(call_rcu_sched);
	KT_EXPECT_EQ(READ_ONCE(jiffies_till_next_fqs), 1UL);
	KT_EXPECT_EQ(READ_ONCE(jiffies_till_first_fqs), 0UL);

	WRITE_ONCE(jiffies_till_first_fqs, first);
	WRITE_ONCE(jiffies_till_next_fqs, next);
}

extern "C" {
extern struct list_head rcu_struct_flavors;
}

// Each flavour has its thread, named after it, and its bit; loops over the
// flavours visit rcu_sched first. The queries report the numbers of the
// flavour asked for, and zeros for an unknown one.
KTEST(rcu, flavours_have_their_threads_bits_and_numbers)
{
	struct {
		struct rcu_state *rsp;
		const char *name;
		char abbr;
		u8 mask;
		int types[2];
	} flavours[] = {{&rcu_sched_state, "rcu_sched", 's', 2, {RCU_FLAVOR, RCU_SCHED_FLAVOR}},
			{&rcu_bh_state, "rcu_bh", 'b', 1, {RCU_BH_FLAVOR, RCU_BH_FLAVOR}}};
	struct list_head *pos = rcu_struct_flavors.next;
	for (auto &f : flavours) {
		KT_EXPECT(pos == &f.rsp->flavors);
		pos = pos->next;
		KT_EXPECT_STREQ(f.rsp->name, f.name);
		KT_EXPECT_EQ(f.rsp->abbr, f.abbr);
		KT_EXPECT_EQ(f.rsp->flavor_mask, f.mask);
		KT_EXPECT_EQ(f.rsp->boost, 0);
		struct task_struct *t = READ_ONCE(f.rsp->gp_kthread);
		KT_ASSERT(t);
		KT_EXPECT_STREQ(t->comm, f.name);
		for (int type : f.types) {
			int flags = -1;
			unsigned long gpnum = 0, completed = 0;
			unsigned long completed_before = READ_ONCE(f.rsp->completed);
			rcutorture_get_gp_data(type, &flags, &gpnum, &completed);
			unsigned long gpnum_after = READ_ONCE(f.rsp->gpnum);
			KT_EXPECT(flags >= 0 && flags <= (RCU_GP_FLAG_INIT | RCU_GP_FLAG_FQS));
			KT_EXPECT(ULONG_CMP_GE(completed, completed_before));
			KT_EXPECT(ULONG_CMP_GE(gpnum_after, gpnum));
			// The getter reads gpnum before completed, and a grace
			// period may start and end in between: completed is only
			// bounded by a gpnum read after it.
			KT_EXPECT(ULONG_CMP_GE(gpnum_after, completed));
		}
	}
	KT_EXPECT(pos == &rcu_struct_flavors);
	// The plain flavour is rcu_sched.
	unsigned long sched_before = READ_ONCE(rcu_sched_state.completed);
	unsigned long plain = static_cast<unsigned long>(rcu_batches_completed());
	KT_EXPECT(ULONG_CMP_GE(plain, sched_before));
	KT_EXPECT(ULONG_CMP_GE(static_cast<unsigned long>(rcu_batches_completed_sched()), plain));
	int flags = -1;
	unsigned long gpnum = 1, completed = 1;
	rcutorture_get_gp_data(7, &flags, &gpnum, &completed);
	KT_EXPECT_EQ(flags, 0);
	KT_EXPECT_EQ(gpnum, 0UL);
	KT_EXPECT_EQ(completed, 0UL);
}

// The running tree covers every possible processor once: each one's leaf
// holds it in its range, at the bit of its offset there, and every node
// but the root reports into its parent at its own bit.
KTEST(rcu, node_tree_covers_each_processor_at_its_bit)
{
	struct rcu_state *const flavours[] = {&rcu_sched_state, &rcu_bh_state};
	for (struct rcu_state *rsp : flavours) {
		struct rcu_node *root = rcu_get_root(rsp);
		KT_EXPECT(root->parent == nullptr);
		KT_EXPECT_EQ(root->grpmask, 0UL);
		KT_EXPECT_EQ(root->grplo, 0);
		KT_EXPECT_EQ(root->grphi, static_cast<int>(nr_cpu_ids) - 1);
		for (int i = 1; i < rcu_num_nodes; i++) {
			struct rcu_node *rnp = &rsp->node[i];
			KT_ASSERT(rnp->parent);
			KT_EXPECT_EQ(rnp->grpmask, 1UL << rnp->grpnum);
			KT_EXPECT(rnp->grplo >= rnp->parent->grplo && rnp->grphi <= rnp->parent->grphi);
		}
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
			struct rcu_node *leaf = rdp->mynode;
			KT_ASSERT(leaf);
			KT_EXPECT_EQ(static_cast<int>(leaf->level), rcu_num_lvls - 1);
			KT_EXPECT(static_cast<int>(cpu) >= leaf->grplo && static_cast<int>(cpu) <= leaf->grphi);
			KT_EXPECT_EQ(rdp->grpmask, 1UL << (static_cast<int>(cpu) - leaf->grplo));
			KT_EXPECT_EQ(rdp->cpu, static_cast<int>(cpu));
			KT_EXPECT(rdp->rsp == rsp);
		}
	}
}
