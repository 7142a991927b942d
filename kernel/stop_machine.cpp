// The per-CPU stoppers and stop_machine.
//
// Each processor has a stopper thread, "migration/N", in the stop class:
// when its queue holds work it preempts everything on its processor and
// cannot be preempted itself. A request queues a work per processor and
// waits on a record on its own stack. Multi-processor requests run
// multi_cpu_stop on every taking-part processor, which walks the states
// PREPARE, DISABLE_IRQ, RUN and EXIT in lock step, so that the function runs
// only once every one of them has interrupts off.
//
// Order: every stopper must see any two multi-processor or two-processor
// requests in the same order, or two requests could each hold half of the
// processors the other waits for. Multi-processor requests queue holding
// stop_cpus_lock globally; two-processor requests hold it locally and
// queue from the lower-numbered processor of the pair.
#include <asm/processor.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kallsyms.h>
#include <varno/kthread.h>
#include <varno/lglock.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/smpboot.h>
#include <varno/spinlock.h>
#include <varno/stop_machine.h>

// Shared by the works of one request; lives on the requester's stack until
// completion is done.
struct cpu_stop_done {
	atomic_t nr_todo; // works not yet finished or discarded
	bool executed;	  // at least one ran
	int ret;	  // the last non-zero result
	struct completion completion;
};

namespace {

struct cpu_stopper {
	spinlock_t lock; // guards enabled and works; taken with interrupts off
	bool enabled;	 // works are accepted
	struct list_head works;
};

enum class multi_stop_state : int {
	none = 0,
	prepare = 1,
	disable_irq = 2,
	run = 3,
	exit = 4,
};

struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	unsigned int num_threads; // processors taking part
	const struct cpumask *active_cpus; // those that call fn (none: the first online)
	multi_stop_state state;
	atomic_t thread_ack; // processors yet to acknowledge the current state
};

struct irq_cpu_stop_queue_work_info {
	int cpu1;
	int cpu2;
	struct cpu_stop_work *work1;
	struct cpu_stop_work *work2;
};

DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
DEFINE_PER_CPU(struct task_struct *, cpu_stopper_task);
// The work each processor gets from a multi-processor request; guarded by
// stop_cpus_mutex.
DEFINE_PER_CPU(struct cpu_stop_work, stop_cpus_work);
constinit DEFINE_MUTEX(stop_cpus_mutex);
DEFINE_STATIC_LGLOCK(stop_cpus_lock);
bool stop_machine_initialized;

void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
	atomic_set(&done->nr_todo, static_cast<int>(nr_todo));
	done->executed = false;
	done->ret = 0;
	init_completion(&done->completion);
}

void cpu_stop_signal_done(struct cpu_stop_done *done, bool executed)
{
	if (!done)
		return;
	if (executed)
		done->executed = true;
	if (atomic_dec_and_test(&done->nr_todo))
		complete(&done->completion);
}

// Any context that may take a spinning lock, interrupts included.
void cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	SpinLockIrqSaveGuard guard(stopper->lock);
	if (stopper->enabled) {
		list_add_tail(&work->list, &stopper->works);
		wake_up_process(per_cpu(cpu_stopper_task, cpu));
	} else {
		cpu_stop_signal_done(work->done, false);
	}
}

void set_state(struct multi_stop_data *msdata, multi_stop_state newstate)
{
	atomic_set(&msdata->thread_ack, static_cast<int>(msdata->num_threads));
	smp_wmb();
	__atomic_store_n(&msdata->state, newstate, __ATOMIC_RELEASE);
}

// The last processor to acknowledge moves everyone to the next state.
void ack_state(struct multi_stop_data *msdata)
{
	if (atomic_dec_and_test(&msdata->thread_ack)) {
		auto next = static_cast<multi_stop_state>(static_cast<int>(msdata->state) + 1);
		set_state(msdata, next);
	}
}

multi_stop_state read_state(const struct multi_stop_data *msdata)
{
	return __atomic_load_n(&msdata->state, __ATOMIC_ACQUIRE);
}

// Steps through the states until `until` is seen (not acted on); err
// collects fn's result when this processor runs it.
multi_stop_state multi_stop_steps(struct multi_stop_data *msdata, multi_stop_state seen,
				  multi_stop_state until, bool is_active, int *err)
{
	for (;;) {
		cpu_relax();
		multi_stop_state now = read_state(msdata);
		if (now == seen)
			continue;
		seen = now;
		if (seen == until || seen == multi_stop_state::exit)
			return seen;
		if (seen == multi_stop_state::run && is_active)
			*err = msdata->fn(msdata->data);
		ack_state(msdata);
	}
}

