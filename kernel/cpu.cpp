// The system's processor maps, the constant masks read by cpumask_of, and
// processor hotplug: the notifier chain, the hotplug lock, and the up and
// down sequences around the platform's start and stop routines.
//
// Lock order: cpu_add_remove_lock (every operation, notifier registration
// and the disable flag) before the writer side of cpu_hotplug.lock (held
// from cpu_hotplug_begin to cpu_hotplug_done, excluding readers).
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/memory_hotplug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/smpboot.h>
#include <varno/stop_machine.h>
#include <varno/suspend.h>
#include <varno/topology.h>

namespace {

// Changed only through set_cpu_* and init_cpu_* (atomic per bit); online
// and active change under the hotplug lock once it exists.
constinit struct cpumask cpu_possible_bits;
constinit struct cpumask cpu_present_bits;
constinit struct cpumask cpu_online_bits;
constinit struct cpumask cpu_active_bits;

} // namespace

extern "C" {
const struct cpumask *const cpu_possible_mask = &cpu_possible_bits;
const struct cpumask *const cpu_present_mask = &cpu_present_bits;
const struct cpumask *const cpu_online_mask = &cpu_online_bits;
const struct cpumask *const cpu_active_mask = &cpu_active_bits;

constinit const unsigned long cpu_all_bits[BITS_TO_LONGS(NR_CPUS)] = {
	~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL};
static_assert(BITS_TO_LONGS(NR_CPUS) == 8);

#define CPU_BIT_ROW(x) {1UL << (x)}
#define CPU_BIT_ROWS8(x)                                                           \
	CPU_BIT_ROW(x), CPU_BIT_ROW((x) + 1), CPU_BIT_ROW((x) + 2), CPU_BIT_ROW((x) + 3), \
		CPU_BIT_ROW((x) + 4), CPU_BIT_ROW((x) + 5), CPU_BIT_ROW((x) + 6),  \
		CPU_BIT_ROW((x) + 7)
constinit const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)] = {
	{0},
	CPU_BIT_ROWS8(0), CPU_BIT_ROWS8(8), CPU_BIT_ROWS8(16), CPU_BIT_ROWS8(24),
	CPU_BIT_ROWS8(32), CPU_BIT_ROWS8(40), CPU_BIT_ROWS8(48), CPU_BIT_ROWS8(56),
};
#undef CPU_BIT_ROWS8
#undef CPU_BIT_ROW
}
EXPORT_SYMBOL(cpu_possible_mask);
EXPORT_SYMBOL(cpu_present_mask);
EXPORT_SYMBOL(cpu_online_mask);
EXPORT_SYMBOL(cpu_active_mask);
EXPORT_SYMBOL(cpu_all_bits);
EXPORT_SYMBOL(cpu_bit_bitmap);

namespace {

void set_or_clear(unsigned int cpu, struct cpumask *mask, bool value)
{
	if (value)
		cpumask_set_cpu(cpu, mask);
	else
		cpumask_clear_cpu(static_cast<int>(cpu), mask);
}

} // namespace

extern "C" void set_cpu_possible(unsigned int cpu, bool possible)
{
	set_or_clear(cpu, &cpu_possible_bits, possible);
}

extern "C" void set_cpu_present(unsigned int cpu, bool present)
{
	set_or_clear(cpu, &cpu_present_bits, present);
}

// Coming online makes a processor active as well; going offline leaves the
// active bit to the scheduler, which clears it before the processor leaves.
//
// Active first: the processor that started this one waits for the online
// bit and then at once unparks its per-CPU threads, whose first wake-up
// finds them on another processor and places them on an online, active
// one. Seen online but not yet active, this one would be passed over and
// the threads' masks widened to run their work elsewhere. The set is a
// locked instruction, a full barrier, so whoever sees the online bit sees
// the active one.
extern "C" void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		cpumask_set_cpu(cpu, &cpu_active_bits);
		cpumask_set_cpu(cpu, &cpu_online_bits);
	} else {
		cpumask_clear_cpu(static_cast<int>(cpu), &cpu_online_bits);
	}
}

extern "C" void set_cpu_active(unsigned int cpu, bool active)
{
	set_or_clear(cpu, &cpu_active_bits, active);
}

extern "C" void init_cpu_present(const struct cpumask *src)
{
	cpumask_copy(&cpu_present_bits, src);
}

extern "C" void init_cpu_possible(const struct cpumask *src)
{
	cpumask_copy(&cpu_possible_bits, src);
}

extern "C" void init_cpu_online(const struct cpumask *src)
{
	cpumask_copy(&cpu_online_bits, src);
}

// Processor hotplug.

// Serialises hotplug operations, notifier registration and
// cpu_hotplug_disabled.
static DEFINE_MUTEX(cpu_add_remove_lock);

