// CPU reverse maps: for each processor, the nearest of several objects
// (typically a device's receive queues through their interrupts), kept up
// to date from interrupt-affinity changes.
#pragma once

#include <varno/gfp.h>
#include <varno/interrupt.h>
#include <varno/kref.h>
#include <varno/types.h>

struct cpumask;

struct cpu_rmap {
	struct kref refcount;
	u16 size; // capacity of objects
	u16 used;
	void **obj; // in the same allocation, after near
	struct {
		u16 index;
		u16 dist; // CPU_RMAP_DIST_INF: not yet known
	} near[];
};
inline constexpr u16 CPU_RMAP_DIST_INF = 0xffff;


extern "C" {
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(struct cpu_rmap *rmap);
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);
int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(struct cpu_rmap *rmap);

// The interrupt subsystem's affinity notifiers; absent until it provides them.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
	__attribute__((weak));
// The processor topology: hyper-thread siblings, the core package, and the
// NUMA node's processors. The architecture gives the first two from the
// maps its processor start-up records; where a hook is absent (host tests
// that give none) each processor stands alone in its package and the
// online processors form one node.
const struct cpumask *topology_thread_cpumask(int cpu) __attribute__((weak));
const struct cpumask *topology_core_cpumask(int cpu) __attribute__((weak));
const struct cpumask *cpumask_of_cpu_node(int cpu) __attribute__((weak));
}

static inline u16 cpu_rmap_lookup_index(struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->near[cpu].index;
}

static inline void *cpu_rmap_lookup_obj(struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->obj[rmap->near[cpu].index];
}
