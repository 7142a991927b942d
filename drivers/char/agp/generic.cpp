// The generic implementations of the bridge operations: the GATT, entry
// insertion and removal, uncached page allocation, cache flushing, the
// AGP 3.0 register operations and the mode negotiation. They act on the
// first bridge, agp_bridge, under the callers' serialisation.
#include "agp.h"

#include <asm/cacheflush.h>
#include <asm/paravirt.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/panic.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>

using namespace agp_rules;

extern "C" {

constinit const struct aper_size_info_16 agp3_generic_sizes[11] = {
	{4096, 1048576, 10, 0x000}, {2048, 524288, 9, 0x800}, {1024, 262144, 8, 0xC00}, {512, 131072, 7, 0xE00},
	{256, 65536, 6, 0xF00},	    {128, 32768, 5, 0xF20},   {64, 16384, 4, 0xF30},	{32, 8192, 3, 0xF38},
	{16, 4096, 2, 0xF3C},	    {8, 2048, 1, 0xF3E},      {4, 1024, 0, 0xF3F},
};
EXPORT_SYMBOL(agp3_generic_sizes);

} // extern "C"

namespace {

u32 cap_read32(struct pci_dev *dev, int cap, int reg)
{
	u32 v = 0;
	pci_read_config_dword(dev, cap + reg, &v);
	return v;
}

void cap_write32(struct pci_dev *dev, int cap, int reg, u32 v) { pci_write_config_dword(dev, cap + reg, v); }

struct pci_dev *next_pci_dev(struct pci_dev *from) { return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, from); }

// Marks, or unmarks, every page of a table reserved.
void mark_reserved(void *table, unsigned int order, bool reserved)
{
	struct page *first = virt_to_page(table);
	for (unsigned long i = 0; i < (1UL << order); i++) {
		if (reserved)
			SetPageReserved(first + i);
		else
			ClearPageReserved(first + i);
	}
}

void log_mode_notes(const mode_result &r)
{
	for (int i = 0; i < r.count; i++) {
		const mode_event &e = r.events[i];
		switch (e.note) {
		case mode_note::reserved_bits:
			printk(KERN_INFO "agpgart: reserved bits set (%x) in mode 0x%x. Fixed.\n", e.a, e.b);
			break;
		case mode_note::rate_x0_agp3:
			printk(KERN_INFO "agpgart: %s tried to set rate=x0. Setting to AGP3 x4 mode.\n", current->comm);
			break;
		case mode_note::rate_high_agp3:
			printk(KERN_INFO "agpgart: %s tried to set rate=x%d. Setting to AGP3 x8 mode.\n", current->comm,
			       static_cast<int>(e.a));
			break;
		case mode_note::broken_agp2_flags:
			printk(KERN_INFO "agpgart: %s passes broken AGP2 flags (%x) in AGP3 mode. Fixed.\n", current->comm,
			       e.a);
			break;
		case mode_note::x8_bridge_incapable:
			printk(KERN_INFO "agpgart: %s requested AGPx8 but bridge not capable.\n", current->comm);
			break;
		case mode_note::x8_card_incapable:
			printk(KERN_INFO "agpgart: %s requested AGPx8 but graphic card not capable.\n", current->comm);
			break;
		case mode_note::bios_x2_only:
			printk(KERN_INFO "agpgart: BIOS bug. AGP bridge claims to only support x2 rate. "
					 "Fixing up support for x1\n");
			break;
		case mode_note::bios_x4_only:
			printk(KERN_INFO "agpgart: BIOS bug. AGP bridge claims to only support x4 rate. "
					 "Fixing up support for x2 & x1\n");
			break;
		case mode_note::rate_x0_agp2:
			printk(KERN_INFO "agpgart: %s tried to set rate=x0. Setting to x1 mode.\n", current->comm);
			break;
		}
	}
}

void cache_flush_one(void *) { wbinvd(); }

// A block the generic insertion and removal handle, of the type asked
// for, over a range inside the first `entries` GATT entries.
bool generic_range_ok(const struct agp_memory *mem, off_t pg_start, int type, int entries)
{
	struct agp_bridge_data *bridge = mem->bridge;
	return static_cast<u32>(type) == mem->type && bridge->driver->agp_type_to_mask_type(bridge, type) == 0 &&
	       range_fits(pg_start, mem->page_count, entries);
}

} // namespace

