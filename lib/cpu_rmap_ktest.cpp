// CPU reverse maps on the running machine's topology: a processor next to
// an object's processor takes that object at the distance their shared
// thread, package or node gives.
#include <asm/smp.h>
#include <varno/cpu_rmap.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/ktest_wait.h>
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/topology.h>

namespace {

// The distance the topology gives between two processors, or
// CPU_RMAP_DIST_INF when they share not even a node.
u16 expected_distance(int cpu, int other)
{
	if (cpumask_test_cpu(static_cast<unsigned int>(other), &per_cpu(cpu_sibling_map, cpu)))
		return 1;
	if (cpumask_test_cpu(static_cast<unsigned int>(other), &per_cpu(cpu_core_map, cpu)))
		return 2;
	int node = cpu_to_node(cpu);
	if (node < 0 || cpumask_test_cpu(static_cast<unsigned int>(other), cpumask_of_node(node)))
		return 3;
	return CPU_RMAP_DIST_INF;
}

} // namespace

KTEST(cpu_rmap, neighbours_take_the_nearest_object_by_topology)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	const int first = static_cast<int>(cpumask_first(cpu_online_mask));
	const int second = static_cast<int>(cpumask_next(first, cpu_online_mask));
	// On one package of two cores (the usual test machine) it is 2, where
	// a map blind to the topology would say 3.
	pr_info("cpu_rmap: processors %d and %d are at distance %u\n", first, second,
		static_cast<unsigned int>(expected_distance(second, first)));

	struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
	KT_ASSERT(rmap != nullptr);
	int objs[2];
	KT_EXPECT_EQ(cpu_rmap_add(rmap, &objs[0]), 0);
	KT_EXPECT_EQ(cpu_rmap_add(rmap, &objs[1]), 1);
	KT_EXPECT_EQ(cpu_rmap_update(rmap, 0, cpumask_of(static_cast<unsigned int>(first))), 0);
	KT_EXPECT_EQ(rmap->near[first].index, 0);
	KT_EXPECT_EQ(rmap->near[first].dist, 0);
	KT_EXPECT_EQ(rmap->near[second].index, 0);
	KT_EXPECT_EQ(rmap->near[second].dist, expected_distance(second, first));
	KT_EXPECT(cpu_rmap_lookup_obj(rmap, static_cast<unsigned int>(second)) == &objs[0]);

	// The second object on the second processor: each is nearest its own.
	KT_EXPECT_EQ(cpu_rmap_update(rmap, 1, cpumask_of(static_cast<unsigned int>(second))), 0);
	KT_EXPECT_EQ(rmap->near[second].index, 1);
	KT_EXPECT_EQ(rmap->near[second].dist, 0);
	KT_EXPECT_EQ(rmap->near[first].index, 0);
	KT_EXPECT_EQ(rmap->near[first].dist, 0);
	KT_EXPECT_EQ(cpu_rmap_put(rmap), 1);
}

// The topology hooks the block layer's queue map and the clock check ask
// give the maps processor start-up recorded, each holding its processor.
KTEST(cpu_rmap, topology_hooks_give_the_recorded_sibling_and_package_maps)
{
	KT_ASSERT(topology_thread_cpumask != nullptr && topology_core_cpumask != nullptr);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const int c = static_cast<int>(cpu);
		KT_EXPECT(topology_thread_cpumask(c) == &per_cpu(cpu_sibling_map, c));
		KT_EXPECT(topology_core_cpumask(c) == &per_cpu(cpu_core_map, c));
		KT_EXPECT(cpumask_test_cpu(cpu, topology_thread_cpumask(c)));
		KT_EXPECT(cpumask_test_cpu(cpu, topology_core_cpumask(c)));
	}
}

namespace {

int rmap_accept_affinity(struct irq_data *, const struct cpumask *, bool)
{
	return IRQ_SET_MASK_OK;
}

struct irq_chip rmap_movable_chip;

} // namespace

// An interrupt added to a map moves its object with the interrupt's
// affinity; freeing the map unhooks the interrupt, whose glue then drops
// the reference it held on the map.
KTEST(cpu_rmap, interrupt_glue_follows_affinity_and_is_released)
{
	const unsigned int cpu = cpumask_first(cpu_online_mask);
	int irq = irq_alloc_desc(0);
	KT_ASSERT(irq > 0);
	unsigned int n = static_cast<unsigned int>(irq);
	rmap_movable_chip = dummy_irq_chip;
	rmap_movable_chip.name = "ktest-rmap";
	rmap_movable_chip.irq_set_affinity = rmap_accept_affinity;
	irq_set_chip_and_handler(n, &rmap_movable_chip, handle_simple_irq);

	struct cpu_rmap *rmap = alloc_cpu_rmap(1, GFP_KERNEL);
	KT_ASSERT(rmap != nullptr);
	KT_EXPECT_EQ(irq_cpu_rmap_add(rmap, irq), 0);
	KT_EXPECT_EQ(rmap->used, 1);
	// The glue holds a reference of its own.
	KT_EXPECT_EQ(atomic_read(&rmap->refcount.refcount), 2);

	KT_EXPECT_EQ(irq_set_affinity(n, cpumask_of(cpu)), 0);
	// The notification runs from work: wait for the map to show it.
	ktest_wait_until([&] { return READ_ONCE(rmap->near[cpu].dist) == 0; });
	KT_EXPECT_EQ(rmap->near[cpu].index, 0);

	// Keep a reference past the free to see the glue's go.
	kref_get(&rmap->refcount);
	free_irq_cpu_rmap(rmap);
	ktest_wait_until([&] { return atomic_read(&rmap->refcount.refcount) == 1; });
	KT_EXPECT_EQ(cpu_rmap_put(rmap), 1);
	irq_free_desc(n);
}
