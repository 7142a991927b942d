// Each online processor's cache leaves, read on the processor itself with
// the set of processors sharing each cache, published as
// /sys/devices/system/cpu/cpuN/cache/indexM and kept in step with
// processor hotplug.
#include "cpu.h"

#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

struct _cpuid4_info {
	struct _cpuid4_info_regs base;
	struct cpumask shared_cpu_map;
};

struct _index_kobject {
	struct kobject kobj;
	u32 cpu;
	u16 index;
};

static DEFINE_PER_CPU(struct _cpuid4_info *, ici_cpuid4_info);
static DEFINE_PER_CPU(struct kobject *, ici_cache_kobject);
static DEFINE_PER_CPU(struct _index_kobject *, ici_index_kobject);
static constinit struct cpumask cache_dev_map;

static struct _cpuid4_info *cpuid4_info_idx(unsigned int cpu, unsigned int index)
{
	return &per_cpu(ici_cpuid4_info, cpu)[index];
}

extern "C" int cpuid4_cache_lookup_regs(int index, struct _cpuid4_info_regs *leaf)
{
	return cpuid4_lookup_for(&cpu_data(smp_processor_id()), index, leaf);
}

// ---- sharing maps ----

static void set_bit_in(unsigned int cpu, struct cpumask *mask)
{
	__atomic_fetch_or(&mask->bits[cpu / BITS_PER_LONG], 1UL << (cpu % BITS_PER_LONG), __ATOMIC_RELAXED);
}

static void clear_bit_in(unsigned int cpu, struct cpumask *mask)
{
	__atomic_fetch_and(&mask->bits[cpu / BITS_PER_LONG], ~(1UL << (cpu % BITS_PER_LONG)), __ATOMIC_RELAXED);
}

// The AMD forms: with topology extensions the processors whose APIC ids
// share the leaf's range; the legacy L3 is shared by the processors with
// this one's last-level-cache id.
static bool cache_shared_amd_cpu_map_setup(unsigned int cpu, unsigned int index)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
		return false;
	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		unsigned int nshared = cpuid4_threads_sharing(cpuid4_info_idx(cpu, index)->base);
		unsigned int apicid = cpu_data(cpu).apicid;
		unsigned int first = apicid - apicid % nshared, last = first + nshared - 1;
		unsigned int i, sibling;
		for_each_online_cpu(i) {
			unsigned int a = cpu_data(i).apicid;
			if (a < first || a > last || !per_cpu(ici_cpuid4_info, i))
				continue;
			for_each_online_cpu(sibling) {
				unsigned int b = cpu_data(sibling).apicid;
				if (b >= first && b <= last)
					set_bit_in(sibling, &cpuid4_info_idx(i, index)->shared_cpu_map);
			}
		}
		return true;
	}
	if (index == 3) {
		u16 llc = per_cpu(cpu_llc_id, cpu);
		unsigned int i, sibling;
		for_each_online_cpu(i) {
			if (per_cpu(cpu_llc_id, i) != llc || !per_cpu(ici_cpuid4_info, i))
				continue;
			for_each_online_cpu(sibling)
				if (per_cpu(cpu_llc_id, sibling) == llc)
					set_bit_in(sibling, &cpuid4_info_idx(i, index)->shared_cpu_map);
		}
		return true;
	}
	return false;
}

static void cache_shared_cpu_map_setup(unsigned int cpu, unsigned int index)
{
	if (cache_shared_amd_cpu_map_setup(cpu, index))
		return;
	struct _cpuid4_info *leaf = cpuid4_info_idx(cpu, index);
	unsigned int threads = cpuid4_threads_sharing(leaf->base);
	if (threads == 1) {
		set_bit_in(cpu, &leaf->shared_cpu_map);
		return;
	}
	int bits = count_order(threads);
	unsigned int id = static_cast<unsigned int>(cpu_data(cpu).apicid) >> bits;
	unsigned int i;
	for_each_online_cpu(i) {
		if ((static_cast<unsigned int>(cpu_data(i).apicid) >> bits) != id)
			continue;
		set_bit_in(i, &leaf->shared_cpu_map);
		if (i != cpu && per_cpu(ici_cpuid4_info, i))
			set_bit_in(cpu, &cpuid4_info_idx(i, index)->shared_cpu_map);
	}
}

static void cache_remove_shared_cpu_map(unsigned int cpu, unsigned int index)
{
	unsigned int sibling;
	for_each_cpu(sibling, &cpuid4_info_idx(cpu, index)->shared_cpu_map) {
		if (sibling == cpu || !per_cpu(ici_cpuid4_info, sibling))
			continue;
		clear_bit_in(cpu, &cpuid4_info_idx(sibling, index)->shared_cpu_map);
	}
}

struct leaves_call {
	unsigned int cpu;
	int error;
};

