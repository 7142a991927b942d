// The cache leaves of the running processor agree with what identification
// recorded in boot_cpu_data, and every online processor has its device
// with the topology and cache directories.
#include "cpu.h"

#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/sprintf.h>

extern "C" int cpuid4_cache_lookup_regs(int index, struct _cpuid4_info_regs *leaf);

namespace {

struct kernfs_node *child(struct kernfs_node *dir, const char *name) { return ktest_sysfs_child(dir, name); }

} // namespace

KTEST(cacheinfo, leaves_agree_with_boot_cpu_data)
{
	if (num_cache_leaves == 0)
		KT_SKIP("no deterministic cache leaves");
	_cpuid4_info_regs leaves[16];
	unsigned int n = num_cache_leaves < 16 ? num_cache_leaves : 16;
	int rc[16];
	_cpuid4_info_regs extra;
	preempt_disable(); // all leaves from one processor
	for (unsigned int i = 0; i < n; i++)
		rc[i] = cpuid4_cache_lookup_regs(static_cast<int>(i), &leaves[i]);
	int past_end = cpuid4_cache_lookup_regs(static_cast<int>(num_cache_leaves), &extra);
	preempt_enable();
	for (unsigned int i = 0; i < n; i++)
		KT_ASSERT_EQ(rc[i], 0);
	KT_EXPECT_EQ(past_end, -EIO);

	unsigned long top_kb = 0, l2_kb = 0;
	unsigned int top_level = 0;
	for (unsigned int i = 0; i < n; i++) {
		const _cpuid4_info_regs &l = leaves[i];
		unsigned int level = cpuid4_level(l);
		KT_EXPECT(level >= 1 && level <= 3);
		KT_EXPECT(cpuid4_type(l) >= 1 && cpuid4_type(l) <= 3);
		KT_EXPECT_EQ(l.size, cpuid4_sets(l) * cpuid4_line_size(l) * cpuid4_partitions(l) * cpuid4_ways(l));
		if (level == 2)
			l2_kb = l.size / 1024;
		if (level >= top_level) {
			top_level = level;
			top_kb = l.size / 1024;
		}
	}
	KT_EXPECT_EQ(cpuid4_level(leaves[0]), 1u);
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL)
		KT_EXPECT_EQ(static_cast<int>(top_kb), boot_cpu_data.x86_cache_size); // the last level
	else if (l2_kb)
		KT_EXPECT_EQ(static_cast<int>(l2_kb), boot_cpu_data.x86_cache_size); // AMD shows the L2
}

KTEST(cacheinfo, online_processors_have_cache_and_topology_directories)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct device *dev = get_cpu_device(cpu);
		KT_ASSERT(dev != nullptr);
		KT_EXPECT(dev->bus == &cpu_subsys);
		KT_EXPECT(dev->kobj.parent == &cpu_subsys.dev_root->kobj);
		struct kernfs_node *topology = child(dev->kobj.sd, "topology");
		KT_EXPECT(child(topology, "core_siblings_list") != nullptr);
		KT_EXPECT(child(topology, "physical_package_id") != nullptr);
		struct kernfs_node *cache = child(dev->kobj.sd, "cache");
		if (num_cache_leaves == 0) {
			KT_EXPECT(cache == nullptr);
			continue;
		}
		char name[16];
		for (unsigned int i = 0; i < num_cache_leaves; i++) {
			snprintf(name, sizeof(name), "index%u", i);
			struct kernfs_node *index = child(cache, name);
			KT_EXPECT(child(index, "shared_cpu_list") != nullptr);
			KT_EXPECT(child(index, "cache_disable_0") == nullptr); // no northbridge
		}
		snprintf(name, sizeof(name), "index%u", num_cache_leaves);
		KT_EXPECT(child(cache, name) == nullptr);
	}
	KT_EXPECT(get_cpu_device(static_cast<unsigned int>(nr_cpu_ids)) == nullptr);
	KT_EXPECT(!cpu_is_hotpluggable(0));
}
