// Processor devices: the "cpu" system subsystem (/sys/devices/system/cpu)
// with its processor masks and module alias, one "cpuN" device a processor
// with where its crash notes lie, and each online processor's "topology"
// directory.
#include "base.h"

#include <asm/processor.h>
#include <asm/numa.h>
#include <varno/cpu.h>
#include <varno/node.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kexec.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

// Processors the firmware reported; more than nr_cpu_ids when some could
// not be given numbers. Set by the processor enumeration when it knows.
extern "C" {
unsigned int total_cpus;
}

static DEFINE_PER_CPU(struct device *, cpu_sys_devices);

static int cpu_subsys_match(struct device *, struct device_driver *drv)
{
	// Processor drivers match through their firmware tables only.
	return drv->acpi_match_table != nullptr;
}

// Moves the processor's links from one node's directory to another's.
static void change_cpu_under_node(struct cpu *cpu, int from_nid, int to_nid)
{
	const unsigned int num = cpu->dev.id;
	if (from_nid >= 0)
		unregister_cpu_under_node(num, static_cast<unsigned int>(from_nid));
	if (to_nid >= 0)
		register_cpu_under_node(num, static_cast<unsigned int>(to_nid));
	cpu->node_id = to_nid;
}

static int cpu_subsys_online(struct device *dev)
{
	struct cpu *cpu = container_of(dev, struct cpu, dev);
	// The node as it is now, not as it was at registration: a processor
	// whose node went away must not start.
	const int from_nid = cpu_to_node(static_cast<int>(dev->id));
	if (from_nid == NUMA_NO_NODE)
		return -ENODEV;
	const int ret = cpu_up(dev->id);
	// Bringing it up may have given it another node.
	const int to_nid = cpu_to_node(static_cast<int>(dev->id));
	if (from_nid != to_nid)
		change_cpu_under_node(cpu, from_nid, to_nid);
	return ret;
}

static int cpu_subsys_offline(struct device *dev)
{
	return cpu_down(dev->id);
}

constinit struct bus_type cpu_subsys = {
	.name = "cpu",
	.dev_name = "cpu",
	.match = cpu_subsys_match,
	.online = cpu_subsys_online,
	.offline = cpu_subsys_offline,
};
EXPORT_SYMBOL(cpu_subsys);