int multi_cpu_stop(void *data)
{
	auto *msdata = static_cast<struct multi_stop_data *>(data);
	const unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	const bool is_active = msdata->active_cpus
				       ? cpumask_test_cpu(cpu, msdata->active_cpus)
				       : cpu == static_cast<unsigned int>(cpumask_first(cpu_online_mask));
	int err = 0;
	// Up to DISABLE_IRQ with interrupts as they were; from there to EXIT
	// with them off, restored on the way out.
	multi_stop_state seen = multi_stop_steps(msdata, multi_stop_state::none,
						 multi_stop_state::disable_irq, is_active, &err);
	if (seen == multi_stop_state::exit)
		return err;
	IrqSaveGuard irqs_off;
	ack_state(msdata);
	multi_stop_steps(msdata, seen, multi_stop_state::exit, is_active, &err);
	return err;
}

// From a cross-CPU call on the lower-numbered processor of the pair.
void irq_cpu_stop_queue_work(void *arg)
{
	auto *info = static_cast<struct irq_cpu_stop_queue_work_info *>(arg);
	cpu_stop_queue_work(static_cast<unsigned int>(info->cpu1), info->work1);
	cpu_stop_queue_work(static_cast<unsigned int>(info->cpu2), info->work2);
}

void queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
			  struct cpu_stop_done *done)
{
	unsigned int cpu;
	for_each_cpu(cpu, cpumask) {
		struct cpu_stop_work *work = &per_cpu(stop_cpus_work, cpu);
		work->fn = fn;
		work->arg = arg;
		work->done = done;
	}
	PreemptDisableGuard no_preempt;
	lg_global_lock(&stop_cpus_lock);
	for_each_cpu(cpu, cpumask)
		cpu_stop_queue_work(cpu, &per_cpu(stop_cpus_work, cpu));
	lg_global_unlock(&stop_cpus_lock);
}

int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	// With no work queued nothing would ever complete the record: an
	// empty mask runs nowhere, like a mask of offline processors.
	// Counted the way the works are queued, over the processor numbers
	// in use, never bits beyond them.
	unsigned int nr_cpus = 0;
	unsigned int cpu;
	for_each_cpu(cpu, cpumask)
		nr_cpus++;
	if (!nr_cpus)
		return -ENOENT;
	struct cpu_stop_done done;
	cpu_stop_init_done(&done, nr_cpus);
	queue_stop_cpus_work(cpumask, fn, arg, &done);
	wait_for_completion(&done.completion);
	return done.executed ? done.ret : -ENOENT;
}


// The stopper thread's operations, called by the hotplug-thread loop on the
// stopper's own processor.

int cpu_stop_should_run(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	SpinLockIrqSaveGuard guard(stopper->lock);
	return !list_empty(&stopper->works);
}

void cpu_stop_report_leak(cpu_stop_fn_t fn, void *arg)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned long size;
	unsigned long offset;
	char *modname;
	const char *name = kallsyms_lookup(reinterpret_cast<unsigned long>(fn), &size, &offset,
					   &modname, namebuf);
	static bool warned;
	if (!warned) {
		warned = true;
		WARN(1, "cpu_stop: %s(%p) leaked preempt count\n", name ? name : "?", arg);
	}
}

void cpu_stopper_thread(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	for (;;) {
		struct cpu_stop_work *work = nullptr;
		{
			SpinLockIrqGuard guard(stopper->lock);
			if (!list_empty(&stopper->works)) {
				work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
				list_del_init(&work->list);
			}
		}
		if (!work)
			return;
		struct cpu_stop_done *done = work->done;
		// A work without a record may be reused by its owner once fn
		// has run: read everything first.
		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		preempt_disable();
		const int count = preempt_count();
		int ret = fn(arg);
		if (ret && done)
			done->ret = ret;
		if (preempt_count() != count) {
			cpu_stop_report_leak(fn, arg);
			preempt_count_set(count);
		}
		preempt_enable();
		cpu_stop_signal_done(done, true);
	}
}

void cpu_stop_create(unsigned int cpu)
{
	sched_set_stop_task(static_cast<int>(cpu), per_cpu(cpu_stopper_task, cpu));
}

// Works still queued when the processor goes down are discarded: their
// requesters see -ENOENT.
void cpu_stop_park(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	SpinLockIrqSaveGuard guard(stopper->lock);
	struct cpu_stop_work *work;
	struct cpu_stop_work *next;
	list_for_each_entry_safe(work, next, &stopper->works, list) {
		list_del_init(&work->list);
		cpu_stop_signal_done(work->done, false);
	}
	stopper->enabled = false;
}

