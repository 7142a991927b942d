// Taking processors down and up: repeated cycles with timers, work and RCU
// callbacks queued on the processor just before it goes lose none of them;
// an offline processor's stopper refuses work; a task allowed only on the
// processor going down keeps running elsewhere.
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/stop_machine.h>
#include <varno/timer.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>

namespace {

constexpr int kCycles = 10;

struct queued_items {
	struct timer_list timer;
	struct work_struct work;
	struct callback_head rcu;
};

int timers_fired;
int works_run;
int rcu_callbacks_run;

void count_timer(unsigned long)
{
	__atomic_fetch_add(&timers_fired, 1, __ATOMIC_RELEASE);
}

void count_work(struct work_struct *)
{
	__atomic_fetch_add(&works_run, 1, __ATOMIC_RELEASE);
}

void count_rcu(struct callback_head *)
{
	__atomic_fetch_add(&rcu_callbacks_run, 1, __ATOMIC_RELEASE);
}

void queue_rcu_here(void *arg)
{
	call_rcu(static_cast<struct callback_head *>(arg), count_rcu);
}

int returns_one(void *)
{
	return 1;
}

} // namespace

KTEST(hotplug, down_and_up_cycles_lose_no_timer_work_or_rcu_callback)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	// On the heap, for the processors there are, not in the image (a small
	// machine must still boot it); kept for good once made, since an
	// assertion that ends the case early leaves items queued.
	static struct queued_items(*items)[kCycles];
	if (!items)
		items = static_cast<struct queued_items(*)[kCycles]>(
			vzalloc(sizeof(struct queued_items) * kCycles * nr_cpu_ids));
	KT_ASSERT(items);
	timers_fired = works_run = rcu_callbacks_run = 0;
	int queued = 0;
	unsigned int cpu;
	struct cpumask targets;
	cpumask_copy(&targets, cpu_online_mask);
	for (int cycle = 0; cycle < kCycles; cycle++) {
		for_each_cpu(cpu, &targets) {
			struct queued_items *it = &items[cpu][cycle];
			init_timer(&it->timer);
			it->timer.function = count_timer;
			it->timer.expires = jiffies + 2;
			add_timer_on(&it->timer, static_cast<int>(cpu));
			INIT_WORK(&it->work, count_work);
			KT_EXPECT(queue_work_on(static_cast<int>(cpu), system_wq, &it->work));
			KT_ASSERT_EQ(smp_call_function_single(static_cast<int>(cpu), queue_rcu_here, &it->rcu, 1), 0);
			queued++;
			KT_ASSERT_EQ(cpu_down(cpu), 0);
			KT_EXPECT(!cpu_online(cpu));
			KT_EXPECT(!cpu_active(cpu));
			KT_EXPECT_EQ(stop_one_cpu(cpu, returns_one, nullptr), -ENOENT);
			KT_ASSERT_EQ(cpu_up(cpu), 0);
			KT_EXPECT(cpu_online(cpu));
			KT_EXPECT(cpu_active(cpu));
			KT_EXPECT_EQ(stop_one_cpu(cpu, returns_one, nullptr), 1);
		}
	}
	// Everything queued before each down ran somewhere.
	rcu_barrier();
	flush_workqueue(system_wq);
	while (__atomic_load_n(&timers_fired, __ATOMIC_ACQUIRE) < queued)
		schedule_timeout_uninterruptible(1);
	KT_EXPECT_EQ(__atomic_load_n(&timers_fired, __ATOMIC_ACQUIRE), queued);
	KT_EXPECT_EQ(__atomic_load_n(&works_run, __ATOMIC_ACQUIRE), queued);
	KT_EXPECT_EQ(__atomic_load_n(&rcu_callbacks_run, __ATOMIC_ACQUIRE), queued);
}

namespace {

struct pinned {
	unsigned long runs;
	int stop;
};

int spin_counting(void *arg)
{
	auto *p = static_cast<struct pinned *>(arg);
	while (!__atomic_load_n(&p->stop, __ATOMIC_ACQUIRE)) {
		__atomic_fetch_add(&p->runs, 1, __ATOMIC_RELEASE);
		cond_resched();
	}
	return 0;
}

} // namespace

