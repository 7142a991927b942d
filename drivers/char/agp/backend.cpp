// The AGP backend: bridge registration, the memory limit, memory blocks
// and their keys, binding into the aperture, and the bridge information.
//
// Registration runs from chipset drivers' probe and removal, serialised by
// the driver model. agp_in_use and current_memory_agp are atomic; keys are
// bits set and cleared atomically; mapped_lock guards each bridge's
// mapped_list. Everything else is serialised by the callers (graphics
// drivers, or the agpgart device's mutex).
#include "agp.h"

#include <asm/cacheflush.h>
#include <varno/bitops.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/module.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

using namespace agp_rules;

extern "C" {

constinit const struct agp_version agp_current_version = {0, 103};
constinit struct list_head agp_bridges = LIST_HEAD_INIT(agp_bridges);
constinit struct agp_bridge_data *agp_bridge;
constinit int agp_off;
constinit int agp_try_unsupported_boot;
constinit int agp_memory_reserved;
constinit u32 *agp_gatt_table;
using find_bridge_fn = struct agp_bridge_data *(*)(struct pci_dev *);
constinit find_bridge_fn agp_find_bridge = agp_generic_find_bridge;

EXPORT_SYMBOL(agp_bridges);
EXPORT_SYMBOL(agp_bridge);
EXPORT_SYMBOL(agp_try_unsupported_boot);
EXPORT_SYMBOL_GPL(agp_memory_reserved);
EXPORT_SYMBOL(agp_find_bridge);

} // extern "C"

namespace {

// Aperture-size entries of each record kind, read field by field.
template <typename Entry>
agp_size_fields fields_of(const void *entry, bool has_order)
{
	const auto *e = static_cast<const Entry *>(entry);
	agp_size_fields f = {e->size, e->num_entries, 0, 0};
	if constexpr (requires { e->page_order; })
		f.page_order = has_order ? e->page_order : 0;
	if constexpr (requires { e->size_value; })
		f.size_value = e->size_value;
	return f;
}

template <typename Entry>
const void *entry_at(const void *table, int idx)
{
	return static_cast<const Entry *>(table) + idx;
}

// The key bitmap of the first bridge; null before one is set up.
unsigned long *key_bitmap() { return agp_bridge ? agp_bridge->key_list : nullptr; }

void agp_destroy_scratch_page(struct agp_bridge_data *bridge)
{
	if (!bridge->scratch_page_page || !bridge->driver->agp_destroy_page)
		return;
	bridge->driver->agp_destroy_page(bridge->scratch_page_page, AGP_PAGE_DESTROY_UNMAP);
	bridge->driver->agp_destroy_page(bridge->scratch_page_page, AGP_PAGE_DESTROY_FREE);
	bridge->scratch_page_page = nullptr;
}

// The backend's start-up of one bridge; on failure nothing it made is
// left. 0 or a negative error.
int agp_backend_initialize(struct agp_bridge_data *bridge)
{
	const struct agp_bridge_driver *driver = bridge->driver;
	struct device *dev = &bridge->dev->dev;

	bridge->max_memory_agp = max_memory_pages(totalram_pages);
	bridge->version = &agp_current_version;

	if (driver->needs_scratch_page) {
		struct page *page = driver->agp_alloc_page(bridge);
		if (!page) {
			dev_err(dev, "can't get memory for scratch page\n");
			return -ENOMEM;
		}
		bridge->scratch_page_page = page;
		bridge->scratch_page_dma = page_to_phys(page);
		bridge->scratch_page = driver->mask_memory(bridge, bridge->scratch_page_dma, 0);
	}

	// Each later step undoes what the earlier ones made.
	auto undo = [&](bool gatt_made) {
		if (driver->needs_scratch_page)
			agp_destroy_scratch_page(bridge);
		if (gatt_made && driver->free_gatt_table)
			driver->free_gatt_table(bridge);
		kfree(bridge->key_list);
		bridge->key_list = nullptr;
	};

	if (driver->fetch_size() == 0) {
		dev_err(dev, "can't determine aperture size\n");
		undo(false);
		return -EINVAL;
	}
	if (driver->create_gatt_table(bridge)) {
		dev_err(dev, "can't get memory for graphics translation table\n");
		undo(false);
		return -ENOMEM;
	}
	bridge->key_list = static_cast<unsigned long *>(kzalloc(key_bitmap_bytes, GFP_KERNEL));
	if (!bridge->key_list) {
		dev_err(dev, "can't allocate memory for key lists\n");
		undo(true);
		return -ENOMEM;
	}
	if (driver->configure()) {
		dev_err(dev, "error configuring host chipset\n");
		undo(true);
		return -EINVAL;
	}
	INIT_LIST_HEAD(&bridge->mapped_list);
	spin_lock_init(&bridge->mapped_lock);
	return 0;
}

// The undo of agp_backend_initialize for a bridge that started.
void agp_backend_cleanup(struct agp_bridge_data *bridge)
{
	const struct agp_bridge_driver *driver = bridge->driver;
	if (driver->cleanup)
		driver->cleanup();
	if (driver->free_gatt_table)
		driver->free_gatt_table(bridge);
	kfree(bridge->key_list);
	bridge->key_list = nullptr;
	if (driver->agp_destroy_page && driver->needs_scratch_page)
		agp_destroy_scratch_page(bridge);
}

int __init agp_setup(char *s)
{
	if (!strcmp(s, "off"))
		agp_off = 1;
	if (!strcmp(s, "try_unsupported"))
		agp_try_unsupported_boot = 1;
	return 1;
}
__setup("agp=", agp_setup);

int __init agp_init()
{
	if (!agp_off)
		printk(KERN_INFO "Varno agpgart interface v%d.%d\n", agp_current_version.major,
		       agp_current_version.minor);
	return 0;
}
device_initcall(agp_init);

} // namespace