void cpu_stop_unpark(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	SpinLockIrqSaveGuard guard(stopper->lock);
	stopper->enabled = true;
}

constinit struct smp_hotplug_thread cpu_stop_threads = {
	.store = &cpu_stopper_task,
	.list = {nullptr, nullptr},
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.setup = cpu_stop_unpark,
	.cleanup = nullptr,
	.park = cpu_stop_park,
	.unpark = nullptr,
	.pre_unpark = cpu_stop_unpark,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

} // namespace

extern "C" int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work = {LIST_HEAD_INIT(work.list), fn, arg, &done};
	cpu_stop_init_done(&done, 1);
	cpu_stop_queue_work(cpu, &work);
	wait_for_completion(&done.completion);
	return done.executed ? done.ret : -ENOENT;
}
EXPORT_SYMBOL_GPL(stop_one_cpu);

extern "C" void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg,
				    struct cpu_stop_work *work_buf)
{
	*work_buf = {LIST_HEAD_INIT(work_buf->list), fn, arg, nullptr};
	cpu_stop_queue_work(cpu, work_buf);
}
EXPORT_SYMBOL_GPL(stop_one_cpu_nowait);

extern "C" int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work1;
	struct cpu_stop_work work2;
	struct multi_stop_data msdata = {fn, arg, 2, cpumask_of(cpu1), multi_stop_state::none,
					 ATOMIC_INIT(0)};
	{
		PreemptDisableGuard no_preempt;
		work1 = {LIST_HEAD_INIT(work1.list), multi_cpu_stop, &msdata, &done};
		work2 = {LIST_HEAD_INIT(work2.list), multi_cpu_stop, &msdata, &done};
		cpu_stop_init_done(&done, 2);
		set_state(&msdata, multi_stop_state::prepare);
		if (!cpu_active(static_cast<int>(cpu1)) || !cpu_active(static_cast<int>(cpu2)))
			return -ENOENT;
		struct irq_cpu_stop_queue_work_info call_args = {static_cast<int>(cpu1),
								 static_cast<int>(cpu2), &work1, &work2};
		lg_local_lock(&stop_cpus_lock);
		smp_call_function_single(static_cast<int>(cpu1 < cpu2 ? cpu1 : cpu2),
					 irq_cpu_stop_queue_work, &call_args, 1);
		lg_local_unlock(&stop_cpus_lock);
	}
	wait_for_completion(&done.completion);
	return done.executed ? done.ret : -ENOENT;
}

extern "C" int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	MutexGuard one_request(stop_cpus_mutex);
	return __stop_cpus(cpumask, fn, arg);
}

extern "C" int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	MutexGuard one_request(stop_cpus_mutex, try_to_lock);
	if (!one_request.owns_lock())
		return -EAGAIN;
	return __stop_cpus(cpumask, fn, arg);
}
EXPORT_SYMBOL_GPL(try_stop_cpus);

extern "C" int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {fn, data, num_online_cpus(), cpus, multi_stop_state::none,
					 ATOMIC_INIT(0)};
	if (!stop_machine_initialized) {
		// Early start-up: nothing else runs yet.
		WARN_ON_ONCE(msdata.num_threads != 1);
		IrqSaveGuard irqs_off;
		return fn(data);
	}
	set_state(&msdata, multi_stop_state::prepare);
	return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

extern "C" int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	OnlineCpusGuard hotplug_held;
	return __stop_machine(fn, data, cpus);
}
EXPORT_SYMBOL_GPL(stop_machine);

extern "C" int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data,
					      const struct cpumask *cpus)
{
	BUG_ON(cpu_active(raw_smp_processor_id()));
	struct multi_stop_data msdata = {fn, data, num_active_cpus() + 1, cpus,
					 multi_stop_state::none, ATOMIC_INIT(0)};
	// The caller cannot sleep: spin for the request slot.
	MutexGuard one_request(stop_cpus_mutex, defer_lock);
	while (!one_request.try_relock())
		cpu_relax();
	set_state(&msdata, multi_stop_state::prepare);
	struct cpu_stop_done done;
	cpu_stop_init_done(&done, num_active_cpus());
	queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
	int ret = multi_cpu_stop(&msdata);
	while (!completion_done(&done.completion))
		cpu_relax();
	return ret ? ret : done.ret;
}

static int __init cpu_stop_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
		spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	stop_machine_initialized = true;
	return 0;
}
early_initcall(cpu_stop_init);