// Runs on the processor whose leaves are read.
static void get_cpu_leaves(void *arg)
{
	auto *call = static_cast<leaves_call *>(arg);
	unsigned int cpu = call->cpu;
	for (unsigned int i = 0; i < num_cache_leaves; i++) {
		struct _cpuid4_info *leaf = cpuid4_info_idx(cpu, i);
		call->error = cpuid4_cache_lookup_regs(static_cast<int>(i), &leaf->base);
		if (call->error) {
			for (unsigned int j = 0; j < i; j++)
				cache_remove_shared_cpu_map(cpu, j);
			return;
		}
		cache_shared_cpu_map_setup(cpu, i);
	}
}

static void free_cache_attributes(unsigned int cpu)
{
	for (unsigned int i = 0; i < num_cache_leaves; i++)
		cache_remove_shared_cpu_map(cpu, i);
	kfree(per_cpu(ici_cpuid4_info, cpu));
	per_cpu(ici_cpuid4_info, cpu) = nullptr;
}

static int detect_cache_attributes(unsigned int cpu)
{
	if (num_cache_leaves == 0)
		return -ENOENT;
	per_cpu(ici_cpuid4_info, cpu) =
		static_cast<struct _cpuid4_info *>(kcalloc(num_cache_leaves, sizeof(struct _cpuid4_info), GFP_KERNEL));
	if (!per_cpu(ici_cpuid4_info, cpu))
		return -ENOMEM;
	leaves_call call = {cpu, 0};
	int retval = smp_call_function_single(static_cast<int>(cpu), get_cpu_leaves, &call, 1);
	if (retval || call.error) {
		kfree(per_cpu(ici_cpuid4_info, cpu));
		per_cpu(ici_cpuid4_info, cpu) = nullptr;
		return retval ? retval : call.error;
	}
	return 0;
}

// ---- the index files ----

struct _cache_attr {
	struct attribute attr;
	ssize_t (*show)(struct _cpuid4_info *leaf, char *buf, unsigned int cpu);
	ssize_t (*store)(struct _cpuid4_info *leaf, const char *buf, size_t count, unsigned int cpu);
};

static ssize_t show_type(struct _cpuid4_info *leaf, char *buf, unsigned int)
{
	switch (cpuid4_type(leaf->base)) {
	case 1: return scnprintf(buf, PAGE_SIZE, "Data\n");
	case 2: return scnprintf(buf, PAGE_SIZE, "Instruction\n");
	case 3: return scnprintf(buf, PAGE_SIZE, "Unified\n");
	default: return scnprintf(buf, PAGE_SIZE, "Unknown\n");
	}
}

static ssize_t show_level(struct _cpuid4_info *leaf, char *buf, unsigned int)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", cpuid4_level(leaf->base));
}

static ssize_t show_coherency_line_size(struct _cpuid4_info *leaf, char *buf, unsigned int)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", cpuid4_line_size(leaf->base));
}

static ssize_t show_physical_line_partition(struct _cpuid4_info *leaf, char *buf, unsigned int)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", cpuid4_partitions(leaf->base));
}

static ssize_t show_ways_of_associativity(struct _cpuid4_info *leaf, char *buf, unsigned int)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", cpuid4_ways(leaf->base));
}

static ssize_t show_number_of_sets(struct _cpuid4_info *leaf, char *buf, unsigned int)
{
	return scnprintf(buf, PAGE_SIZE, "%lu\n", cpuid4_sets(leaf->base));
}

static ssize_t show_size(struct _cpuid4_info *leaf, char *buf, unsigned int)
{
	return scnprintf(buf, PAGE_SIZE, "%luK\n", leaf->base.size / 1024);
}

// The mask or list up to the end of the page less 2 bytes, then "\n".
static ssize_t show_shared_cpu_map_func(struct _cpuid4_info *leaf, bool list, char *buf)
{
	ptrdiff_t room = static_cast<ptrdiff_t>(PAGE_SIZE) -
			 static_cast<ptrdiff_t>(reinterpret_cast<uintptr_t>(buf) & (PAGE_SIZE - 1));
	if (room < 2)
		return 0;
	int n = list ? cpulist_scnprintf(buf, static_cast<int>(room - 2), &leaf->shared_cpu_map)
		     : bitmap_scnprintf(buf, static_cast<unsigned int>(room - 2), leaf->shared_cpu_map.bits,
					static_cast<unsigned int>(nr_cpu_ids));
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

static ssize_t show_shared_cpu_map(struct _cpuid4_info *leaf, char *buf, unsigned int)
{
	return show_shared_cpu_map_func(leaf, false, buf);
}

static ssize_t show_shared_cpu_list(struct _cpuid4_info *leaf, char *buf, unsigned int)
{
	return show_shared_cpu_map_func(leaf, true, buf);
}

static struct _cache_attr cache_attrs[] = {
	{{"type", 0444}, show_type, nullptr},
	{{"level", 0444}, show_level, nullptr},
	{{"coherency_line_size", 0444}, show_coherency_line_size, nullptr},
	{{"physical_line_partition", 0444}, show_physical_line_partition, nullptr},
	{{"ways_of_associativity", 0444}, show_ways_of_associativity, nullptr},
	{{"number_of_sets", 0444}, show_number_of_sets, nullptr},
	{{"size", 0444}, show_size, nullptr},
	{{"shared_cpu_map", 0444}, show_shared_cpu_map, nullptr},
	{{"shared_cpu_list", 0444}, show_shared_cpu_list, nullptr},
};

static struct attribute *default_attrs[] = {
	&cache_attrs[0].attr, &cache_attrs[1].attr, &cache_attrs[2].attr, &cache_attrs[3].attr, &cache_attrs[4].attr,
	&cache_attrs[5].attr, &cache_attrs[6].attr, &cache_attrs[7].attr, &cache_attrs[8].attr, nullptr,
};

static ssize_t cache_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *fattr = container_of(attr, struct _cache_attr, attr);
	auto *idx = container_of(kobj, struct _index_kobject, kobj);
	if (!fattr->show)
		return 0;
	return fattr->show(cpuid4_info_idx(idx->cpu, idx->index), buf, idx->cpu);
}

