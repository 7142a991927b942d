// Processor-set searches that are too large to inline.
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>

// The memory node of a processor, kept by the memory-node code. Until that
// code exists every processor is on node 0.
extern "C" int cpu_to_node(int cpu) __attribute__((weak));

extern "C" int cpumask_next_and(int n, const struct cpumask *a, const struct cpumask *b)
{
	while ((n = static_cast<int>(cpumask_next(n, a))) < nr_cpu_ids)
		if (cpumask_test_cpu(n, b))
			break;
	return n;
}
EXPORT_SYMBOL(cpumask_next_and);

extern "C" int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
	int i;
	for_each_cpu(i, mask)
		if (static_cast<unsigned int>(i) != cpu)
			break;
	return i;
}
EXPORT_SYMBOL(cpumask_any_but);

extern "C" int __first_cpu(const cpumask_t *srcp)
{
	return static_cast<int>(find_first_bit(srcp->bits, NR_CPUS));
}
EXPORT_SYMBOL(__first_cpu);

extern "C" int __next_cpu(int n, const cpumask_t *srcp)
{
	return static_cast<int>(find_next_bit(srcp->bits, NR_CPUS, static_cast<unsigned long>(n + 1)));
}
EXPORT_SYMBOL(__next_cpu);

extern "C" int __next_cpu_nr(int n, const cpumask_t *srcp)
{
	int next = static_cast<int>(find_next_bit(srcp->bits, static_cast<unsigned long>(nr_cpu_ids),
						  static_cast<unsigned long>(n + 1)));
	return next < nr_cpu_ids ? next : nr_cpu_ids;
}
EXPORT_SYMBOL(__next_cpu_nr);

namespace {

int node_of(int cpu)
{
	return cpu_to_node ? cpu_to_node(cpu) : 0;
}

} // namespace

extern "C" int cpumask_set_cpu_local_first(int i, int numa_node, struct cpumask *dst)
{
	int online = static_cast<int>(num_online_cpus());
	if (online == 0 || i < 0)
		return -EAGAIN;
	i %= online;

	// Candidates: on the node (local) first, then off it.
	bool want_local = true;
	if (numa_node != -1) {
		int n = 0, cpu;
		for_each_cpu(cpu, cpu_online_mask)
			if (node_of(cpu) == numa_node)
				n++;
		if (i >= n) {
			i -= n;
			want_local = false;
		}
	}

	int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		if (numa_node != -1 && (node_of(cpu) == numa_node) != want_local)
			continue;
		if (i-- == 0) {
			cpumask_set_cpu(static_cast<unsigned int>(cpu), dst);
			return 0;
		}
	}
	return -EAGAIN;
}
EXPORT_SYMBOL(cpumask_set_cpu_local_first);