extern "C" {

int agp_generic_create_gatt_table(struct agp_bridge_data *bridge)
{
	const struct agp_bridge_driver *driver = bridge->driver;
	if (driver->size_type == LVL2_APER_SIZE)
		return -EINVAL;

	void *table = nullptr;
	agp_size_fields size = agp_current_size(bridge);
	if (driver->size_type == FIXED_APER_SIZE) {
		if (!bridge->current_size)
			return -EINVAL;
		table = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, static_cast<unsigned>(size.page_order)));
		if (!table)
			return -ENOMEM;
	} else {
		// Down the size table until a table of that size can be had.
		int idx = bridge->aperture_size_idx;
		for (;;) {
			const void *entry = agp_size_table_entry(driver, idx);
			if (!entry)
				return -ENOMEM;
			bridge->current_size = const_cast<void *>(entry);
			size = agp_size_entry(driver->size_type, entry);
			table = reinterpret_cast<void *>(
				__get_free_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN, static_cast<unsigned>(size.page_order)));
			if (table)
				break;
			idx++;
		}
		bridge->aperture_size_idx = idx;
	}

	const unsigned int order = static_cast<unsigned>(size.page_order);
	mark_reserved(table, order, true);
	bridge->gatt_table_real = static_cast<u32 *>(table);
	agp_gatt_table = static_cast<u32 *>(table);
	driver->cache_flush();
	if (set_memory_uc(reinterpret_cast<unsigned long>(table), 1 << order))
		printk(KERN_WARNING "Could not set GATT table memory to UC!\n");
	bridge->gatt_table = static_cast<u32 *>(table);
	bridge->gatt_bus_addr = __pa(table);

	volatile u32 *entries = bridge->gatt_table;
	for (int i = 0; i < size.num_entries; i++)
		entries[i] = static_cast<u32>(bridge->scratch_page);
	return 0;
}
EXPORT_SYMBOL(agp_generic_create_gatt_table);

int agp_generic_free_gatt_table(struct agp_bridge_data *bridge)
{
	if (bridge->driver->size_type == LVL2_APER_SIZE)
		return -EINVAL;
	void *table = bridge->gatt_table_real;
	if (!table)
		return 0;
	const unsigned int order = static_cast<unsigned>(agp_current_size(bridge).page_order);
	set_memory_wb(reinterpret_cast<unsigned long>(table), 1 << order);
	mark_reserved(table, order, false);
	free_pages(reinterpret_cast<unsigned long>(table), order);
	agp_gatt_table = nullptr;
	bridge->gatt_table = nullptr;
	bridge->gatt_table_real = nullptr;
	bridge->gatt_bus_addr = 0;
	return 0;
}
EXPORT_SYMBOL(agp_generic_free_gatt_table);

int agp_generic_insert_memory(struct agp_memory *mem, off_t pg_start, int type)
{
	struct agp_bridge_data *bridge = mem->bridge;
	if (!bridge)
		return -EINVAL;
	if (mem->page_count == 0)
		return 0;
	const struct agp_bridge_driver *driver = bridge->driver;
	if (driver->size_type == LVL2_APER_SIZE)
		return -EINVAL;
	if (!generic_range_ok(mem, pg_start, type,
			      usable_entries(agp_current_size(bridge).num_entries, agp_memory_reserved)))
		return -EINVAL;

	volatile u32 *gatt = bridge->gatt_table;
	const off_t end = pg_start + static_cast<off_t>(mem->page_count);
	for (off_t j = pg_start; j < end; j++) {
		const u32 entry = gatt[j];
		if (entry != 0 && entry != static_cast<u32>(bridge->scratch_page))
			return -EBUSY;
	}
	if (!mem->is_flushed) {
		driver->cache_flush();
		mem->is_flushed = true;
	}
	for (size_t i = 0; i < mem->page_count; i++)
		gatt[pg_start + static_cast<off_t>(i)] =
			static_cast<u32>(driver->mask_memory(bridge, page_to_phys(mem->pages[i]), 0));
	// Reading the last entry back posts the writes before the flush.
	(void)gatt[end - 1];
	driver->tlb_flush(mem);
	return 0;
}
EXPORT_SYMBOL(agp_generic_insert_memory);

int agp_generic_remove_memory(struct agp_memory *mem, off_t pg_start, int type)
{
	struct agp_bridge_data *bridge = mem->bridge;
	if (!bridge)
		return -EINVAL;
	if (mem->page_count == 0)
		return 0;
	const struct agp_bridge_driver *driver = bridge->driver;
	if (!generic_range_ok(mem, pg_start, type, agp_num_entries()))
		return -EINVAL;
	volatile u32 *gatt = bridge->gatt_table;
	for (size_t i = 0; i < mem->page_count; i++)
		gatt[pg_start + static_cast<off_t>(i)] = static_cast<u32>(bridge->scratch_page);
	driver->tlb_flush(mem);
	return 0;
}
EXPORT_SYMBOL(agp_generic_remove_memory);