// A processor list and "\n" within a page: at most PAGE_SIZE - 2 characters.
extern "C" ssize_t show_cpus_list(const struct cpumask *mask, char *buf)
{
	int n = cpulist_scnprintf(buf, static_cast<int>(PAGE_SIZE - 2), mask);
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

static ssize_t online_show(struct device *, struct device_attribute *, char *buf)
{
	return show_cpus_list(cpu_online_mask, buf);
}

static ssize_t possible_show(struct device *, struct device_attribute *, char *buf)
{
	return show_cpus_list(cpu_possible_mask, buf);
}

static ssize_t present_show(struct device *, struct device_attribute *, char *buf)
{
	return show_cpus_list(cpu_present_mask, buf);
}

static ssize_t kernel_max_show(struct device *, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", NR_CPUS - 1);
}

// Possible but not online, then the ids the firmware reported beyond
// nr_cpu_ids.
static ssize_t print_cpus_offline(struct device *, struct device_attribute *, char *buf)
{
	constexpr int limit = static_cast<int>(PAGE_SIZE - 2);
	struct cpumask offline;
	cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
	int n = cpulist_scnprintf(buf, limit, &offline);
	unsigned int ids = static_cast<unsigned int>(nr_cpu_ids);
	if (total_cpus && ids < total_cpus) {
		if (n && n < limit)
			buf[n++] = ',';
		if (ids == total_cpus - 1)
			n += scnprintf(buf + n, static_cast<size_t>(limit - n), "%u", ids);
		else
			n += scnprintf(buf + n, static_cast<size_t>(limit - n), "%u-%u", ids, total_cpus - 1);
	}
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

// "cpu:type:x86,venVVVVfamFFFFmodMMMM:feature:" and ",%04X" for every
// feature bit of the boot processor.
static ssize_t print_cpu_modalias(struct device *, struct device_attribute *, char *buf)
{
	ssize_t n = scnprintf(buf, PAGE_SIZE, "cpu:type:x86,ven%04Xfam%04Xmod%04X:feature:",
			      boot_cpu_data.x86_vendor, boot_cpu_data.x86, boot_cpu_data.x86_model);
	for (unsigned int bit = 0; bit < NCAPINTS * 32; bit++) {
		if (!cpu_has(&boot_cpu_data, bit))
			continue;
		if (PAGE_SIZE - static_cast<size_t>(n) < 7) {
			WARN(1, "CPU features overflow page\n");
			break;
		}
		n += scnprintf(buf + n, PAGE_SIZE - static_cast<size_t>(n), ",%04X", bit);
	}
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

static DEVICE_ATTR(online, 0444, online_show, nullptr);
static DEVICE_ATTR(possible, 0444, possible_show, nullptr);
static DEVICE_ATTR(present, 0444, present_show, nullptr);
static DEVICE_ATTR(kernel_max, 0444, kernel_max_show, nullptr);
static DEVICE_ATTR(offline, 0444, print_cpus_offline, nullptr);
static DEVICE_ATTR(modalias, 0444, print_cpu_modalias, nullptr);

static struct attribute *cpu_root_attrs[] = {
	&dev_attr_online.attr,	   &dev_attr_possible.attr, &dev_attr_present.attr,
	&dev_attr_kernel_max.attr, &dev_attr_offline.attr,  &dev_attr_modalias.attr,
	nullptr,
};

static constinit struct attribute_group cpu_root_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = cpu_root_attrs,
	.bin_attrs = nullptr,
};

static const struct attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

static int cpu_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	auto *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (buf) {
		print_cpu_modalias(dev, nullptr, buf);
		add_uevent_var(env, "MODALIAS=%s", buf);
		kfree(buf);
	}
	return 0;
}

// ---- crash notes ----

// Where a crash-dump loader finds this processor's crash notes: the
// physical address of its buffer, and the buffer's size. Both files are the
// same for every kind of processor, hot-pluggable or not.
static ssize_t crash_notes_show(struct device *dev, struct device_attribute *, char *buf)
{
	// The buffer is allocated once at start-up and never moves, so the
	// address stays right for as long as the device exists.
	if (!crash_notes)
		return -ENOMEM;
	unsigned long long addr = per_cpu_ptr_to_phys(per_cpu_ptr(crash_notes, dev->id));
	return scnprintf(buf, PAGE_SIZE, "%Lx\n", addr);
}

static ssize_t crash_notes_size_show(struct device *, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%zu\n", sizeof(note_buf_t));
}

static DEVICE_ATTR(crash_notes, 0400, crash_notes_show, nullptr);
static DEVICE_ATTR(crash_notes_size, 0400, crash_notes_size_show, nullptr);

static struct attribute *crash_note_cpu_attrs[] = {
	&dev_attr_crash_notes.attr,
	&dev_attr_crash_notes_size.attr,
	nullptr,
};

static constinit struct attribute_group crash_note_cpu_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = crash_note_cpu_attrs,
	.bin_attrs = nullptr,
};

static const struct attribute_group *cpu_device_groups[] = {&crash_note_cpu_attr_group, nullptr};

static void cpu_device_release(struct device *)
{
	// The record is the architecture's and lives for ever.
}

extern "C" int register_cpu(struct cpu *cpu, int num)
{
	cpu->node_id = cpu_to_node(num);
	memset(&cpu->dev, 0, sizeof(cpu->dev));
	cpu->dev.id = static_cast<u32>(num);
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	cpu->dev.offline_disabled = !cpu->hotpluggable;
	cpu->dev.offline = !cpu_online(static_cast<unsigned int>(num));
	cpu->dev.groups = cpu_device_groups;
	cpu_subsys.uevent = cpu_uevent;
	int error = device_register(&cpu->dev);
	if (error) {
		put_device(&cpu->dev);
		return error;
	}
	per_cpu(cpu_sys_devices, num) = &cpu->dev;
	register_cpu_under_node(static_cast<unsigned int>(num), static_cast<unsigned int>(cpu_to_node(num)));
	return 0;
}
EXPORT_SYMBOL(register_cpu);

extern "C" void unregister_cpu(struct cpu *cpu)
{
	unsigned int num = cpu->dev.id;
	unregister_cpu_under_node(num, static_cast<unsigned int>(cpu_to_node(static_cast<int>(num))));
	device_unregister(&cpu->dev);
	per_cpu(cpu_sys_devices, num) = nullptr;
}

