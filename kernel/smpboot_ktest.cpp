// Per-CPU hotplug threads: the operations a description gets as its
// thread is registered, runs, is parked and unparked by the hotplug
// passes, and is stopped.
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/smpboot.h>
#include <varno/sprintf.h>

namespace {

DEFINE_PER_CPU(struct task_struct *, ktest_hotplug_thread);

// What the test description's operations saw, per operation.
struct op_counts {
	int setup, park, unpark, pre_unpark, cleanup_online, cleanup_offline, runs;
	int wrong_cpu;
	int not_running; // setup or unpark entered in a sleeping state
	int work;        // requests for thread_fn
};
struct op_counts counts;
// Completed by every operation that runs in the thread.
struct completion progress;
unsigned int test_cpu;

void note_cpu(unsigned int cpu)
{
	if (cpu != static_cast<unsigned int>(smp_processor_id()) && cpu_online(static_cast<int>(cpu)))
		counts.wrong_cpu++;
}

// Every online processor gets a thread; only the test processor's is
// counted and given work, so that the figures do not depend on how many
// processors there are.
bool counted(unsigned int cpu) { return cpu == test_cpu; }

int should_run(unsigned int cpu) { return counted(cpu) && __atomic_load_n(&counts.work, __ATOMIC_ACQUIRE) > 0; }
void thread_fn(unsigned int cpu)
{
	note_cpu(cpu);
	__atomic_fetch_sub(&counts.work, 1, __ATOMIC_ACQ_REL);
	counts.runs++;
	complete(&progress);
}
// setup and unpark may sleep like any thread code: a plain schedule() in a
// sleeping state would take the thread off its run queue for good.
void note_state()
{
	if (READ_ONCE(current->state) != TASK_RUNNING)
		counts.not_running++;
}
void setup(unsigned int cpu)
{
	note_cpu(cpu);
	note_state();
	if (!counted(cpu))
		return;
	counts.setup++;
	complete(&progress);
}
void park(unsigned int cpu)
{
	note_cpu(cpu);
	if (counted(cpu))
		counts.park++;
}
void unpark(unsigned int cpu)
{
	note_cpu(cpu);
	note_state();
	if (!counted(cpu))
		return;
	counts.unpark++;
	complete(&progress);
}
void pre_unpark(unsigned int cpu)
{
	if (counted(cpu))
		counts.pre_unpark++;
}
void cleanup(unsigned int cpu, bool online)
{
	if (!counted(cpu))
		return;
	if (online)
		counts.cleanup_online++;
	else
		counts.cleanup_offline++;
}

struct smp_hotplug_thread test_threads = {
	.store = &ktest_hotplug_thread,
	.thread_should_run = should_run,
	.thread_fn = thread_fn,
	.setup = setup,
	.cleanup = cleanup,
	.park = park,
	.unpark = unpark,
	.pre_unpark = pre_unpark,
	.thread_comm = "kt_hotplug/%u",
};


} // namespace

KTEST(smpboot, thread_follows_its_processor_down_and_up)
{
	counts = {};
	init_completion(&progress);
	test_cpu = static_cast<unsigned int>(smp_processor_id());
	KT_ASSERT_EQ(smpboot_register_percpu_thread(&test_threads), 0);
	wait_for_completion(&progress);

	struct task_struct *t = per_cpu(ktest_hotplug_thread, test_cpu);
	KT_ASSERT(t != nullptr);
	char comm[TASK_COMM_LEN];
	snprintf(comm, sizeof(comm), "kt_hotplug/%u", test_cpu);
	KT_EXPECT_STREQ(t->comm, comm);
	KT_EXPECT(cpumask_equal(&t->cpus_allowed, cpumask_of(test_cpu)));
	KT_EXPECT_EQ(counts.setup, 1);
	KT_EXPECT_EQ(counts.pre_unpark, 1);
	// Only online processors get one.
	int cpu;
	for_each_possible_cpu(cpu) {
		if (!cpu_online(cpu))
			KT_EXPECT(per_cpu(ktest_hotplug_thread, cpu) == nullptr);
	}

	__atomic_store_n(&counts.work, 2, __ATOMIC_RELEASE);
	wake_up_process(t);
	wait_for_completion(&progress);
	wait_for_completion(&progress);
	KT_EXPECT_EQ(counts.runs, 2);

	// The processor going down and coming back: park, then unpark (not
	// setup again) on the next run.
	smpboot_park_threads(test_cpu);
	KT_EXPECT_EQ(counts.park, 1);
	KT_EXPECT_EQ(t->state, static_cast<long>(TASK_PARKED));
	smpboot_unpark_threads(test_cpu);
	wait_for_completion(&progress);
	KT_EXPECT_EQ(counts.pre_unpark, 2);
	KT_EXPECT_EQ(counts.unpark, 1);
	KT_EXPECT_EQ(counts.setup, 1);

	smpboot_unregister_percpu_thread(&test_threads);
	KT_EXPECT_EQ(counts.cleanup_online, 1);
	KT_EXPECT(per_cpu(ktest_hotplug_thread, test_cpu) == nullptr);
	KT_EXPECT_EQ(counts.wrong_cpu, 0);
}