// The hotplug notifiers, by priority; changed and called under
// cpu_add_remove_lock.
static RAW_NOTIFIER_HEAD(cpu_chain);

// Nonzero: cpu_up and cpu_down fail with -EBUSY (system sleep).
static int cpu_hotplug_disabled;

// Processors taken down by disable_nonboot_cpus.
static constinit struct cpumask frozen_cpus;

// The readers' side of the hotplug lock: refcount counts the tasks inside
// get_online_cpus; the writer (active_writer) holds `lock` while it works,
// so new readers wait.
static struct {
	struct task_struct *active_writer;
	struct mutex lock; // guards refcount
	int refcount;
} cpu_hotplug = {nullptr, __MUTEX_INITIALIZER(cpu_hotplug.lock), 0};

extern "C" void cpu_maps_update_begin(void)
{
	mutex_lock(&cpu_add_remove_lock);
}
EXPORT_SYMBOL(cpu_maps_update_begin);

extern "C" void cpu_maps_update_done(void)
{
	mutex_unlock(&cpu_add_remove_lock);
}
EXPORT_SYMBOL(cpu_maps_update_done);

extern "C" void get_online_cpus(void)
{
	might_sleep();
	if (cpu_hotplug.active_writer == current)
		return;
	MutexGuard guard(cpu_hotplug.lock);
	cpu_hotplug.refcount++;
}
EXPORT_SYMBOL_GPL(get_online_cpus);

extern "C" void put_online_cpus(void)
{
	if (cpu_hotplug.active_writer == current)
		return;
	MutexGuard guard(cpu_hotplug.lock);
	// Unbalanced: warn and stay at zero.
	if (WARN_ON(!cpu_hotplug.refcount))
		cpu_hotplug.refcount++;
	if (!--cpu_hotplug.refcount && unlikely(cpu_hotplug.active_writer))
		wake_up_process(cpu_hotplug.active_writer);
}
EXPORT_SYMBOL_GPL(put_online_cpus);

// The writer waits until no reader is inside, then keeps the mutex until
// cpu_hotplug_done so that no new reader gets in. The state is set before
// the mutex is dropped, so the last reader's wake-up cannot be lost.
static void cpu_hotplug_begin()
{
	cpu_hotplug.active_writer = current;
	for (;;) {
		mutex_lock(&cpu_hotplug.lock);
		if (likely(!cpu_hotplug.refcount))
			break;
		__set_current_state(TASK_UNINTERRUPTIBLE);
		mutex_unlock(&cpu_hotplug.lock);
		schedule();
	}
}

static void cpu_hotplug_done()
{
	cpu_hotplug.active_writer = nullptr;
	mutex_unlock(&cpu_hotplug.lock);
}

// The RAII form of the writer's lock, for the sequences below
// (CpuMapsUpdateGuard is the other's).
class CpuHotplugWriterGuard {
public:
	[[nodiscard]] CpuHotplugWriterGuard() { cpu_hotplug_begin(); }
	~CpuHotplugWriterGuard() { cpu_hotplug_done(); }
	CpuHotplugWriterGuard(const CpuHotplugWriterGuard &) = delete;
	CpuHotplugWriterGuard &operator=(const CpuHotplugWriterGuard &) = delete;
};

extern "C" int __register_cpu_notifier(struct notifier_block *nb)
{
	return raw_notifier_chain_register(&cpu_chain, nb);
}
EXPORT_SYMBOL(__register_cpu_notifier);

extern "C" int register_cpu_notifier(struct notifier_block *nb)
{
	CpuMapsUpdateGuard maps;
	return __register_cpu_notifier(nb);
}
EXPORT_SYMBOL(register_cpu_notifier);

extern "C" void __unregister_cpu_notifier(struct notifier_block *nb)
{
	raw_notifier_chain_unregister(&cpu_chain, nb);
}
EXPORT_SYMBOL(__unregister_cpu_notifier);

extern "C" void unregister_cpu_notifier(struct notifier_block *nb)
{
	CpuMapsUpdateGuard maps;
	__unregister_cpu_notifier(nb);
}
EXPORT_SYMBOL(unregister_cpu_notifier);

static void *cpu_arg(unsigned int cpu)
{
	return reinterpret_cast<void *>(static_cast<unsigned long>(cpu));
}

// Calls the first nr_to_call notifiers (-1: all), counting the calls in
// *nr_calls; 0, or the error of the notifier that refused.
static int __cpu_notify(unsigned long val, unsigned int cpu, int nr_to_call, int *nr_calls)
{
	int ret = __raw_notifier_call_chain(&cpu_chain, val, cpu_arg(cpu), nr_to_call, nr_calls);
	return notifier_to_errno(ret);
}

static int cpu_notify(unsigned long val, unsigned int cpu)
{
	return __cpu_notify(val, cpu, -1, nullptr);
}