extern "C" struct device *get_cpu_device(unsigned int cpu)
{
	if (cpu < static_cast<unsigned int>(nr_cpu_ids) && cpu_possible(cpu))
		return per_cpu(cpu_sys_devices, cpu);
	return nullptr;
}
EXPORT_SYMBOL(get_cpu_device);

extern "C" bool cpu_is_hotpluggable(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

extern "C" void __init cpu_dev_init(void)
{
	if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
		panic("Failed to register CPU subsystem");
}

// ---- topology ----

// Processors sharing this one's core (threads) or package (cores), from
// the identification data of the online processors.
static void topology_siblings(unsigned int cpu, bool same_core, struct cpumask *out)
{
	cpumask_clear(out);
	const struct cpuinfo_x86 &me = cpu_data(cpu);
	unsigned int other;
	for_each_online_cpu(other) {
		const struct cpuinfo_x86 &o = cpu_data(other);
		if (o.phys_proc_id != me.phys_proc_id)
			continue;
		if (same_core && o.cpu_core_id != me.cpu_core_id)
			continue;
		cpumask_set_cpu(other, out);
	}
	cpumask_set_cpu(cpu, out);
}

// A mask ("list" false: 32-bit hexadecimal groups) or list in the rest of
// the page less 2 bytes, then "\n"; nothing when there is no room.
static ssize_t show_cpumap(bool list, const struct cpumask *mask, char *buf)
{
	ssize_t room = static_cast<ssize_t>(PAGE_SIZE) - (reinterpret_cast<uintptr_t>(buf) & (PAGE_SIZE - 1)) - 2;
	if (room < 2)
		return 0;
	int n = list ? cpulist_scnprintf(buf, static_cast<int>(room), mask)
		     : bitmap_scnprintf(buf, static_cast<unsigned int>(room), mask->bits,
					static_cast<unsigned int>(nr_cpu_ids));
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

static ssize_t physical_package_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", cpu_data(dev->id).phys_proc_id);
}

static ssize_t core_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", cpu_data(dev->id).cpu_core_id);
}

template <bool SameCore, bool List>
static ssize_t siblings_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct cpumask mask;
	topology_siblings(dev->id, SameCore, &mask);
	return show_cpumap(List, &mask, buf);
}

static DEVICE_ATTR(physical_package_id, 0444, physical_package_id_show, nullptr);
static DEVICE_ATTR(core_id, 0444, core_id_show, nullptr);
static DEVICE_ATTR(thread_siblings, 0444, (siblings_show<true, false>), nullptr);
static DEVICE_ATTR(thread_siblings_list, 0444, (siblings_show<true, true>), nullptr);
static DEVICE_ATTR(core_siblings, 0444, (siblings_show<false, false>), nullptr);
static DEVICE_ATTR(core_siblings_list, 0444, (siblings_show<false, true>), nullptr);

static struct attribute *topology_attrs[] = {
	&dev_attr_physical_package_id.attr,
	&dev_attr_core_id.attr,
	&dev_attr_thread_siblings.attr,
	&dev_attr_thread_siblings_list.attr,
	&dev_attr_core_siblings.attr,
	&dev_attr_core_siblings_list.attr,
	nullptr,
};

static constinit struct attribute_group topology_attr_group = {
	.name = "topology",
	.is_visible = nullptr,
	.attrs = topology_attrs,
	.bin_attrs = nullptr,
};

static int topology_add_dev(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	return dev ? sysfs_create_group(&dev->kobj, &topology_attr_group) : -ENODEV;
}

static void topology_remove_dev(unsigned int cpu)
{
	if (struct device *dev = get_cpu_device(cpu))
		sysfs_remove_group(&dev->kobj, &topology_attr_group);
}

static int topology_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	auto cpu = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(hcpu));
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE:
		return notifier_from_errno(topology_add_dev(cpu));
	case CPU_EV_UP_CANCELED:
	case CPU_EV_DEAD:
		topology_remove_dev(cpu);
		break;
	}
	return NOTIFY_OK;
}

static constinit struct notifier_block topology_cpu_notifier = {topology_cpu_callback, nullptr, 0};

static int __init topology_sysfs_init(void)
{
	cpu_maps_update_begin();
	int rc = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		rc = topology_add_dev(cpu);
		if (rc)
			break;
	}
	if (!rc)
		__register_cpu_notifier(&topology_cpu_notifier);
	cpu_maps_update_done();
	return rc;
}
device_initcall(topology_sysfs_init);