static ssize_t cache_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *fattr = container_of(attr, struct _cache_attr, attr);
	auto *idx = container_of(kobj, struct _index_kobject, kobj);
	if (!fattr->store)
		return 0;
	return fattr->store(cpuid4_info_idx(idx->cpu, idx->index), buf, count, idx->cpu);
}

static constinit const struct sysfs_ops cache_sysfs_ops = {cache_show, cache_store};

static void cache_kobject_release(struct kobject *kobj)
{
	kfree(kobj);
}

// The index records are one array a processor, freed with the directory.
static void index_kobject_release(struct kobject *) {}

static constinit const struct kobj_type ktype_cache = {
	.release = cache_kobject_release,
	.sysfs_ops = &cache_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

static constinit const struct kobj_type ktype_percpu_entry = {
	.release = index_kobject_release,
	.sysfs_ops = &cache_sysfs_ops,
	.default_attrs = default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// Removes `count` index directories and the "cache" directory (which may
// not have been added) of a processor, then its leaves.
static void cache_remove_dirs(unsigned int cpu, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++)
		kobject_put(&per_cpu(ici_index_kobject, cpu)[i].kobj);
	kobject_put(per_cpu(ici_cache_kobject, cpu));
	per_cpu(ici_cache_kobject, cpu) = nullptr;
	kfree(per_cpu(ici_index_kobject, cpu));
	per_cpu(ici_index_kobject, cpu) = nullptr;
	free_cache_attributes(cpu);
}

static int cache_add_dev(struct device *dev)
{
	unsigned int cpu = dev->id;
	int retval = detect_cache_attributes(cpu);
	if (retval)
		return retval;

	auto *cache = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
	auto *indices = static_cast<struct _index_kobject *>(
		kcalloc(num_cache_leaves, sizeof(struct _index_kobject), GFP_KERNEL));
	if (!cache || !indices) {
		kfree(cache);
		kfree(indices);
		free_cache_attributes(cpu);
		return -ENOMEM;
	}
	per_cpu(ici_cache_kobject, cpu) = cache;
	per_cpu(ici_index_kobject, cpu) = indices;

	retval = kobject_init_and_add(cache, &ktype_cache, &dev->kobj, "%s", "cache");
	if (retval < 0) {
		cache_remove_dirs(cpu, 0);
		return retval;
	}
	for (unsigned int i = 0; i < num_cache_leaves; i++) {
		indices[i].cpu = cpu;
		indices[i].index = static_cast<u16>(i);
		retval = kobject_init_and_add(&indices[i].kobj, &ktype_percpu_entry, cache, "index%1u", i);
		if (retval) {
			cache_remove_dirs(cpu, i + 1);
			return retval;
		}
		kobject_uevent(&indices[i].kobj, KOBJ_ADD);
	}
	cpumask_set_cpu(cpu, &cache_dev_map);
	kobject_uevent(cache, KOBJ_ADD);
	return 0;
}

static void cache_remove_dev(struct device *dev)
{
	unsigned int cpu = dev->id;
	if (!per_cpu(ici_cpuid4_info, cpu) || !cpumask_test_cpu(static_cast<int>(cpu), &cache_dev_map))
		return;
	cpumask_clear_cpu(static_cast<int>(cpu), &cache_dev_map);
	cache_remove_dirs(cpu, num_cache_leaves);
}

static int cacheinfo_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	auto cpu = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(hcpu));
	struct device *dev = get_cpu_device(cpu);
	if (!dev)
		return NOTIFY_OK;
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_ONLINE:
		cache_add_dev(dev);
		break;
	case CPU_EV_DEAD:
		cache_remove_dev(dev);
		break;
	}
	return NOTIFY_OK;
}

static constinit struct notifier_block cacheinfo_cpu_notifier = {cacheinfo_cpu_callback, nullptr, 0};

static int __init cache_sysfs_init(void)
{
	if (num_cache_leaves == 0)
		return 0;
	cpu_maps_update_begin();
	int err = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct device *dev = get_cpu_device(cpu);
		err = dev ? cache_add_dev(dev) : -ENODEV;
		if (err)
			break;
	}
	if (!err)
		__register_cpu_notifier(&cacheinfo_cpu_notifier);
	cpu_maps_update_done();
	return err;
}
device_initcall(cache_sysfs_init);