agp_size_fields agp_size_entry(enum aper_size_type type, const void *entry)
{
	if (!entry)
		return {};
	switch (type) {
	case U8_APER_SIZE:
		return fields_of<aper_size_info_8>(entry, true);
	case U16_APER_SIZE:
		return fields_of<aper_size_info_16>(entry, true);
	case U32_APER_SIZE:
		return fields_of<aper_size_info_32>(entry, true);
	case LVL2_APER_SIZE:
		return fields_of<aper_size_info_lvl2>(entry, false);
	case FIXED_APER_SIZE:
		return fields_of<aper_size_info_fixed>(entry, true);
	}
	return {};
}

const void *agp_size_table_entry(const struct agp_bridge_driver *driver, int idx)
{
	if (!driver->aperture_sizes || idx < 0 || idx >= driver->num_aperture_sizes)
		return nullptr;
	switch (driver->size_type) {
	case U8_APER_SIZE:
		return entry_at<aper_size_info_8>(driver->aperture_sizes, idx);
	case U16_APER_SIZE:
		return entry_at<aper_size_info_16>(driver->aperture_sizes, idx);
	case U32_APER_SIZE:
		return entry_at<aper_size_info_32>(driver->aperture_sizes, idx);
	case LVL2_APER_SIZE:
		return entry_at<aper_size_info_lvl2>(driver->aperture_sizes, idx);
	case FIXED_APER_SIZE:
		return entry_at<aper_size_info_fixed>(driver->aperture_sizes, idx);
	}
	return nullptr;
}

