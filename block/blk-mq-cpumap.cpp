// The map from processors to hardware queues, and the fan-out of
// processor hotplug events to every hardware context.
#include <varno/blk-mq.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpu_rmap.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/slab.h>

#include "blk-mq-rules.h"
#include "blk-mq.h"

#include <asm/numa.h>

namespace {

// Registered hardware contexts, in registration order. Callbacks may
// sleep (they allocate request maps), hence a mutex.
constinit DEFINE_MUTEX(blk_mq_cpu_notify_lock);
constinit LIST_HEAD(blk_mq_cpu_notify_list);

unsigned int first_sibling(unsigned int cpu)
{
	const struct cpumask *siblings = topology_thread_cpumask ? topology_thread_cpumask(static_cast<int>(cpu)) : nullptr;
	if (!siblings || cpumask_empty(siblings))
		return cpu;
	return cpumask_first(siblings);
}

int blk_mq_main_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	// These two run with interrupts off, where the mutex cannot be taken;
	// no hardware context acts on them.
	const unsigned long event = action & ~CPU_EV_FROZEN;
	if (event == CPU_EV_DYING || event == CPU_EV_STARTING)
		return NOTIFY_OK;
	MutexGuard guard(blk_mq_cpu_notify_lock);
	struct blk_mq_cpu_notifier *notify;
	list_for_each_entry(notify, &blk_mq_cpu_notify_list, list) {
		int ret = notify->notify(notify->data, action, cpu);
		if (ret != NOTIFY_OK)
			return ret;
	}
	return NOTIFY_OK;
}

constinit struct notifier_block blk_mq_main_cpu_notifier = {
	.notifier_call = blk_mq_main_cpu_notify,
	.next = nullptr,
	.priority = 0,
};

} // namespace

extern "C" {

void blk_mq_init_cpu_notifier(struct blk_mq_cpu_notifier *notifier, int (*fn)(void *, unsigned long, unsigned int),
			      void *data)
{
	notifier->notify = fn;
	notifier->data = data;
	INIT_LIST_HEAD(&notifier->list);
}

void blk_mq_register_cpu_notifier(struct blk_mq_cpu_notifier *notifier)
{
	BUG_ON(!notifier->notify);
	MutexGuard guard(blk_mq_cpu_notify_lock);
	list_add_tail(&notifier->list, &blk_mq_cpu_notify_list);
}

void blk_mq_unregister_cpu_notifier(struct blk_mq_cpu_notifier *notifier)
{
	MutexGuard guard(blk_mq_cpu_notify_lock);
	list_del_init(&notifier->list);
}

void blk_mq_cpu_init(void)
{
	register_cpu_notifier(&blk_mq_main_cpu_notifier);
}

int blk_mq_update_queue_map(unsigned int *map, unsigned int nr_queues)
{
	blk_mq_rules::update_queue_map(
		map, nr_queues, static_cast<unsigned int>(nr_cpu_ids), [](unsigned int cpu) { return cpu_online(cpu); },
		first_sibling);
	return 0;
}

unsigned int *blk_mq_make_queue_map(struct blk_mq_tag_set *set)
{
	auto *map = static_cast<unsigned int *>(
		kzalloc_node(sizeof(unsigned int) * static_cast<size_t>(nr_cpu_ids), GFP_KERNEL, set->numa_node));
	if (!map)
		return nullptr;
	if (!blk_mq_update_queue_map(map, set->nr_hw_queues))
		return map;
	kfree(map);
	return nullptr;
}

int blk_mq_hw_queue_to_node(unsigned int *mq_map, unsigned int index)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		if (index == mq_map[cpu])
			return cpu_to_node(cpu);
	}
	return -1;
}

} // extern "C"