unsigned long agp_generic_mask_memory(struct agp_bridge_data *bridge, dma_addr_t addr, int)
{
	if (bridge->driver->masks)
		return addr | bridge->driver->masks[0].mask;
	return addr;
}
EXPORT_SYMBOL(agp_generic_mask_memory);

int agp_generic_type_to_mask_type(struct agp_bridge_data *, int type)
{
	return is_user_type(static_cast<u32>(type)) ? 0 : type;
}
EXPORT_SYMBOL(agp_generic_type_to_mask_type);

struct agp_memory *agp_generic_alloc_by_type(size_t, int) { return nullptr; }
EXPORT_SYMBOL(agp_generic_alloc_by_type);

void agp_generic_free_by_type(struct agp_memory *mem)
{
	agp_free_page_array(mem);
	agp_free_key(mem->key);
	kfree(mem);
}
EXPORT_SYMBOL(agp_generic_free_by_type);

struct agp_memory *agp_generic_alloc_user(size_t page_count, int type)
{
	if (page_count > max_user_pages)
		return nullptr;
	// A page array of page_count pointers, every one null.
	struct agp_memory *mem = agp_new_block(page_count * sizeof(struct page *));
	if (!mem)
		return nullptr;
	mem->page_count = 0;
	mem->type = static_cast<u32>(type);
	mem->num_scratch_pages = static_cast<int>(scratch_pages_for(page_count));
	return mem;
}
EXPORT_SYMBOL(agp_generic_alloc_user);

struct page *agp_generic_alloc_page(struct agp_bridge_data *)
{
	struct page *page = alloc_page(static_cast<gfp_t>(GFP_KERNEL) | GFP_DMA32 | GFP_ZERO);
	if (!page)
		return nullptr;
	set_pages_uc(page, 1);
	get_page(page);
	atomic_inc(&agp_bridge->current_memory_agp);
	return page;
}
EXPORT_SYMBOL(agp_generic_alloc_page);

int agp_generic_alloc_pages(struct agp_bridge_data *, struct agp_memory *mem, size_t count)
{
	const size_t first = mem->page_count;
	for (size_t i = 0; i < count; i++) {
		struct page *page = alloc_page(static_cast<gfp_t>(GFP_KERNEL) | GFP_DMA32 | GFP_ZERO);
		// Pages taken so far stay in the block for its free.
		if (!page)
			return -ENOMEM;
		get_page(page);
		atomic_inc(&agp_bridge->current_memory_agp);
		mem->pages[mem->page_count++] = page;
	}
	set_pages_array_uc(mem->pages + first, static_cast<int>(count));
	return 0;
}
EXPORT_SYMBOL(agp_generic_alloc_pages);

void agp_generic_destroy_page(struct page *page, int flags)
{
	if (!page)
		return;
	if (flags & AGP_PAGE_DESTROY_UNMAP)
		set_pages_wb(page, 1);
	if (flags & AGP_PAGE_DESTROY_FREE) {
		put_page(page);
		__free_page(page);
		atomic_dec(&agp_bridge->current_memory_agp);
	}
}
EXPORT_SYMBOL(agp_generic_destroy_page);

void agp_generic_destroy_pages(struct agp_memory *mem)
{
	if (!mem || !mem->page_count)
		return;
	set_pages_array_wb(mem->pages, static_cast<int>(mem->page_count));
	for (size_t i = 0; i < mem->page_count; i++) {
		struct page *page = mem->pages[i];
		put_page(page);
		__free_page(page);
		atomic_dec(&agp_bridge->current_memory_agp);
		mem->pages[i] = nullptr;
	}
}
EXPORT_SYMBOL(agp_generic_destroy_pages);

void global_cache_flush(void)
{
	if (on_each_cpu(cache_flush_one, nullptr, 1) != 0)
		panic("agpgart: timed out waiting for the other CPUs!\n");
}
EXPORT_SYMBOL(global_cache_flush);

int agp3_generic_fetch_size(void)
{
	struct agp_bridge_data *bridge = agp_bridge;
	u16 value = 0;
	pci_read_config_word(bridge->dev, bridge->capndx + reg_aperture_size, &value);
	const struct agp_bridge_driver *driver = bridge->driver;
	for (int i = 0; i < driver->num_aperture_sizes; i++) {
		const void *entry = agp_size_table_entry(driver, i);
		const agp_size_fields f = agp_size_entry(driver->size_type, entry);
		if (f.size_value == value) {
			bridge->current_size = const_cast<void *>(entry);
			bridge->previous_size = const_cast<void *>(entry);
			bridge->aperture_size_idx = i;
			return f.size;
		}
	}
	return 0;
}
EXPORT_SYMBOL(agp3_generic_fetch_size);

