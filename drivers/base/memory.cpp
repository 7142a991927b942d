// Memory-block devices: the "memory" system subsystem
// (/sys/devices/system/memory) with one "memoryN" device per block of
// present sections, through whose "state" file memory goes on and off
// line; the root files that give the block size and take a page frame out
// of use; and the memory notifier chains hot-plug announces changes on.
//
// Lock order: the device hot-plug lock (sysfs writers), then a block's
// device lock (held by the device core around online and offline), then
// the memory hot-plug writer lock. mem_sysfs_mutex guards section
// registration and is taken inside the writer lock by hot-add and removal.
#include <asm/page.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/memory_block_rules.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/node.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

static BLOCKING_NOTIFIER_HEAD(memory_chain);
static ATOMIC_NOTIFIER_HEAD(memory_isolate_chain);

extern "C" int register_memory_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&memory_chain, nb);
}

extern "C" void unregister_memory_notifier(struct notifier_block *nb)
{
	blocking_notifier_chain_unregister(&memory_chain, nb);
}

extern "C" int memory_notify(unsigned long val, void *v)
{
	return blocking_notifier_call_chain(&memory_chain, val, v);
}

extern "C" int register_memory_isolate_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&memory_isolate_chain, nb);
}

extern "C" void unregister_memory_isolate_notifier(struct notifier_block *nb)
{
	atomic_notifier_chain_unregister(&memory_isolate_chain, nb);
}

extern "C" int memory_isolate_notify(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&memory_isolate_chain, val, v);
}

namespace {

// Serialises registration and unregistration of sections.
DEFINE_MUTEX(mem_sysfs_mutex);

// Sections per block; set once by memory_dev_init.
int sections_per_block = 1;

constexpr unsigned long section_bytes = 1UL << SECTION_SIZE_BITS;

struct memory_block *to_memory_block(struct device *dev) { return container_of(dev, struct memory_block, dev); }

unsigned long base_memory_block_id(unsigned long section_nr)
{
	return section_nr / static_cast<unsigned long>(sections_per_block);
}

unsigned long get_memory_block_size()
{
	const unsigned long block_sz = memory_block_size_bytes();
	if ((block_sz & (block_sz - 1)) || block_sz < section_bytes) {
		WARN_ON(1);
		return section_bytes;
	}
	return block_sz;
}

unsigned long block_pages() { return PAGES_PER_SECTION * static_cast<unsigned long>(sections_per_block); }

// ---- Root files ----------------------------------------------------------

ssize_t show_block_size_bytes(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lx\n", get_memory_block_size());
}

// The page frame of a physical address written by an administrator.
int offline_page_frame(const char *buf, unsigned long *pfn)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned long long address;
	if (kstrtoull(buf, 0, &address))
		return -EINVAL;
	*pfn = static_cast<unsigned long>(address >> PAGE_SHIFT);
	return 0;
}

ssize_t store_soft_offline_page(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long pfn;
	if (int err = offline_page_frame(buf, &pfn))
		return err;
	if (!pfn_valid(pfn))
		return -ENXIO;
	const int ret = soft_offline_page(pfn_to_page(pfn), 0);
	return ret ? ret : static_cast<ssize_t>(count);
}

// memory_failure checks the frame's validity first, before it reads any
// page record, so an address past the memory map gets -ENXIO.
ssize_t store_hard_offline_page(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long pfn;
	if (int err = offline_page_frame(buf, &pfn))
		return err;
	const int ret = memory_failure(pfn, 0, 0);
	return ret ? ret : static_cast<ssize_t>(count);
}

struct device_attribute dev_attr_block_size_bytes = {{"block_size_bytes", 0444}, show_block_size_bytes, nullptr};
struct device_attribute dev_attr_soft_offline_page = {{"soft_offline_page", 0200}, nullptr, store_soft_offline_page};
struct device_attribute dev_attr_hard_offline_page = {{"hard_offline_page", 0200}, nullptr, store_hard_offline_page};

struct attribute *memory_root_attrs[] = {
	&dev_attr_block_size_bytes.attr,
	&dev_attr_soft_offline_page.attr,
	&dev_attr_hard_offline_page.attr,
	nullptr,
};

