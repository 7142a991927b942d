// CPU reverse maps. Distances: 0 the object's affinity holds the
// processor, 1 a hyper-thread sibling's does, 2 a processor of the same
// package, 3 one of the same NUMA node.
#include <varno/bug.h>
#include <varno/cpu_rmap.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#ifndef VARNO_HOST_TEST
#include <varno/topology.h>
#endif

namespace {

// The neighbourhoods come from the processor topology the architecture
// gives (in the kernel, what the boot processor and each secondary
// recorded as they came up); a test may supply its own.
const cpumask *thread_siblings(int cpu)
{
	return topology_thread_cpumask ? topology_thread_cpumask(cpu) : cpumask_of(cpu);
}

const cpumask *core_siblings(int cpu)
{
	return topology_core_cpumask ? topology_core_cpumask(cpu) : cpumask_of(cpu);
}

const cpumask *node_cpus(int cpu)
{
	if (cpumask_of_cpu_node)
		return cpumask_of_cpu_node(cpu);
#ifndef VARNO_HOST_TEST
	// A processor not yet placed on a node counts with every online one.
	if (int node = cpu_to_node(cpu); node >= 0 && node < MAX_NUMNODES)
		return cpumask_of_node(node);
#endif
	return cpu_online_mask;
}

// Gives cpu the nearest object among its neighbours at distance `dist`
// or closer, if that is nearer than what it has.
bool cpu_rmap_copy_neigh(cpu_rmap *rmap, unsigned int cpu, const cpumask *mask, u16 dist)
{
	int neigh;
	for_each_cpu(neigh, mask) {
		if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
			rmap->near[cpu].index = rmap->near[neigh].index;
			rmap->near[cpu].dist = dist;
			return true;
		}
	}
	return false;
}

void cpu_rmap_release(struct kref *ref)
{
	kfree(container_of(ref, cpu_rmap, refcount));
}

void cpu_rmap_get(cpu_rmap *rmap)
{
	kref_get(&rmap->refcount);
}

struct irq_glue {
	struct irq_affinity_notify notify;
	struct cpu_rmap *rmap;
	u16 index;
};

void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const struct cpumask *mask)
{
	auto *glue = container_of(notify, irq_glue, notify);
	int rc = cpu_rmap_update(glue->rmap, glue->index, mask);
	if (rc)
		pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

void irq_cpu_rmap_release(struct kref *ref)
{
	auto *glue = container_of(ref, irq_glue, notify.kref);
	cpu_rmap_put(glue->rmap);
	kfree(glue);
}

} // namespace

extern "C" struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
	// The object indices are 16 bits.
	if (size > 0xffff)
		return nullptr;
	size_t obj_offset = sizeof(cpu_rmap) + nr_cpu_ids * sizeof(((cpu_rmap *)nullptr)->near[0]);
	obj_offset = (obj_offset + sizeof(void *) - 1) & ~(sizeof(void *) - 1);
	auto *rmap = static_cast<cpu_rmap *>(kzalloc(obj_offset + size * sizeof(void *), flags));
	if (!rmap)
		return nullptr;
	kref_init(&rmap->refcount);
	rmap->obj = reinterpret_cast<void **>(reinterpret_cast<char *>(rmap) + obj_offset);

	// Until affinities are known, spread the processors over the objects.
	int cpu;
	for_each_possible_cpu(cpu) {
		rmap->near[cpu].index = size ? cpu % size : 0;
		rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
	}
	rmap->size = static_cast<u16>(size);
	return rmap;
}

extern "C" int cpu_rmap_put(struct cpu_rmap *rmap)
{
	return kref_put(&rmap->refcount, cpu_rmap_release);
}

extern "C" int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
	BUG_ON(rmap->used >= rmap->size);
	u16 index = rmap->used++;
	rmap->obj[index] = obj;
	return index;
}

extern "C" int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
	cpumask_var_t update_mask;
	int cpu;

	cpumask_clear(update_mask);

	// Processors this object was nearest to start again.
	for_each_online_cpu(cpu) {
		if (rmap->near[cpu].index == index) {
			rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
			cpumask_set_cpu(cpu, update_mask);
		}
	}

	// The object's own processors are at distance 0; their nodes change.
	for_each_cpu(cpu, affinity) {
		if (!cpu_below_nr_cpu_ids(cpu))
			break;
		rmap->near[cpu].index = index;
		rmap->near[cpu].dist = 0;
		cpumask_or(update_mask, update_mask, node_cpus(cpu));
	}

	for_each_cpu(cpu, update_mask) {
		if (cpu_rmap_copy_neigh(rmap, cpu, thread_siblings(cpu), 1))
			continue;
		if (cpu_rmap_copy_neigh(rmap, cpu, core_siblings(cpu), 2))
			continue;
		cpu_rmap_copy_neigh(rmap, cpu, node_cpus(cpu), 3);
	}
	return 0;
}

extern "C" int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
	auto *glue = static_cast<irq_glue *>(kzalloc(sizeof(irq_glue), GFP_KERNEL));
	if (!glue)
		return -ENOMEM;
	glue->notify.irq = static_cast<unsigned int>(irq);
	glue->notify.notify = irq_cpu_rmap_notify;
	glue->notify.release = irq_cpu_rmap_release;
	glue->rmap = rmap;
	WARN_ON_ONCE(atomic_read(&rmap->refcount.refcount) <= 0);
	cpu_rmap_get(rmap);
	glue->index = static_cast<u16>(cpu_rmap_add(rmap, glue));
	int rc = irq_set_affinity_notifier ? irq_set_affinity_notifier(irq, &glue->notify) : -ENOSYS;
	if (rc) {
		cpu_rmap_put(glue->rmap);
		// The object slot stays taken, holding nothing.
		rmap->obj[glue->index] = nullptr;
		kfree(glue);
	}
	return rc;
}

extern "C" void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
	if (!rmap)
		return;
	for (u16 index = 0; index < rmap->used; index++) {
		auto *glue = static_cast<irq_glue *>(rmap->obj[index]);
		if (glue && irq_set_affinity_notifier)
			irq_set_affinity_notifier(glue->notify.irq, nullptr);
	}
	cpu_rmap_put(rmap);
}