// The watchdog's setup takes mutexes while it creates its counter; one
// that entered in the loop's sleeping state and rescheduled in a mutex's
// slow path slept for good with the PMU list's mutex held.
KTEST(smpboot, setup_and_unpark_run_as_running_tasks)
{
	counts = {};
	init_completion(&progress);
	test_cpu = static_cast<unsigned int>(smp_processor_id());
	KT_ASSERT_EQ(smpboot_register_percpu_thread(&test_threads), 0);
	wait_for_completion(&progress);
	smpboot_park_threads(test_cpu);
	smpboot_unpark_threads(test_cpu);
	wait_for_completion(&progress);
	KT_EXPECT_EQ(counts.setup, 1);
	KT_EXPECT_EQ(counts.unpark, 1);
	smpboot_unregister_percpu_thread(&test_threads);
	KT_EXPECT_EQ(counts.not_running, 0);
}

KTEST(smpboot, self_parking_threads_are_left_to_park_themselves)
{
	counts = {};
	init_completion(&progress);
	test_cpu = static_cast<unsigned int>(smp_processor_id());
	test_threads.selfparking = true;
	KT_ASSERT_EQ(smpboot_register_percpu_thread(&test_threads), 0);
	wait_for_completion(&progress);
	struct task_struct *t = per_cpu(ktest_hotplug_thread, test_cpu);
	KT_ASSERT(t != nullptr);
	smpboot_park_threads(test_cpu);
	KT_EXPECT_EQ(counts.park, 0);
	KT_EXPECT(t->state != TASK_PARKED);
	smpboot_unpark_threads(test_cpu);
	smpboot_unregister_percpu_thread(&test_threads);
	test_threads.selfparking = false;
	KT_EXPECT_EQ(counts.cleanup_online, 1);
}

// The bring-up of a processor creates its threads before it starts; if
// the processor never comes up and the description goes, the thread is
// stopped having never run: there is no setup to undo, so no cleanup.
KTEST(smpboot, thread_stopped_before_its_first_run_gets_no_cleanup)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	counts = {};
	init_completion(&progress);
	test_cpu = ktest_last_online_cpu();
	KT_ASSERT_EQ(cpu_down(test_cpu), 0);
	int registered = smpboot_register_percpu_thread(&test_threads);
	int created = registered ? registered : smpboot_create_threads(test_cpu);
	struct task_struct *t = per_cpu(ktest_hotplug_thread, test_cpu);
	if (!registered)
		smpboot_unregister_percpu_thread(&test_threads);
	KT_ASSERT_EQ(cpu_up(test_cpu), 0);
	KT_ASSERT_EQ(registered, 0);
	KT_ASSERT_EQ(created, 0);
	KT_EXPECT(t != nullptr);
	KT_EXPECT_EQ(counts.setup, 0);
	KT_EXPECT_EQ(counts.cleanup_offline, 0);
	KT_EXPECT_EQ(counts.cleanup_online, 0);
	KT_EXPECT(per_cpu(ktest_hotplug_thread, test_cpu) == nullptr);
}

// Also after processor 0 was taken down and brought back, which takes
// its idle task from the same place. The run queue is asked: it tells
// which task the processor really runs as idle.
KTEST(smpboot, boot_processor_idle_task_is_the_boot_task)
{
	KT_EXPECT(idle_task(0) == &init_task);
}

// Asking for the idle task of a processor that is online, this one or
// another (running its idle loop or not), hands it back as it is: only a
// processor about to be started gets its idle task readied. A reset under
// a running processor would wipe its accounting, its timers and its
// preemption count.
KTEST(smpboot, idle_task_of_an_online_processor_is_left_as_it_runs)
{
	const int here = raw_smp_processor_id();
	int other = -1;
	int cpu;
	for_each_online_cpu(cpu) {
		if (cpu != here)
			other = cpu;
	}
	const int cases[] = {here, other};
	for (const int c : cases) {
		if (c < 0)
			KT_SKIP("only one processor is online");
		struct task_struct *idle = idle_task(c);
		KT_ASSERT(idle != nullptr);
		// A field nothing but the reset writes for an idle task, which
		// never migrates.
		constexpr u64 marker = 0x1d1e;
		idle->se.nr_migrations = marker;
		KT_EXPECT(idle_thread_get(static_cast<unsigned int>(c)) == idle);
		KT_EXPECT_EQ(idle->se.nr_migrations, marker);
		idle->se.nr_migrations = 0;
	}
}