constinit struct attribute_group memory_root_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = memory_root_attrs,
	.bin_attrs = nullptr,
};

const struct attribute_group *memory_root_attr_groups[] = {&memory_root_attr_group, nullptr};

// ---- Block files ---------------------------------------------------------

ssize_t show_mem_start_phys_index(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%08lx\n", base_memory_block_id(to_memory_block(dev)->start_section_nr));
}

ssize_t show_mem_phys_device(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_memory_block(dev)->phys_device);
}

ssize_t show_mem_removable(struct device *dev, struct device_attribute *, char *buf)
{
	const struct memory_block *mem = to_memory_block(dev);
	int ret = 1;
	for (int i = 0; i < sections_per_block; i++) {
		const unsigned long nr = mem->start_section_nr + static_cast<unsigned long>(i);
		if (!present_section_nr(nr))
			continue;
		ret &= is_mem_section_removable(section_nr_to_pfn(nr), PAGES_PER_SECTION);
	}
	return sprintf(buf, "%d\n", ret);
}

ssize_t show_mem_state(struct device *dev, struct device_attribute *, char *buf)
{
	const struct memory_block *mem = to_memory_block(dev);
	switch (mem->state) {
	case MEMSTATE_ONLINE:
		return sprintf(buf, "online\n");
	case MEMSTATE_OFFLINE:
		return sprintf(buf, "offline\n");
	case MEMSTATE_GOING_OFFLINE:
		return sprintf(buf, "going-offline\n");
	default:
		WARN_ON(1);
		return sprintf(buf, "ERROR-UNKNOWN-%ld\n", static_cast<long>(mem->state));
	}
}

ssize_t store_mem_state(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	using memory_block_rules::StateRequest;
	struct memory_block *mem = to_memory_block(dev);

	if (int ret = lock_device_hotplug_sysfs())
		return ret;
	int ret;
	switch (memory_block_rules::parse_state(buf, count)) {
	case StateRequest::online_kernel:
		mem->online_type = ONLINE_KERNEL;
		ret = device_online(&mem->dev);
		break;
	case StateRequest::online_movable:
		mem->online_type = ONLINE_MOVABLE;
		ret = device_online(&mem->dev);
		break;
	case StateRequest::online_keep:
		mem->online_type = ONLINE_KEEP;
		ret = device_online(&mem->dev);
		break;
	case StateRequest::offline:
		ret = device_offline(&mem->dev);
		break;
	case StateRequest::invalid:
	default:
		ret = -EINVAL;
		break;
	}
	unlock_device_hotplug();
	// The device core answers 1 for a block already in the asked state.
	if (ret > 0)
		ret = 0;
	return ret ? ret : static_cast<ssize_t>(count);
}

struct device_attribute dev_attr_phys_index = {{"phys_index", 0444}, show_mem_start_phys_index, nullptr};
struct device_attribute dev_attr_state = {{"state", 0644}, show_mem_state, store_mem_state};
struct device_attribute dev_attr_phys_device = {{"phys_device", 0444}, show_mem_phys_device, nullptr};
struct device_attribute dev_attr_removable = {{"removable", 0444}, show_mem_removable, nullptr};

struct attribute *memory_memblk_attrs[] = {
	&dev_attr_phys_index.attr,
	&dev_attr_state.attr,
	&dev_attr_phys_device.attr,
	&dev_attr_removable.attr,
	nullptr,
};

constinit struct attribute_group memory_memblk_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = memory_memblk_attrs,
	.bin_attrs = nullptr,
};

const struct attribute_group *memory_memblk_attr_groups[] = {&memory_memblk_attr_group, nullptr};

// ---- Online and offline ----------------------------------------------------

