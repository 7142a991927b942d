// Node devices from inside: the device of every online node, the links
// to its processors, and the memory notifier's work that keeps a node's
// huge-page files.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/memory_hotplug.h>
#include <varno/mmzone.h>
#include <varno/node.h>
#include <varno/sprintf.h>
#include <varno/topology.h>

namespace {

constexpr const char *node_file_names[] = {"cpumap", "cpulist", "meminfo", "numastat", "distance", "vmstat"};

bool has_entry(struct kobject *kobj, const char *name) { return ktest_sysfs_has(kobj->sd, name); }

} // namespace

KTEST(node_devices, every_online_node_has_a_device_linked_to_its_processors)
{
	int nid;
	for_each_online_node(nid) {
		struct node *node = node_devices[nid];
		KT_ASSERT(node);
		KT_EXPECT_EQ(node->dev.id, static_cast<u32>(nid));
		for (const char *file : node_file_names)
			KT_EXPECT(has_entry(&node->dev.kobj, file));
	}
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct device *dev = get_cpu_device(cpu);
		KT_ASSERT(dev);
		char name[16];
		snprintf(name, sizeof(name), "node%d", cpu_to_node(static_cast<int>(cpu)));
		KT_EXPECT(has_entry(&dev->kobj, name));
		snprintf(name, sizeof(name), "cpu%u", cpu);
		KT_EXPECT(has_entry(&node_devices[cpu_to_node(static_cast<int>(cpu))]->dev.kobj, name));
	}
}

KTEST(node_devices, memory_coming_online_refreshes_the_nodes_huge_page_files)
{
	struct node *node = node_devices[0];
	KT_ASSERT(node);
	KT_ASSERT(node_state(0, N_MEMORY));
	struct memory_notify arg = {0, 0, -1, -1, 0};
	memory_notify(MEM_ONLINE, &arg);
	flush_work(&node->node_work);
	// Node 0 keeps memory, so its huge-page directory stays.
	KT_EXPECT(has_entry(&node->dev.kobj, "hugepages"));
	// No node changed state: nothing is queued for any node.
	arg.status_change_nid = -1;
	memory_notify(MEM_OFFLINE, &arg);
	flush_work(&node->node_work);
	KT_EXPECT(has_entry(&node->dev.kobj, "hugepages"));
}