// For events that cannot be refused.
static void cpu_notify_nofail(unsigned long val, unsigned int cpu)
{
	BUG_ON(cpu_notify(val, cpu));
}

// Under cpu_add_remove_lock.
static int _cpu_up(unsigned int cpu, bool tasks_frozen)
{
	unsigned long mod = tasks_frozen ? CPU_EV_FROZEN : 0UL;
	int nr_calls = 0;
	CpuHotplugWriterGuard writer;

	if (cpu_online(static_cast<int>(cpu)) || !cpu_present(static_cast<int>(cpu)))
		return -EINVAL;

	struct task_struct *idle = idle_thread_get(cpu);
	if (IS_ERR(idle))
		return static_cast<int>(PTR_ERR(idle));

	int ret = smpboot_create_threads(cpu);
	if (ret)
		return ret;

	ret = __cpu_notify(CPU_EV_UP_PREPARE | mod, cpu, -1, &nr_calls);
	if (ret) {
		// The refusing notifier hears nothing more.
		nr_calls--;
		printk(KERN_WARNING "%s: attempt to bring up CPU %u failed\n", "_cpu_up", cpu);
		__cpu_notify(CPU_EV_UP_CANCELED | mod, cpu, nr_calls, nullptr);
		return ret;
	}

	ret = __cpu_up(cpu, idle);
	if (ret) {
		__cpu_notify(CPU_EV_UP_CANCELED | mod, cpu, nr_calls, nullptr);
		return ret;
	}
	BUG_ON(!cpu_online(static_cast<int>(cpu)));
	// The threads' first wake-up places them only on an active processor.
	WARN_ON(!cpu_active(static_cast<int>(cpu)));

	smpboot_unpark_threads(cpu);
	cpu_notify(CPU_EV_ONLINE | mod, cpu);
	return 0;
}

extern "C" int cpu_up(unsigned int cpu)
{
	// A number beyond the maps is not possible either, and must not be
	// looked up in them.
	if (cpu >= static_cast<unsigned int>(nr_cpu_ids) || !cpu_possible(static_cast<int>(cpu))) {
		printk(KERN_ERR "can't online cpu %d because it is not configured as may-hotadd at boot "
				"time\n",
		       static_cast<int>(cpu));
		return -EINVAL;
	}
	// A processor added after boot may sit on a node that is not online
	// yet; what is allocated for it on its node needs the node's records
	// first. An online node costs one test.
	if (int err = try_online_node(cpu_to_node(static_cast<int>(cpu))))
		return err;
	CpuMapsUpdateGuard maps;
	if (cpu_hotplug_disabled)
		return -EBUSY;
	return _cpu_up(cpu, false);
}
EXPORT_SYMBOL_GPL(cpu_up);

namespace {

struct take_cpu_down_param {
	unsigned long mod;
	unsigned int cpu;
};

// Runs on the dying processor with every processor held still.
int take_cpu_down(void *arg)
{
	auto *param = static_cast<struct take_cpu_down_param *>(arg);
	int err = __cpu_disable();
	if (err < 0)
		return err;
	cpu_notify(CPU_EV_DYING | param->mod, param->cpu);
	// This runs in the dying processor's stopper, which parks itself
	// once it returns: nothing runs there any more but the idle task.
	kthread_park(current);
	return 0;
}

// Every task should have been moved off the processor before it died; one
// still runnable there that has run at all is named, for whoever debugs
// the migration. The task list is read with interrupts off, as the
// scheduler's tick may take it.
void check_for_tasks(unsigned int dead_cpu)
{
	ReadLockIrqGuard tasklist(tasklist_lock);
	struct task_struct *p;
	for_each_process(p) {
		if (task_cpu(p) != dead_cpu || p->state != TASK_RUNNING || !(p->utime || p->stime))
			continue;
		printk(KERN_WARNING "Task %s (pid = %d) is on cpu %d (state = %ld, flags = %x)\n", p->comm,
		       task_pid_nr(p), static_cast<int>(dead_cpu), p->state, p->flags);
	}
}

} // namespace