int agp3_generic_configure(void)
{
	struct agp_bridge_data *bridge = agp_bridge;
	struct pci_dev *dev = bridge->dev;
	struct pci_bus_region region;
	pcibios_resource_to_bus(dev->bus, &region, &dev->resource[0]);
	bridge->gart_bus_addr = region.start;
	pci_write_config_word(dev, bridge->capndx + reg_aperture_size,
			      static_cast<u16>(agp_current_size(bridge).size_value));
	cap_write32(dev, bridge->capndx, reg_gatt_base, static_cast<u32>(bridge->gatt_bus_addr));
	const u32 ctrl = cap_read32(dev, bridge->capndx, reg_control);
	cap_write32(dev, bridge->capndx, reg_control, ctrl | ctrl_aperture_enable | ctrl_translation_cache);
	return 0;
}
EXPORT_SYMBOL(agp3_generic_configure);

void agp3_generic_cleanup(void)
{
	struct agp_bridge_data *bridge = agp_bridge;
	const u32 ctrl = cap_read32(bridge->dev, bridge->capndx, reg_control);
	cap_write32(bridge->dev, bridge->capndx, reg_control, ctrl & ~ctrl_aperture_enable);
}
EXPORT_SYMBOL(agp3_generic_cleanup);

void agp3_generic_tlbflush(struct agp_memory *)
{
	struct agp_bridge_data *bridge = agp_bridge;
	const u32 ctrl = cap_read32(bridge->dev, bridge->capndx, reg_control);
	cap_write32(bridge->dev, bridge->capndx, reg_control, ctrl & ~ctrl_translation_cache);
	cap_write32(bridge->dev, bridge->capndx, reg_control, ctrl);
}
EXPORT_SYMBOL(agp3_generic_tlbflush);

void get_agp_version(struct agp_bridge_data *bridge)
{
	if (bridge->major_version != 0)
		return;
	const u32 header = cap_read32(bridge->dev, bridge->capndx, reg_header);
	bridge->major_version = static_cast<char>(header_major(header));
	bridge->minor_version = static_cast<char>(header_minor(header));
}
EXPORT_SYMBOL(get_agp_version);

u32 agp_collect_device_status(struct agp_bridge_data *bridge, u32 requested_mode, u32 bridge_status)
{
	struct pci_dev *vga_dev = nullptr;
	int cap = 0;
	while ((vga_dev = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, vga_dev))) {
		cap = pci_find_capability(vga_dev, PCI_CAP_ID_AGP);
		if (cap)
			break;
	}
	if (!vga_dev) {
		printk(KERN_INFO "agpgart: Couldn't find an AGP VGA controller.\n");
		return 0;
	}
	const u32 vga = cap_read32(vga_dev, cap, reg_status);
	pci_dev_put(vga_dev);

	const mode_result r = negotiate_mode(requested_mode, bridge_status, vga, bridge->mode, bridge->flags);
	log_mode_notes(r);
	return r.status;
}
EXPORT_SYMBOL(agp_collect_device_status);

void agp_device_command(u32 command, bool agp_v3)
{
	struct pci_dev *dev = nullptr;
	while ((dev = next_pci_dev(dev))) {
		const int cap = pci_find_capability(dev, PCI_CAP_ID_AGP);
		if (!cap)
			continue;
		dev_info(&dev->dev, "putting AGP V%d device into %dx mode\n", agp_v3 ? 3 : 2,
			 static_cast<int>(displayed_rate(command, agp_v3)));
		cap_write32(dev, cap, reg_command, command);
	}
}
EXPORT_SYMBOL(agp_device_command);

void agp_generic_enable(struct agp_bridge_data *bridge, u32 requested_mode)
{
	get_agp_version(bridge);
	struct device *dev = &bridge->dev->dev;
	dev_info(dev, "AGP %d.%d bridge\n", bridge->major_version, bridge->minor_version);

	const u32 status = cap_read32(bridge->dev, bridge->capndx, reg_status);
	u32 command = agp_collect_device_status(bridge, requested_mode, status);
	if (!command)
		return;
	command |= agp_enable_bit;

	if (bridge->major_version >= 3) {
		if (bridge->mode & mode_3_0) {
			if (bridge->minor_version >= 5)
				agp_3_5_enable(bridge);
			agp_device_command(command, true);
			return;
		}
		// A 3.x bridge driven in 2.x mode: no calibration cycle.
		command &= ~calibration_mask;
		const u32 ctrl = cap_read32(bridge->dev, bridge->capndx, reg_control);
		cap_write32(bridge->dev, bridge->capndx, reg_control, ctrl | ctrl_legacy_mode);
		dev_info(dev, "bridge is in legacy mode, falling back to 2.x\n");
	}
	agp_device_command(command, false);
}
EXPORT_SYMBOL(agp_generic_enable);

} // extern "C"
