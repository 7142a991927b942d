// Memory node devices: the "node" system subsystem
// (/sys/devices/system/node) with one "nodeN" device an online node, the
// node-state lists at its root, and each node's processors, memory
// counters and distances. Other subsystems add their per-node files
// through the hooks called here (huge-page pools, compaction).
#include "base.h"

#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memory_hotplug.h>
#include <varno/notifier.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/node.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include <uapi/varno/sysinfo.h>

extern "C" {
constinit struct bus_type node_subsys = {
	.name = "node",
	.dev_name = "node",
};

struct node *node_devices[MAX_NUMNODES];
}

namespace {

// Lists and masks are cut to this many characters, then "\n".
constexpr int NODE_TEXT_MAX = 4094;

// Set once at start-up by the huge-page pools.
node_registration_func_t hugetlb_register_fn;
node_registration_func_t hugetlb_unregister_fn;

// A zone's counter, never below 0 (per-CPU differences fold late).
unsigned long node_page_state(int nid, enum zone_stat_item item)
{
	const pg_data_t *pgdat = NODE_DATA(nid);
	unsigned long sum = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		sum += zone_page_state(&pgdat->node_zones[i], item);
	return sum;
}

// Small pages in one transparent huge page.
constexpr unsigned long THP_SMALL_PAGES = 512;

constexpr unsigned long page_kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

ssize_t node_read_cpumap(bool list, struct device *dev, char *buf)
{
	const struct cpumask *mask = cpumask_of_node(static_cast<int>(dev->id));
	int n = list ? cpulist_scnprintf(buf, NODE_TEXT_MAX, mask) : cpumask_scnprintf(buf, NODE_TEXT_MAX, mask);
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

ssize_t cpumap_show(struct device *dev, struct device_attribute *, char *buf)
{
	return node_read_cpumap(false, dev, buf);
}

ssize_t cpulist_show(struct device *dev, struct device_attribute *, char *buf)
{
	return node_read_cpumap(true, dev, buf);
}

ssize_t meminfo_show(struct device *dev, struct device_attribute *, char *buf)
{
	const int nid = static_cast<int>(dev->id);
	struct sysinfo i;
	si_meminfo_node(&i, nid);
	auto state = [nid](enum zone_stat_item item) { return page_kb(node_page_state(nid, item)); };
	const unsigned long thp = node_page_state(nid, NR_ANON_TRANSPARENT_HUGEPAGES) * THP_SMALL_PAGES;
	int n = scnprintf(buf, PAGE_SIZE,
			  "Node %d MemTotal:       %8lu kB\n"
			  "Node %d MemFree:        %8lu kB\n"
			  "Node %d MemUsed:        %8lu kB\n"
			  "Node %d Active:         %8lu kB\n"
			  "Node %d Inactive:       %8lu kB\n"
			  "Node %d Active(anon):   %8lu kB\n"
			  "Node %d Inactive(anon): %8lu kB\n"
			  "Node %d Active(file):   %8lu kB\n"
			  "Node %d Inactive(file): %8lu kB\n"
			  "Node %d Unevictable:    %8lu kB\n"
			  "Node %d Mlocked:        %8lu kB\n",
			  nid, page_kb(i.totalram), nid, page_kb(i.freeram), nid,
			  page_kb(i.totalram - i.freeram), nid, state(NR_ACTIVE_ANON) + state(NR_ACTIVE_FILE),
			  nid, state(NR_INACTIVE_ANON) + state(NR_INACTIVE_FILE), nid, state(NR_ACTIVE_ANON),
			  nid, state(NR_INACTIVE_ANON), nid, state(NR_ACTIVE_FILE), nid,
			  state(NR_INACTIVE_FILE), nid, state(NR_UNEVICTABLE), nid, state(NR_MLOCK));
	n += scnprintf(buf + n, PAGE_SIZE - static_cast<size_t>(n),
		       "Node %d Dirty:          %8lu kB\n"
		       "Node %d Writeback:      %8lu kB\n"
		       "Node %d FilePages:      %8lu kB\n"
		       "Node %d Mapped:         %8lu kB\n"
		       "Node %d AnonPages:      %8lu kB\n"
		       "Node %d Shmem:          %8lu kB\n"
		       "Node %d KernelStack:    %8lu kB\n"
		       "Node %d PageTables:     %8lu kB\n"
		       "Node %d NFS_Unstable:   %8lu kB\n"
		       "Node %d Bounce:         %8lu kB\n"
		       "Node %d WritebackTmp:   %8lu kB\n"
		       "Node %d Slab:           %8lu kB\n"
		       "Node %d SReclaimable:   %8lu kB\n"
		       "Node %d SUnreclaim:     %8lu kB\n"
		       "Node %d AnonHugePages:  %8lu kB\n",
		       nid, state(NR_FILE_DIRTY), nid, state(NR_WRITEBACK), nid, state(NR_FILE_PAGES), nid,
		       state(NR_FILE_MAPPED), nid, page_kb(node_page_state(nid, NR_ANON_PAGES) + thp), nid,
		       state(NR_SHMEM), nid, node_page_state(nid, NR_KERNEL_STACK) * THREAD_SIZE / 1024, nid,
		       state(NR_PAGETABLE), nid, state(NR_UNSTABLE_NFS), nid, state(NR_BOUNCE), nid,
		       state(NR_WRITEBACK_TEMP), nid, state(NR_SLAB_RECLAIMABLE) + state(NR_SLAB_UNRECLAIMABLE),
		       nid, state(NR_SLAB_RECLAIMABLE), nid, state(NR_SLAB_UNRECLAIMABLE), nid, page_kb(thp));
	return n;
}

ssize_t numastat_show(struct device *dev, struct device_attribute *, char *buf)
{
	const int nid = static_cast<int>(dev->id);
	return scnprintf(buf, PAGE_SIZE,
			 "numa_hit %lu\nnuma_miss %lu\nnuma_foreign %lu\ninterleave_hit %lu\n"
			 "local_node %lu\nother_node %lu\n",
			 node_page_state(nid, NUMA_HIT), node_page_state(nid, NUMA_MISS),
			 node_page_state(nid, NUMA_FOREIGN), node_page_state(nid, NUMA_INTERLEAVE_HIT),
			 node_page_state(nid, NUMA_LOCAL), node_page_state(nid, NUMA_OTHER));
}

ssize_t distance_show(struct device *dev, struct device_attribute *, char *buf)
{
	const int nid = static_cast<int>(dev->id);
	int n = 0;
	int i;
	for_each_online_node(i)
		n += scnprintf(buf + n, PAGE_SIZE - static_cast<size_t>(n), "%s%d", n ? " " : "",
			       node_distance(nid, i));
	n += scnprintf(buf + n, PAGE_SIZE - static_cast<size_t>(n), "\n");
	return n;
}

ssize_t vmstat_show(struct device *dev, struct device_attribute *, char *buf)
{
	const int nid = static_cast<int>(dev->id);
	int n = 0;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		n += scnprintf(buf + n, PAGE_SIZE - static_cast<size_t>(n), "%s %lu\n", vmstat_text[i],
			       node_page_state(nid, static_cast<enum zone_stat_item>(i)));
	return n;
}

DEVICE_ATTR(cpumap, 0444, cpumap_show, nullptr);
DEVICE_ATTR(cpulist, 0444, cpulist_show, nullptr);
DEVICE_ATTR(meminfo, 0444, meminfo_show, nullptr);
DEVICE_ATTR(numastat, 0444, numastat_show, nullptr);
DEVICE_ATTR(distance, 0444, distance_show, nullptr);
DEVICE_ATTR(vmstat, 0444, vmstat_show, nullptr);

struct device_attribute *const node_files[] = {
	&dev_attr_cpumap, &dev_attr_cpulist, &dev_attr_meminfo,
	&dev_attr_numastat, &dev_attr_distance, &dev_attr_vmstat,
};

// The root's lists of nodes by state.
template <enum node_states State> ssize_t node_state_show(struct device *, struct device_attribute *, char *buf)
{
	int n = nodelist_scnprintf(buf, NODE_TEXT_MAX, node_states[State]);
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

struct device_attribute dev_attr_possible = {{"possible", 0444}, node_state_show<N_POSSIBLE>, nullptr};
struct device_attribute dev_attr_online = {{"online", 0444}, node_state_show<N_ONLINE>, nullptr};
struct device_attribute dev_attr_has_normal_memory = {
	{"has_normal_memory", 0444}, node_state_show<N_NORMAL_MEMORY>, nullptr};
struct device_attribute dev_attr_has_cpu = {{"has_cpu", 0444}, node_state_show<N_CPU>, nullptr};

struct attribute *node_state_attrs[] = {
	&dev_attr_possible.attr, &dev_attr_online.attr, &dev_attr_has_normal_memory.attr,
	&dev_attr_has_cpu.attr, nullptr,
};

constinit struct attribute_group memory_root_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = node_state_attrs,
	.bin_attrs = nullptr,
};

const struct attribute_group *memory_root_attr_groups[] = {&memory_root_attr_group, nullptr};

void node_device_release(struct device *dev)
{
	struct node *node = container_of(dev, struct node, dev);
	flush_work(&node->node_work);
	kfree(node);
}

// Runs from the system work queue, never inside the memory notifier.
void node_hugetlb_work(struct work_struct *work)
{
	struct node *node = container_of(work, struct node, node_work);
	if (hugetlb_register_fn && node_state(static_cast<int>(node->dev.id), N_MEMORY))
		hugetlb_register_fn(node);
	else if (hugetlb_unregister_fn)
		hugetlb_unregister_fn(node);
}

int node_memory_callback(struct notifier_block *, unsigned long action, void *arg)
{
	const auto *mnb = static_cast<const struct memory_notify *>(arg);
	const int nid = mnb->status_change_nid;
	if ((action == MEM_ONLINE || action == MEM_OFFLINE) && nid >= 0 && nid < MAX_NUMNODES &&
	    node_devices[nid])
		schedule_work(&node_devices[nid]->node_work);
	return NOTIFY_OK;
}

constinit struct notifier_block node_memory_nb = {node_memory_callback, nullptr, 2};

int register_node(struct node *node, int num)
{
	node->dev.id = static_cast<u32>(num);
	node->dev.bus = &node_subsys;
	node->dev.release = node_device_release;
	int error = device_register(&node->dev);
	if (error) {
		// The release frees the record.
		node_devices[num] = nullptr;
		put_device(&node->dev);
		return error;
	}
	for (struct device_attribute *attr : node_files) {
		error = device_create_file(&node->dev, attr);
		if (error)
			return error;
	}
	if (hugetlb_register_fn && node_state(num, N_MEMORY))
		hugetlb_register_fn(node);
	error = scan_unevictable_register_node(&node->dev);
	if (error)
		return error;
	return compaction_register_node(node);
}

void unregister_node(struct node *node)
{
	for (struct device_attribute *attr : node_files)
		device_remove_file(&node->dev, attr);
	if (hugetlb_unregister_fn)
		hugetlb_unregister_fn(node);
	scan_unevictable_unregister_node(&node->dev);
	compaction_unregister_node(node);
	device_unregister(&node->dev);
}

int __init register_node_type()
{
	int error = subsys_system_register(&node_subsys, memory_root_attr_groups);
	if (!error)
		register_memory_notifier(&node_memory_nb);
	return error;
}
postcore_initcall(register_node_type);

} // namespace

namespace {

// The devices a processor's links to its node join: both set, or neither
// when the node is not online or has no device, or the processor none.
struct cpu_node_devices {
	struct device *cpu = nullptr;
	struct device *node = nullptr;
};

cpu_node_devices cpu_node_devices_of(unsigned int cpu, unsigned int nid)
{
	if (!node_online(static_cast<int>(nid)) || !node_devices[nid])
		return {};
	struct device *obj = get_cpu_device(cpu);
	if (!obj)
		return {};
	return {obj, &node_devices[nid]->dev};
}

} // namespace

extern "C" int register_cpu_under_node(unsigned int cpu, unsigned int nid)
{
	auto [obj, node] = cpu_node_devices_of(cpu, nid);
	if (!obj)
		return 0;
	int error = sysfs_create_link(&node->kobj, &obj->kobj, kobject_name(&obj->kobj));
	if (error)
		return error;
	return sysfs_create_link(&obj->kobj, &node->kobj, kobject_name(&node->kobj));
}

extern "C" int unregister_cpu_under_node(unsigned int cpu, unsigned int nid)
{
	auto [obj, node] = cpu_node_devices_of(cpu, nid);
	if (!obj)
		return 0;
	sysfs_remove_link(&node->kobj, kobject_name(&obj->kobj));
	sysfs_remove_link(&obj->kobj, kobject_name(&node->kobj));
	return 0;
}

namespace {

// A frame's node, read from its page only when its section is present.
int get_nid_for_pfn(unsigned long pfn)
{
	if (!pfn_valid(pfn))
		return -1;
	return page_to_nid(pfn_to_page(pfn));
}

// Both links of a node and a block, each named like the other's device.
int link_node_and_block(struct device *node_dev, struct device *block_dev)
{
	const int ret = sysfs_create_link_nowarn(&node_dev->kobj, &block_dev->kobj, kobject_name(&block_dev->kobj));
	if (ret && ret != -EEXIST)
		return ret;
	const int back = sysfs_create_link_nowarn(&block_dev->kobj, &node_dev->kobj, kobject_name(&node_dev->kobj));
	return back == -EEXIST ? 0 : back;
}

} // namespace

extern "C" int register_mem_sect_under_node(struct memory_block *mem_blk, int nid)
{
	if (!mem_blk)
		return -EFAULT;
	if (!node_online(nid) || !node_devices[nid])
		return 0;
	const unsigned long start_pfn = section_nr_to_pfn(mem_blk->start_section_nr);
	const unsigned long end_pfn = section_nr_to_pfn(mem_blk->end_section_nr + 1);
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		// A section that is not present is stepped over whole.
		if (!present_section_nr(pfn_to_section_nr(pfn))) {
			pfn = round_down(pfn + PAGES_PER_SECTION, PAGES_PER_SECTION) - 1;
			continue;
		}
		if (get_nid_for_pfn(pfn) != nid)
			continue;
		return link_node_and_block(&node_devices[nid]->dev, &mem_blk->dev);
	}
	return 0;
}