// Under cpu_add_remove_lock.
static int _cpu_down(unsigned int cpu, bool tasks_frozen)
{
	struct take_cpu_down_param tcd_param = {tasks_frozen ? CPU_EV_FROZEN : 0UL, cpu};
	unsigned long mod = tcd_param.mod;
	int nr_calls = 0;
	int err;

	if (num_online_cpus() == 1)
		return -EBUSY;
	if (cpu >= static_cast<unsigned int>(nr_cpu_ids) || !cpu_online(static_cast<int>(cpu)))
		return -EINVAL;

	{
		CpuHotplugWriterGuard writer;

		err = __cpu_notify(CPU_EV_DOWN_PREPARE | mod, cpu, -1, &nr_calls);
		if (err) {
			nr_calls--;
			__cpu_notify(CPU_EV_DOWN_FAILED | mod, cpu, nr_calls, nullptr);
			printk(KERN_WARNING "%s: attempt to take down CPU %u failed\n", "_cpu_down", cpu);
			return err;
		}

		// Readers that saw the processor online with preemption off
		// are done with it.
		synchronize_sched();
		smpboot_park_threads(cpu);

		err = __stop_machine(take_cpu_down, &tcd_param, cpumask_of(cpu));
		if (err) {
			smpboot_unpark_threads(cpu);
			cpu_notify_nofail(CPU_EV_DOWN_FAILED | mod, cpu);
			return err;
		}
		BUG_ON(cpu_online(static_cast<int>(cpu)));

		// The processor leaves through its idle task.
		while (!idle_cpu(static_cast<int>(cpu)))
			cpu_relax();
		__cpu_die(cpu);
		cpu_notify_nofail(CPU_EV_DEAD | mod, cpu);
		check_for_tasks(cpu);
	}
	cpu_notify_nofail(CPU_EV_POST_DEAD | mod, cpu);
	return 0;
}

extern "C" int cpu_down(unsigned int cpu)
{
	CpuMapsUpdateGuard maps;
	if (cpu_hotplug_disabled)
		return -EBUSY;
	return _cpu_down(cpu, false);
}
EXPORT_SYMBOL(cpu_down);

extern "C" void cpu_hotplug_disable(void)
{
	CpuMapsUpdateGuard maps;
	cpu_hotplug_disabled = 1;
}

extern "C" void cpu_hotplug_enable(void)
{
	CpuMapsUpdateGuard maps;
	cpu_hotplug_disabled = 0;
}

extern "C" int disable_nonboot_cpus(void)
{
	CpuMapsUpdateGuard maps;
	int first_cpu = cpumask_first(cpu_online_mask);
	int error = 0;

	cpumask_clear(&frozen_cpus);
	printk(KERN_INFO "Disabling non-boot CPUs ...\n");
	int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == first_cpu)
			continue;
		error = _cpu_down(static_cast<unsigned int>(cpu), true);
		if (error) {
			printk(KERN_ERR "Error taking CPU%d down: %d\n", cpu, error);
			break;
		}
		cpumask_set_cpu(static_cast<unsigned int>(cpu), &frozen_cpus);
	}

	if (!error) {
		BUG_ON(num_online_cpus() > 1);
		cpu_hotplug_disabled = 1;
	} else {
		printk(KERN_ERR "Non-boot CPUs are not disabled\n");
	}
	return error;
}

extern "C" void enable_nonboot_cpus(void)
{
	CpuMapsUpdateGuard maps;
	cpu_hotplug_disabled = 0;
	if (cpumask_empty(&frozen_cpus))
		return;

	printk(KERN_INFO "Enabling non-boot CPUs ...\n");
	arch_enable_nonboot_cpus_begin();
	int cpu;
	for_each_cpu(cpu, &frozen_cpus) {
		int error = _cpu_up(static_cast<unsigned int>(cpu), true);
		if (!error)
			printk(KERN_INFO "CPU%d is up\n", cpu);
		else
			printk(KERN_WARNING "Error taking CPU%d up: %d\n", cpu, error);
	}
	arch_enable_nonboot_cpus_end();
	cpumask_clear(&frozen_cpus);
}

// On the new processor, early in its start-up, interrupts off.
extern "C" void notify_cpu_starting(unsigned int cpu)
{
	unsigned long val = CPU_EV_STARTING;
	if (cpumask_test_cpu(static_cast<int>(cpu), &frozen_cpus))
		val |= CPU_EV_FROZEN;
	cpu_notify(val, cpu);
}

// System sleep holds hotplug off from its prepare event to its post
// event.
extern "C" int cpu_hotplug_pm_callback(struct notifier_block *, unsigned long action, void *)
{
	switch (action) {
	case PM_SUSPEND_PREPARE:
	case PM_HIBERNATION_PREPARE:
		cpu_hotplug_disable();
		return NOTIFY_OK;
	case PM_POST_SUSPEND:
	case PM_POST_HIBERNATION:
		cpu_hotplug_enable();
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

static int __init cpu_hotplug_pm_sync_init(void)
{
	static struct notifier_block cpu_hotplug_pm_nb = {cpu_hotplug_pm_callback, nullptr, 0};
	register_pm_notifier(&cpu_hotplug_pm_nb);
	return 0;
}
core_initcall(cpu_hotplug_pm_sync_init);

// The frozen mask is static: nothing to allocate.
static int __init alloc_frozen_cpus(void)
{
	return 0;
}
core_initcall(alloc_frozen_cpus);
