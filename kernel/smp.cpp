// Cross-processor function calls, the processor-count boot options and the
// start-up loop that brings the secondary processors online.
//
// A request is a call_single_data record queued on the target's lock-less
// list; the first request that makes a list non-empty sends the target an
// interrupt, whose handler runs the whole list. A record belongs to its
// sender while CSD_FLAG_LOCK is set; the target clears it after the call.
#include <asm/smp.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/llist.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sched.h>
#include <varno/smpboot.h>
#include <asm/irqflags.h>
#include <asm/numa.h>
#include <asm/processor.h>

// All 512 numbers until the possible map is final at boot.
constinit int nr_cpu_ids = NR_CPUS;
EXPORT_SYMBOL(nr_cpu_ids);

// How many processors start-up brings online.
constinit unsigned int setup_max_cpus = NR_CPUS;
EXPORT_SYMBOL(setup_max_cpus);

// Called by the start-up code once the possible map is final. An empty map
// (which start-up never leaves) keeps the full range rather than 513.
extern "C" void setup_nr_cpu_ids(void)
{
	unsigned long last = find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS);
	if (last < NR_CPUS)
		nr_cpu_ids = static_cast<int>(last) + 1;
}

// ---------------------------------------------------------------- boot options

static int __init nosmp(char *)
{
	setup_max_cpus = 0;
	arch_disable_smp_support();
	return 0;
}
early_param("nosmp", nosmp);

// A value that is not a number, or a negative one, leaves the limit as it
// was.
static int __init maxcpus(char *str)
{
	int value;
	if (!get_option(&str, &value) || value < 0)
		return 0;
	setup_max_cpus = static_cast<unsigned int>(value);
	if (setup_max_cpus == 0)
		arch_disable_smp_support();
	return 0;
}
early_param("maxcpus", maxcpus);

// Only lowers the number of processor numbers, never below 1.
static int __init nrcpus(char *str)
{
	int value;
	if (get_option(&str, &value) && value > 0 && value < nr_cpu_ids)
		nr_cpu_ids = value;
	return 0;
}
early_param("nr_cpus", nrcpus);

// ---------------------------------------------------------------- queues

enum : u16 {
	CSD_FLAG_LOCK = 0x01,
	CSD_FLAG_WAIT = 0x02,
};

struct call_function_data {
	struct call_single_data *csd; // one record per target processor
	struct cpumask cpumask;       // targets of the current request
};

static DEFINE_PER_CPU_SHARED_ALIGNED(struct call_function_data, cfd_data);
static DEFINE_PER_CPU_SHARED_ALIGNED(struct llist_head, call_single_queue);
static DEFINE_PER_CPU_SHARED_ALIGNED(struct call_single_data, csd_data);

static u16 csd_flags(const struct call_single_data *csd)
{
	return __atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE);
}

static void csd_lock_wait(struct call_single_data *csd)
{
	while (csd_flags(csd) & CSD_FLAG_LOCK)
		cpu_relax();
}

static void csd_lock(struct call_single_data *csd)
{
	csd_lock_wait(csd);
	csd->flags |= CSD_FLAG_LOCK;
	// The lock is seen before the fields are filled in.
	__sync_synchronize();
}

static void csd_unlock(struct call_single_data *csd)
{
	WARN_ON((csd->flags & CSD_FLAG_WAIT) && !(csd->flags & CSD_FLAG_LOCK));
	__sync_synchronize();
	__atomic_store_n(&csd->flags, static_cast<u16>(csd->flags & ~CSD_FLAG_LOCK), __ATOMIC_RELEASE);
}

// Runs this processor's queue in arrival order; interrupts are off.
static void flush_smp_call_function_queue(bool warn_cpu_offline)
{
	WARN_ON(!irqs_disabled());
	struct llist_node *entry = llist_del_all(this_cpu_ptr(&call_single_queue));
	entry = llist_reverse_order(entry);

	static bool warned;
	if (unlikely(warn_cpu_offline && !cpu_online(smp_processor_id()) && !warned && entry)) {
		warned = true;
		WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
		for (struct llist_node *n = entry; n; n = n->next)
			pr_warn("IPI callback %pS sent to offline CPU\n",
				reinterpret_cast<void *>(container_of(n, struct call_single_data, llist)->func));
	}

	while (entry) {
		struct llist_node *next = entry->next;
		auto *csd = container_of(entry, struct call_single_data, llist);
		csd->func(csd->info);
		csd_unlock(csd);
		entry = next;
	}
}