extern "C" {

struct agp_bridge_data *agp_alloc_bridge(void)
{
	auto *bridge = static_cast<struct agp_bridge_data *>(kzalloc(sizeof(struct agp_bridge_data), GFP_KERNEL));
	if (!bridge)
		return nullptr;
	atomic_set(&bridge->agp_in_use, 0);
	atomic_set(&bridge->current_memory_agp, 0);
	INIT_LIST_HEAD(&bridge->list);
	INIT_LIST_HEAD(&bridge->mapped_list);
	spin_lock_init(&bridge->mapped_lock);
	if (list_empty(&agp_bridges))
		agp_bridge = bridge;
	return bridge;
}
EXPORT_SYMBOL(agp_alloc_bridge);

void agp_put_bridge(struct agp_bridge_data *bridge)
{
	kfree(bridge);
	if (list_empty(&agp_bridges))
		agp_bridge = nullptr;
	else if (agp_bridge == bridge)
		// The first bridge went while others stay: the oldest of them
		// becomes the one the generic operations act on, rather than
		// leaving a pointer to freed memory.
		agp_bridge = list_last_entry(&agp_bridges, struct agp_bridge_data, list);
}
EXPORT_SYMBOL(agp_put_bridge);

int agp_add_bridge(struct agp_bridge_data *bridge)
{
	if (agp_off) {
		agp_put_bridge(bridge);
		return -ENODEV;
	}
	if (!bridge->dev) {
		pr_debug("agpgart: Erk, registering with no pci_dev!\n");
		agp_put_bridge(bridge);
		return -EINVAL;
	}
	struct device *dev = &bridge->dev->dev;
	struct module *owner = bridge->driver->owner;
	if (!try_module_get(owner)) {
		dev_info(dev, "can't lock chipset driver\n");
		agp_put_bridge(bridge);
		return -EINVAL;
	}

	int error = agp_backend_initialize(bridge);
	if (error) {
		dev_info(dev, "agp_backend_initialize() failed\n");
		module_put(owner);
		agp_put_bridge(bridge);
		return error;
	}

	if (list_empty(&agp_bridges)) {
		error = agp_frontend_initialize();
		if (error) {
			dev_info(dev, "agp_frontend_initialize() failed\n");
			agp_backend_cleanup(bridge);
			module_put(owner);
			agp_put_bridge(bridge);
			return error;
		}
		dev_info(dev, "AGP aperture is %dM @ 0x%lx\n", bridge->driver->fetch_size(), bridge->gart_bus_addr);
	}

	list_add(&bridge->list, &agp_bridges);
	return 0;
}
EXPORT_SYMBOL_GPL(agp_add_bridge);

void agp_remove_bridge(struct agp_bridge_data *bridge)
{
	// Off the list first, so that the agpgart device acquires it no
	// more; then the device lets go of it and of its blocks, before the
	// table and keys those blocks use are freed.
	list_del_init(&bridge->list);
	agp_frontend_drop_bridge(bridge);
	agp_backend_cleanup(bridge);
	if (list_empty(&agp_bridges))
		agp_frontend_cleanup();
	module_put(bridge->driver->owner);
}
EXPORT_SYMBOL_GPL(agp_remove_bridge);

struct agp_bridge_data *agp_generic_find_bridge(struct pci_dev *)
{
	if (list_empty(&agp_bridges))
		return nullptr;
	return agp_bridge;
}
EXPORT_SYMBOL(agp_generic_find_bridge);

struct agp_bridge_data *agp_backend_acquire(struct pci_dev *pdev)
{
	struct agp_bridge_data *bridge = agp_find_bridge(pdev);
	if (!bridge)
		return nullptr;
	// 0 -> 1 in one step: two callers cannot both acquire.
	if (atomic_cmpxchg(&bridge->agp_in_use, 0, 1) != 0)
		return nullptr;
	return bridge;
}
EXPORT_SYMBOL(agp_backend_acquire);

void agp_backend_release(struct agp_bridge_data *bridge)
{
	if (bridge)
		atomic_dec(&bridge->agp_in_use);
}
EXPORT_SYMBOL(agp_backend_release);

int agp_copy_info(struct agp_bridge_data *bridge, struct agp_kern_info *info)
{
	memset(info, 0, sizeof(*info));
	if (!bridge) {
		info->chipset = NOT_SUPPORTED;
		return -EIO;
	}
	info->version = *bridge->version;
	info->chipset = SUPPORTED;
	info->device = bridge->dev;
	info->mode = reported_mode(bridge->mode);
	info->aper_base = bridge->gart_bus_addr;
	info->aper_size = usable_aperture_mb(agp_current_size(bridge).size, agp_memory_reserved);
	info->max_memory = bridge->max_memory_agp;
	info->current_memory = atomic_read(&bridge->current_memory_agp);
	info->cant_use_aperture = bridge->driver->cant_use_aperture;
	info->page_mask = ~0UL;
	info->vm_ops = bridge->vm_ops;
	return 0;
}
EXPORT_SYMBOL(agp_copy_info);

int agp_num_entries(void)
{
	if (!agp_bridge)
		return 0;
	return usable_entries(agp_current_size(agp_bridge).num_entries, agp_memory_reserved);
}
EXPORT_SYMBOL_GPL(agp_num_entries);

int agp_get_key(void)
{
	unsigned long *bitmap = key_bitmap();
	if (!bitmap)
		return -1;
	for (;;) {
		const unsigned long bit = find_first_zero_bit(bitmap, max_keys);
		if (bit >= static_cast<unsigned long>(max_keys))
			return -1;
		// Another caller may take the same bit first: look again.
		if (!test_and_set_bit(static_cast<long>(bit), bitmap))
			return static_cast<int>(bit);
	}
}

void agp_free_key(int key)
{
	unsigned long *bitmap = key_bitmap();
	if (key < 0 || key >= max_keys || !bitmap)
		return;
	clear_bit(key, bitmap);
}
EXPORT_SYMBOL(agp_free_key);

void agp_alloc_page_array(size_t size, struct agp_memory *mem)
{
	mem->pages = nullptr;
	if (size <= page_array_heap_limit)
		mem->pages = static_cast<struct page **>(kzalloc(size, static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN));
	if (!mem->pages)
		mem->pages = static_cast<struct page **>(vzalloc(size));
}
EXPORT_SYMBOL(agp_alloc_page_array);

void agp_free_page_array(struct agp_memory *mem)
{
	// kvfree tells heap from virtually contiguous memory by address.
	kvfree(mem->pages);
	mem->pages = nullptr;
}
EXPORT_SYMBOL(agp_free_page_array);

struct agp_memory *agp_new_block(size_t array_bytes)
{
	auto *mem = static_cast<struct agp_memory *>(kzalloc(sizeof(struct agp_memory), GFP_KERNEL));
	if (!mem)
		return nullptr;
	mem->key = agp_get_key();
	if (mem->key < 0) {
		kfree(mem);
		return nullptr;
	}
	agp_alloc_page_array(array_bytes, mem);
	if (!mem->pages) {
		agp_free_key(mem->key);
		kfree(mem);
		return nullptr;
	}
	INIT_LIST_HEAD(&mem->mapped_list);
	return mem;
}

struct agp_memory *agp_create_memory(int scratch_pages)
{
	struct agp_memory *mem = agp_new_block(static_cast<size_t>(scratch_pages) * page_bytes);
	if (!mem)
		return nullptr;
	mem->num_scratch_pages = scratch_pages;
	mem->type = normal_memory;
	return mem;
}
EXPORT_SYMBOL(agp_create_memory);

void agp_free_memory(struct agp_memory *mem)
{
	if (!mem)
		return;
	if (mem->is_bound)
		agp_unbind_memory(mem);
	const struct agp_bridge_driver *driver = mem->bridge ? mem->bridge->driver : nullptr;
	if (is_user_type(mem->type)) {
		agp_generic_free_by_type(mem);
		return;
	}
	if (mem->type != normal_memory) {
		if (driver && driver->free_by_type)
			driver->free_by_type(mem);
		return;
	}
	if (mem->page_count && driver && (driver->agp_destroy_pages || driver->agp_destroy_page)) {
		if (driver->agp_destroy_pages) {
			driver->agp_destroy_pages(mem);
		} else {
			for (size_t i = 0; i < mem->page_count; i++)
				driver->agp_destroy_page(mem->pages[i], AGP_PAGE_DESTROY_UNMAP);
			for (size_t i = 0; i < mem->page_count; i++)
				driver->agp_destroy_page(mem->pages[i], AGP_PAGE_DESTROY_FREE);
		}
	}
	agp_free_key(mem->key);
	agp_free_page_array(mem);
	kfree(mem);
}
EXPORT_SYMBOL(agp_free_memory);

struct agp_memory *agp_allocate_memory(struct agp_bridge_data *bridge, size_t page_count, u32 type)
{
	if (!bridge)
		return nullptr;
	if (exceeds_limit(atomic_read(&bridge->current_memory_agp), page_count, bridge->max_memory_agp))
		return nullptr;

	const struct agp_bridge_driver *driver = bridge->driver;
	struct agp_memory *mem;
	if (is_user_type(type)) {
		mem = agp_generic_alloc_user(page_count, static_cast<int>(type));
		if (mem)
			mem->bridge = bridge;
		return mem;
	}
	if (type != normal_memory) {
		mem = driver->alloc_by_type(page_count, static_cast<int>(type));
		if (mem)
			mem->bridge = bridge;
		return mem;
	}

	mem = agp_create_memory(static_cast<int>(scratch_pages_for(page_count)));
	if (!mem)
		return nullptr;
	// Set first, so that freeing a half-made block reaches the driver.
	mem->bridge = bridge;
	if (driver->agp_alloc_pages) {
		if (driver->agp_alloc_pages(bridge, mem, page_count)) {
			agp_free_memory(mem);
			return nullptr;
		}
		return mem;
	}
	for (size_t i = 0; i < page_count; i++) {
		struct page *page = driver->agp_alloc_page(bridge);
		if (!page) {
			agp_free_memory(mem);
			return nullptr;
		}
		mem->pages[i] = page;
		mem->page_count++;
	}
	return mem;
}
EXPORT_SYMBOL(agp_allocate_memory);

int agp_bind_memory(struct agp_memory *mem, off_t pg_start)
{
	if (!mem || !mem->bridge)
		return -EINVAL;
	if (mem->is_bound) {
		printk(KERN_INFO "agpgart: memory %p is already bound!\n", mem);
		return -EINVAL;
	}
	struct agp_bridge_data *bridge = mem->bridge;
	if (!mem->is_flushed) {
		bridge->driver->cache_flush();
		mem->is_flushed = true;
	}
	const int ret = bridge->driver->insert_memory(mem, pg_start, static_cast<int>(mem->type));
	if (ret)
		return ret;
	mem->is_bound = true;
	mem->pg_start = pg_start;
	SpinLockGuard guard(bridge->mapped_lock);
	list_add(&mem->mapped_list, &bridge->mapped_list);
	return 0;
}
EXPORT_SYMBOL(agp_bind_memory);

int agp_unbind_memory(struct agp_memory *mem)
{
	if (!mem || !mem->bridge)
		return -EINVAL;
	if (!mem->is_bound) {
		printk(KERN_INFO "agpgart: memory %p was not bound!\n", mem);
		return -EINVAL;
	}
	struct agp_bridge_data *bridge = mem->bridge;
	const int ret = bridge->driver->remove_memory(mem, mem->pg_start, static_cast<int>(mem->type));
	if (ret)
		return ret;
	mem->is_bound = false;
	mem->pg_start = 0;
	SpinLockGuard guard(bridge->mapped_lock);
	list_del_init(&mem->mapped_list);
	return 0;
}
EXPORT_SYMBOL(agp_unbind_memory);

void agp_enable(struct agp_bridge_data *bridge, u32 mode)
{
	if (!bridge)
		return;
	bridge->driver->agp_enable(bridge, mode);
}
EXPORT_SYMBOL(agp_enable);

} // extern "C"