// Every page of a block still reserved: nothing has onlined it already.
bool pages_correctly_reserved(unsigned long start_pfn)
{
	unsigned long pfn = start_pfn;
	for (int i = 0; i < sections_per_block; i++) {
		const unsigned long section_nr = pfn_to_section_nr(pfn);
		if (WARN_ON_ONCE(!pfn_valid(pfn)))
			return false;
		if (!present_section_nr(section_nr)) {
			WARN_ON_ONCE(1);
			return false;
		}
		for (unsigned long j = 0; j < PAGES_PER_SECTION; j++, pfn++) {
			if (PageReserved(pfn_to_page(pfn)))
				continue;
			printk(KERN_WARNING "section number %ld page number %d not reserved, was it already online?\n",
			       static_cast<long>(section_nr), static_cast<int>(j));
			return false;
		}
	}
	return true;
}

// Called by the device core with the block's device lock held.
int memory_subsys_online(struct device *dev)
{
	struct memory_block *mem = to_memory_block(dev);
	if (mem->state == MEMSTATE_ONLINE)
		return 0;
	// Online asked through the device core's own "online" file.
	if (mem->online_type < 0)
		mem->online_type = ONLINE_KEEP;

	int ret = -EINVAL;
	if (mem->state == MEMSTATE_OFFLINE) {
		const unsigned long start_pfn = section_nr_to_pfn(mem->start_section_nr);
		if (!pages_correctly_reserved(start_pfn)) {
			ret = -EBUSY;
		} else {
			ret = online_pages(start_pfn, block_pages(), mem->online_type);
			if (!ret)
				mem->state = MEMSTATE_ONLINE;
		}
	}
	mem->online_type = -1;
	return ret;
}

int memory_subsys_offline(struct device *dev)
{
	struct memory_block *mem = to_memory_block(dev);
	if (mem->state == MEMSTATE_OFFLINE)
		return 0;
	if (mem->state != MEMSTATE_ONLINE)
		return -EINVAL;
	mem->state = MEMSTATE_GOING_OFFLINE;
	const int ret = offline_pages(section_nr_to_pfn(mem->start_section_nr), block_pages());
	mem->state = ret ? MEMSTATE_ONLINE : MEMSTATE_OFFLINE;
	return ret;
}

struct bus_type memory_subsys = {
	.name = "memory",
	.dev_name = "memory",
	.online = memory_subsys_online,
	.offline = memory_subsys_offline,
};

// ---- Registration --------------------------------------------------------

void memory_block_release(struct device *dev)
{
	kfree(to_memory_block(dev));
}

int register_memory(struct memory_block *memory)
{
	memory->dev.bus = &memory_subsys;
	memory->dev.id = static_cast<u32>(base_memory_block_id(memory->start_section_nr));
	memory->dev.release = memory_block_release;
	memory->dev.groups = memory_memblk_attr_groups;
	memory->dev.offline = memory->state == MEMSTATE_OFFLINE;
	return device_register(&memory->dev);
}

int init_memory_block(struct memory_block **memory, struct mem_section *section, unsigned long state)
{
	auto *mem = static_cast<struct memory_block *>(kzalloc(sizeof(struct memory_block), GFP_KERNEL));
	if (!mem)
		return -ENOMEM;
	const unsigned long spb = static_cast<unsigned long>(sections_per_block);
	mem->start_section_nr = base_memory_block_id(__section_nr(section)) * spb;
	mem->end_section_nr = mem->start_section_nr + spb - 1;
	mem->state = state;
	mem->section_count = 1;
	mem->online_type = -1;
	// This platform has no memory device numbers.
	mem->phys_device = 0;
	// A block whose registration failed is released through its device
	// (which frees it), never left behind.
	if (const int ret = register_memory(mem)) {
		put_device(&mem->dev);
		*memory = nullptr;
		return ret;
	}
	*memory = mem;
	return 0;
}

int add_memory_block(unsigned long base_section_nr)
{
	int section_count = 0;
	unsigned long first = 0;
	for (unsigned long nr = base_section_nr; nr < base_section_nr + static_cast<unsigned long>(sections_per_block);
	     nr++) {
		if (!present_section_nr(nr))
			continue;
		if (!section_count)
			first = nr;
		section_count++;
	}
	if (!section_count)
		return 0;
	struct memory_block *mem;
	const int ret = init_memory_block(&mem, __nr_to_section(first), MEMSTATE_ONLINE);
	if (ret)
		return ret;
	mem->section_count = section_count;
	return 0;
}