extern "C" void generic_smp_call_function_single_interrupt(void)
{
	flush_smp_call_function_queue(true);
}

static int hotplug_cfd(struct notifier_block *, unsigned long action, void *hcpu)
{
	const unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	struct call_function_data *cfd = &per_cpu(cfd_data, cpu);

	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE:
		cpumask_clear(&cfd->cpumask);
		if (!cfd->csd) {
			cfd->csd = static_cast<struct call_single_data *>(
				kcalloc(static_cast<size_t>(nr_cpu_ids), sizeof(*cfd->csd), GFP_KERNEL));
			if (!cfd->csd)
				return notifier_from_errno(-ENOMEM);
		}
		break;
	case CPU_EV_UP_CANCELED:
	case CPU_EV_DEAD:
		kfree(cfd->csd);
		cfd->csd = nullptr;
		break;
	case CPU_EV_DYING:
		// Requests whose interrupt has not arrived run before the
		// processor leaves.
		flush_smp_call_function_queue(false);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block hotplug_cfd_notifier = {hotplug_cfd, nullptr, 0};

extern "C" void __init call_function_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		init_llist_head(&per_cpu(call_single_queue, cpu));
	hotplug_cfd(&hotplug_cfd_notifier, CPU_EV_UP_PREPARE,
		    reinterpret_cast<void *>(static_cast<unsigned long>(smp_processor_id())));
	register_cpu_notifier(&hotplug_cfd_notifier);
}

// ---------------------------------------------------------------- calls

static int generic_exec_single(int cpu, struct call_single_data *csd, smp_call_func_t func, void *info,
			       int wait)
{
	if (cpu == smp_processor_id()) {
		IrqSaveGuard irqs_off;
		func(info);
		return 0;
	}
	if (static_cast<unsigned>(cpu) >= static_cast<unsigned>(nr_cpu_ids) || !cpu_online(cpu))
		return -ENXIO;

	struct call_single_data on_stack = {};
	if (!csd) {
		csd = wait ? &on_stack : this_cpu_ptr(&csd_data);
	}
	csd_lock(csd);
	csd->func = func;
	csd->info = info;
	if (wait)
		csd->flags |= CSD_FLAG_WAIT;

	// A list that was not empty has an interrupt on its way already.
	if (llist_add(&csd->llist, &per_cpu(call_single_queue, cpu)))
		smp_ops.send_call_func_single_ipi(cpu);
	if (wait)
		csd_lock_wait(csd);
	return 0;
}

// Interrupts off on an online processor risk a deadlock with a processor
// that waits on this one.
static void warn_irqs_disabled(bool many)
{
	WARN_ON_ONCE(cpu_online(smp_processor_id()) && irqs_disabled() && !oops_in_progress &&
		     (!many || !early_boot_irqs_disabled));
}

extern "C" int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	PreemptDisableGuard pinned;
	warn_irqs_disabled(false);
	int err = generic_exec_single(cpu, nullptr, func, info, wait);
	return err;
}
EXPORT_SYMBOL(smp_call_function_single);

extern "C" int smp_call_function_single_async(int cpu, struct call_single_data *csd)
{
	PreemptDisableGuard pinned;
	return generic_exec_single(cpu, csd, csd->func, csd->info, 0);
}
EXPORT_SYMBOL_GPL(smp_call_function_single_async);

extern "C" int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
	PreemptDisableGuard pinned;
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	if (!cpumask_test_cpu(cpu, mask)) {
		// One of the mask on this processor's node, else any online one.
		const int node = cpu_to_node(static_cast<int>(cpu));
		unsigned int c;
		cpu = static_cast<unsigned int>(nr_cpu_ids);
		for_each_cpu(c, mask) {
			if (cpu_online(static_cast<int>(c)) && cpu_to_node(static_cast<int>(c)) == node) {
				cpu = c;
				break;
			}
		}
		if (cpu >= static_cast<unsigned int>(nr_cpu_ids))
			cpu = cpumask_any_and(mask, cpu_online_mask);
	}
	return smp_call_function_single(static_cast<int>(cpu), func, info, wait);
}
EXPORT_SYMBOL_GPL(smp_call_function_any);