extern "C" int unregister_mem_sect_under_nodes(struct memory_block *mem_blk, unsigned long phys_index)
{
	if (!mem_blk)
		return -EFAULT;
	nodemask_t unlinked = NODE_MASK_NONE;
	const unsigned long start_pfn = section_nr_to_pfn(phys_index);
	for (unsigned long pfn = start_pfn; pfn < start_pfn + PAGES_PER_SECTION; pfn++) {
		const int nid = get_nid_for_pfn(pfn);
		if (nid < 0 || !node_online(nid) || !node_devices[nid] || node_isset(nid, unlinked))
			continue;
		node_set(nid, unlinked);
		sysfs_remove_link(&node_devices[nid]->dev.kobj, kobject_name(&mem_blk->dev.kobj));
		sysfs_remove_link(&mem_blk->dev.kobj, kobject_name(&node_devices[nid]->dev.kobj));
	}
	return 0;
}

namespace {

// Links the node to every block holding one of its present sections; the
// first error is the result.
int link_mem_sections(int nid)
{
	const pg_data_t *pgdat = NODE_DATA(nid);
	struct memory_block *mem_blk = nullptr;
	int err = 0;
	for (unsigned long pfn = pgdat->node_start_pfn; pfn < pgdat_end_pfn(pgdat); pfn += PAGES_PER_SECTION) {
		const unsigned long section_nr = pfn_to_section_nr(pfn);
		if (!present_section_nr(section_nr))
			continue;
		mem_blk = find_memory_block_hinted(__nr_to_section(section_nr), mem_blk);
		const int ret = register_mem_sect_under_node(mem_blk, nid);
		if (!err)
			err = ret;
	}
	if (mem_blk)
		put_device(&mem_blk->dev);
	return err;
}

} // namespace

extern "C" int register_one_node(int nid)
{
	if (!node_online(nid))
		return 0;
	auto *node = static_cast<struct node *>(kzalloc(sizeof(struct node), GFP_KERNEL));
	if (!node)
		return -ENOMEM;
	INIT_WORK(&node->node_work, node_hugetlb_work);
	node_devices[nid] = node;
	int error = register_node(node, nid);
	if (error)
		return error;
	unsigned int cpu;
	for_each_present_cpu(cpu)
		if (cpu_to_node(static_cast<int>(cpu)) == nid)
			register_cpu_under_node(cpu, static_cast<unsigned int>(nid));
	return link_mem_sections(nid);
}

extern "C" void unregister_one_node(int nid)
{
	if (!node_devices[nid])
		return;
	unregister_node(node_devices[nid]);
	node_devices[nid] = nullptr;
}

extern "C" void register_hugetlbfs_with_node(node_registration_func_t doregister,
					    node_registration_func_t unregister)
{
	hugetlb_register_fn = doregister;
	hugetlb_unregister_fn = unregister;
}