KTEST(hotplug, a_task_pinned_to_a_processor_going_down_runs_on)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	const unsigned int victim = ktest_last_online_cpu();
	struct pinned p = {0, 0};
	struct task_struct *t = kthread_create(spin_counting, &p, "ktest-pinned");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	KT_ASSERT_EQ(set_cpus_allowed_ptr(t, cpumask_of(victim)), 0);
	wake_up_process(t);
	while (!__atomic_load_n(&p.runs, __ATOMIC_ACQUIRE) || task_cpu(t) != victim)
		cond_resched();
	KT_ASSERT_EQ(cpu_down(victim), 0);
	KT_EXPECT(task_cpu(t) != victim);
	const unsigned long before = __atomic_load_n(&p.runs, __ATOMIC_ACQUIRE);
	while (__atomic_load_n(&p.runs, __ATOMIC_ACQUIRE) == before)
		cond_resched();
	__atomic_store_n(&p.stop, 1, __ATOMIC_RELEASE);
	kthread_stop(t);
	put_task_struct(t);
	KT_EXPECT_EQ(cpu_up(victim), 0);
}

namespace {

// A reader woken while a down sequence holds the hotplug lock.
struct blocked_reader {
	struct notifier_block nb;
	unsigned int victim;
	struct task_struct *reader;
	int started;	    // the reader is about to take the hotplug lock
	int inside;	    // the reader is between get and put
	int inside_at_dead; // what inside was when the processor was dead
};

blocked_reader *blocked;

int read_online_cpus(void *)
{
	__atomic_store_n(&blocked->started, 1, __ATOMIC_RELEASE);
	get_online_cpus();
	__atomic_store_n(&blocked->inside, 1, __ATOMIC_RELEASE);
	put_online_cpus();
	ktest_sleep_until_stopped();
	return 0;
}

int wake_reader_while_going_down(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	auto *b = container_of(nb, blocked_reader, nb);
	if (static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu)) != b->victim)
		return NOTIFY_DONE;
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_DOWN_PREPARE:
		// The writer holds the lock from here: the reader must sleep.
		wake_up_process(b->reader);
		while (!__atomic_load_n(&b->started, __ATOMIC_ACQUIRE) ||
		       __atomic_load_n(&b->reader->state, __ATOMIC_ACQUIRE) == TASK_RUNNING)
			schedule();
		break;
	case CPU_EV_DEAD:
		b->inside_at_dead = __atomic_load_n(&b->inside, __ATOMIC_ACQUIRE);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

} // namespace

// A task that asks for the hotplug lock while a processor is going down
// sleeps until the down sequence is over, then gets in.
KTEST(hotplug, reader_blocked_during_a_down_sequence_gets_in_when_it_ends)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int other = ktest_other_online_cpu(static_cast<int>(stay.cpu()));
	KT_ASSERT(other >= 0);
	static blocked_reader b;
	b = {};
	blocked = &b;
	b.victim = static_cast<unsigned int>(other);
	b.nb.notifier_call = wake_reader_while_going_down;
	b.reader = kthread_create(read_online_cpus, nullptr, "ktest-reader");
	KT_ASSERT(!IS_ERR(b.reader));
	get_task_struct(b.reader);
	kthread_bind(b.reader, stay.cpu());
	register_cpu_notifier(&b.nb);

	const int down = cpu_down(b.victim);
	unregister_cpu_notifier(&b.nb);
	KT_EXPECT_EQ(down, 0);
	KT_EXPECT_EQ(b.inside_at_dead, 0);
	while (!__atomic_load_n(&b.inside, __ATOMIC_ACQUIRE))
		schedule();
	kthread_stop(b.reader);
	put_task_struct(b.reader);
	blocked = nullptr;
	KT_EXPECT_EQ(cpu_up(b.victim), 0);
}