int match_block_id(struct device *dev, void *data)
{
	return dev->id == *static_cast<u32 *>(data);
}

} // namespace

extern "C" struct memory_block *find_memory_block_hinted(struct mem_section *section, struct memory_block *hint)
{
	u32 block_id = static_cast<u32>(base_memory_block_id(__section_nr(section)));
	struct device *start = hint ? &hint->dev : nullptr;
	struct device *dev = bus_find_device(&memory_subsys, start, &block_id, match_block_id);
	// A hint past the block (the walk only runs forward) falls back to a
	// search from the start.
	if (!dev && start)
		dev = bus_find_device(&memory_subsys, nullptr, &block_id, match_block_id);
	if (hint)
		put_device(&hint->dev);
	return dev ? to_memory_block(dev) : nullptr;
}

extern "C" struct memory_block *find_memory_block(struct mem_section *section)
{
	return find_memory_block_hinted(section, nullptr);
}

extern "C" bool is_memblock_offlined(struct memory_block *mem)
{
	return mem->state == MEMSTATE_OFFLINE;
}

extern "C" int register_new_memory(int nid, struct mem_section *section)
{
	MutexGuard guard(mem_sysfs_mutex);
	struct memory_block *mem = find_memory_block(section);
	if (mem) {
		mem->section_count++;
		put_device(&mem->dev);
	} else {
		if (int ret = init_memory_block(&mem, section, MEMSTATE_OFFLINE))
			return ret;
	}
	if (mem->section_count == sections_per_block)
		return register_mem_sect_under_node(mem, nid);
	return 0;
}

extern "C" int unregister_memory_section(struct mem_section *section)
{
	if (!present_section(section))
		return -EINVAL;
	MutexGuard guard(mem_sysfs_mutex);
	struct memory_block *mem = find_memory_block(section);
	if (!mem)
		return -EINVAL;
	unregister_mem_sect_under_nodes(mem, __section_nr(section));
	mem->section_count--;
	const bool last = mem->section_count == 0;
	put_device(&mem->dev);
	if (last)
		device_unregister(&mem->dev);
	return 0;
}

extern "C" int walk_memory_range(unsigned long start_pfn, unsigned long end_pfn, void *arg,
				 int (*func)(struct memory_block *, void *))
{
	struct memory_block *mem = nullptr;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		struct mem_section *section = __nr_to_section(pfn_to_section_nr(pfn));
		if (!present_section(section))
			continue;
		mem = find_memory_block_hinted(section, mem);
		if (!mem)
			continue;
		if (int ret = func(mem, arg)) {
			put_device(&mem->dev);
			return ret;
		}
		// The next section of the same block is not visited twice.
		const unsigned long block_end = section_nr_to_pfn(mem->end_section_nr + 1);
		if (block_end > pfn + PAGES_PER_SECTION)
			pfn = block_end - PAGES_PER_SECTION;
	}
	if (mem)
		put_device(&mem->dev);
	return 0;
}

extern "C" int __init memory_dev_init(void)
{
	int ret = subsys_system_register(&memory_subsys, memory_root_attr_groups);
	if (ret) {
		printk(KERN_ERR "%s() failed: %d\n", "memory_dev_init", ret);
		return ret;
	}
	sections_per_block = static_cast<int>(get_memory_block_size() / section_bytes);

	MutexGuard guard(mem_sysfs_mutex);
	for (unsigned long i = 0; i < NR_MEM_SECTIONS; i += static_cast<unsigned long>(sections_per_block)) {
		// A root never allocated holds no present section.
		if (!mem_section[SECTION_NR_TO_ROOT(i)]) {
			i = (i | SECTION_ROOT_MASK) + 1 - static_cast<unsigned long>(sections_per_block);
			continue;
		}
		const int err = add_memory_block(i);
		if (!ret)
			ret = err;
	}
	if (ret)
		printk(KERN_ERR "%s() failed: %d\n", "memory_dev_init", ret);
	return ret;
}