extern "C" void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	const unsigned int this_cpu = static_cast<unsigned int>(smp_processor_id());
	warn_irqs_disabled(true);

	unsigned int cpu = cpumask_first_and(mask, cpu_online_mask);
	if (cpu == this_cpu)
		cpu = cpumask_next_and(static_cast<int>(cpu), mask, cpu_online_mask);
	if (cpu >= static_cast<unsigned int>(nr_cpu_ids))
		return;
	unsigned int next_cpu = cpumask_next_and(static_cast<int>(cpu), mask, cpu_online_mask);
	if (next_cpu == this_cpu)
		next_cpu = cpumask_next_and(static_cast<int>(next_cpu), mask, cpu_online_mask);
	if (next_cpu >= static_cast<unsigned int>(nr_cpu_ids)) {
		generic_exec_single(static_cast<int>(cpu), nullptr, func, info, wait);
		return;
	}

	struct call_function_data *cfd = this_cpu_ptr(&cfd_data);
	cpumask_and(&cfd->cpumask, mask, cpu_online_mask);
	cpumask_clear_cpu(this_cpu, &cfd->cpumask);
	if (unlikely(!cpumask_weight(&cfd->cpumask)))
		return;

	unsigned int c;
	for_each_cpu(c, &cfd->cpumask) {
		struct call_single_data *csd = &cfd->csd[c];
		csd_lock(csd);
		csd->func = func;
		csd->info = info;
		llist_add(&csd->llist, &per_cpu(call_single_queue, c));
	}
	smp_ops.send_call_func_ipi(&cfd->cpumask);
	if (wait) {
		for_each_cpu(c, &cfd->cpumask)
			csd_lock_wait(&cfd->csd[c]);
	}
}
EXPORT_SYMBOL(smp_call_function_many);

extern "C" int smp_call_function(smp_call_func_t func, void *info, int wait)
{
	PreemptDisableGuard pinned;
	smp_call_function_many(cpu_online_mask, func, info, wait != 0);
	return 0;
}
EXPORT_SYMBOL(smp_call_function);

extern "C" int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	PreemptDisableGuard pinned;
	int ret = smp_call_function(func, info, wait);
	IrqSaveGuard irqs_off;
	func(info);
	return ret;
}
EXPORT_SYMBOL(on_each_cpu);

extern "C" void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	PreemptDisableGuard pinned;
	smp_call_function_many(mask, func, info, wait);
	if (cpumask_test_cpu(static_cast<unsigned>(smp_processor_id()), mask)) {
		IrqSaveGuard irqs_off;
		func(info);
	}
}
EXPORT_SYMBOL(on_each_cpu_mask);

extern "C" void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info,
				 bool wait, gfp_t gfp_flags)
{
	if (gfp_flags & GFP_WAIT)
		might_sleep();
	struct cpumask cpus;
	cpumask_clear(&cpus);
	PreemptDisableGuard pinned;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cond_func(static_cast<int>(cpu), info))
			cpumask_set_cpu(cpu, &cpus);
	}
	on_each_cpu_mask(&cpus, func, info, wait);
}
EXPORT_SYMBOL(on_each_cpu_cond);

static void do_nothing(void *)
{
}

extern "C" void kick_all_cpus_sync(void)
{
	__sync_synchronize();
	smp_call_function(do_nothing, nullptr, 1);
}
EXPORT_SYMBOL_GPL(kick_all_cpus_sync);

// ---------------------------------------------------------------- start-up

// Brings up the present processors in number order, each with the idle
// task made for it first, until setup_max_cpus are online; a processor
// that fails to start is left offline and the boot goes on.
extern "C" void __init smp_init(void)
{
	idle_threads_init();
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (num_online_cpus() >= setup_max_cpus)
			break;
		if (!cpu_online(static_cast<int>(cpu)))
			cpu_up(cpu);
	}
	smp_announce();
	smp_ops.smp_cpus_done(setup_max_cpus);
}
