// The operating-system services beneath the ACPI kit: mapping firmware
// memory, the interpreter's memory reads and writes, and the location of
// the root pointer.
//
// Mappings have two phases. Until the bus start-up sets
// acpi_gbl_permanent_mmap, every mapping is a temporary early mapping that
// its user releases before the next one is needed. From then on mappings
// are shared: acpi_ioremaps holds one reference-counted entry per mapped
// range of whole pages, and a user of a range inside an entry shares it.
//
// acpi_ioremap_lock (a mutex) guards changes to the list; the memory
// reads and writes of the interpreter, which the SCI handler makes too,
// walk it under RCU without the mutex, so an entry whose last user left
// is unlinked under the lock and unmapped only after a grace period.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/osl_rules.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <varno/acpi.h>
#include <varno/efi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>

namespace {

struct acpi_ioremap {
	struct list_head list; // in acpi_ioremaps
	void __iomem *virt;
	acpi_physical_address phys; // page-aligned
	acpi_size size;             // whole pages
	unsigned long refcount;     // acpi_ioremap_lock; leaves the list at 0
};

DEFINE_MUTEX(acpi_ioremap_lock);
LIST_HEAD(acpi_ioremaps); // acpi_ioremap_lock for changes, RCU for readers

// The first entry containing [phys, phys + size); callers hold the lock
// or are inside an RCU read-side section.
struct acpi_ioremap *acpi_map_lookup(acpi_physical_address phys, acpi_size size)
{
	struct acpi_ioremap *map;
	list_for_each_entry_rcu(map, &acpi_ioremaps, list) if (osl_rules::covers(map->phys, map->size, phys, size)) return map;
	return nullptr;
}

// The virtual address of phys in a mapping, or null.
void __iomem *acpi_map_vaddr_lookup(acpi_physical_address phys, unsigned int size)
{
	struct acpi_ioremap *map = acpi_map_lookup(phys, size);
	if (!map)
		return nullptr;
	return static_cast<u8 __iomem *>(map->virt) + (phys - map->phys);
}

struct acpi_ioremap *acpi_map_lookup_virt_locked(void __iomem *virt, acpi_size size)
{
	lockdep_assert_held(&acpi_ioremap_lock);
	const u64 v = reinterpret_cast<unsigned long>(virt);
	struct acpi_ioremap *map;
	list_for_each_entry(map, &acpi_ioremaps, list) if (osl_rules::covers(reinterpret_cast<unsigned long>(map->virt), map->size, v, size)) return map;
	return nullptr;
}

bool acpi_map_is_ram(acpi_physical_address phys)
{
	return page_is_ram(static_cast<unsigned long>(phys >> PAGE_SHIFT));
}

// RAM is reached through the direct mapping, one page at most: longer RAM
// ranges are no firmware tables and are refused. Everything else is
// mapped cacheable.
void __iomem *acpi_map(acpi_physical_address start, acpi_size length)
{
	if (acpi_map_is_ram(start)) {
		if (length > PAGE_SIZE)
			return nullptr;
		return static_cast<void __iomem *>(__va(start));
	}
	return ioremap_cache(start, static_cast<unsigned long>(length));
}

void acpi_unmap(acpi_physical_address start, void __iomem *virt)
{
	if (!acpi_map_is_ram(start))
		iounmap(virt);
}

// Drops one reference; true when the entry left the list and must be
// released (after a grace period) once the lock is dropped.
bool acpi_os_drop_map_ref_locked(struct acpi_ioremap *map)
{
	lockdep_assert_held(&acpi_ioremap_lock);
	if (--map->refcount)
		return false;
	list_del_rcu(&map->list);
	return true;
}

void acpi_os_map_cleanup(struct acpi_ioremap *map)
{
	synchronize_rcu();
	acpi_unmap(map->phys, map->virt);
	kfree(map);
}

} // namespace

extern "C" {

// Root pointer address from "acpi_rsdp=", 0 when not given.
unsigned long acpi_rsdp;

void __iomem *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size)
{
	if (!acpi_gbl_permanent_mmap)
		return __acpi_map_table(static_cast<unsigned long>(phys), static_cast<unsigned long>(size));

	MutexGuard guard(acpi_ioremap_lock);
	if (struct acpi_ioremap *map = acpi_map_lookup(phys, size)) {
		map->refcount++;
		return static_cast<u8 __iomem *>(map->virt) + (phys - map->phys);
	}
	auto *map = static_cast<struct acpi_ioremap *>(kzalloc(sizeof(struct acpi_ioremap), GFP_KERNEL));
	if (!map)
		return nullptr;
	const osl_rules::page_span span = osl_rules::span_of(phys, size);
	void __iomem *virt = acpi_map(span.start, span.length);
	if (!virt) {
		kfree(map);
		return nullptr;
	}
	INIT_LIST_HEAD(&map->list);
	map->virt = virt;
	map->phys = span.start;
	map->size = span.length;
	map->refcount = 1;
	list_add_tail_rcu(&map->list, &acpi_ioremaps);
	return static_cast<u8 __iomem *>(map->virt) + (phys - map->phys);
}
EXPORT_SYMBOL_GPL(acpi_os_map_iomem);

void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size)
{
	return const_cast<void *>(acpi_os_map_iomem(phys, size));
}
EXPORT_SYMBOL_GPL(acpi_os_map_memory);

void acpi_os_unmap_iomem(void __iomem *virt, acpi_size size)
{
	if (!acpi_gbl_permanent_mmap) {
		__acpi_unmap_table(const_cast<void *>(virt), static_cast<unsigned long>(size));
		return;
	}
	struct acpi_ioremap *release = nullptr;
	{
		MutexGuard guard(acpi_ioremap_lock);
		struct acpi_ioremap *map = acpi_map_lookup_virt_locked(virt, size);
		if (!map) {
			printk(KERN_WARNING "ACPI: %s: bad address %p\n", "acpi_os_unmap_iomem", virt);
			return;
		}
		if (acpi_os_drop_map_ref_locked(map))
			release = map;
	}
	if (release)
		acpi_os_map_cleanup(release);
}
EXPORT_SYMBOL_GPL(acpi_os_unmap_iomem);

void acpi_os_unmap_memory(void *virt, acpi_size size)
{
	acpi_os_unmap_iomem(virt, size);
}
EXPORT_SYMBOL_GPL(acpi_os_unmap_memory);

// Users of early mappings call this so that the same code runs before and
// after the mappings become permanent; a permanent mapping stays.
void early_acpi_os_unmap_memory(void __iomem *virt, acpi_size size)
{
	if (!acpi_gbl_permanent_mmap)
		__acpi_unmap_table(const_cast<void *>(virt), static_cast<unsigned long>(size));
}

void __iomem *acpi_os_get_iomem(acpi_physical_address phys, unsigned int size)
{
	MutexGuard guard(acpi_ioremap_lock);
	struct acpi_ioremap *map = acpi_map_lookup(phys, size);
	if (!map)
		return nullptr;
	map->refcount++;
	return static_cast<u8 __iomem *>(map->virt) + (phys - map->phys);
}
EXPORT_SYMBOL_GPL(acpi_os_get_iomem);

int acpi_os_map_generic_address(struct acpi_generic_address *gas)
{
	u64 addr;
	// The descriptor is packed and may be unaligned.
	__builtin_memcpy(&addr, &gas->address, sizeof(addr));
	if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return 0;
	if (!addr || !gas->bit_width)
		return -EINVAL;
	if (!acpi_os_map_iomem(addr, gas->bit_width / 8))
		return -EIO;
	return 0;
}
EXPORT_SYMBOL(acpi_os_map_generic_address);

void acpi_os_unmap_generic_address(struct acpi_generic_address *gas)
{
	u64 addr;
	__builtin_memcpy(&addr, &gas->address, sizeof(addr));
	if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY || !addr || !gas->bit_width)
		return;
	struct acpi_ioremap *release = nullptr;
	{
		MutexGuard guard(acpi_ioremap_lock);
		struct acpi_ioremap *map = acpi_map_lookup(addr, gas->bit_width / 8);
		if (!map)
			return;
		if (acpi_os_drop_map_ref_locked(map))
			release = map;
	}
	if (release)
		acpi_os_map_cleanup(release);
}
EXPORT_SYMBOL(acpi_os_unmap_generic_address);

} // extern "C"

// The interpreter's memory accesses: one access of the register's width
// through a mapping made in advance (the SCI's path), or through one made
// for this access alone, outside the RCU section, when none covers it.
namespace {

template <typename Access>
acpi_status acpi_os_access_memory(acpi_physical_address phys, unsigned int bytes, Access access)
{
	{
		RcuReadGuard rcu;
		if (void __iomem *virt = acpi_map_vaddr_lookup(phys, bytes)) {
			access(virt);
			return AE_OK;
		}
	}
	void __iomem *virt = ioremap_cache(phys, bytes);
	if (!virt)
		return AE_BAD_ADDRESS;
	access(virt);
	iounmap(virt);
	return AE_OK;
}

bool memory_width_ok(u32 width) { return width == 8 || width == 16 || width == 32 || width == 64; }

template <typename T>
void read_register(void __iomem *virt, u64 *value)
{
	const T v = *static_cast<const volatile T *>(virt);
	// Only the low bytes of the result are the register's.
	__builtin_memcpy(value, &v, sizeof(v));
}

template <typename T>
void write_register(void __iomem *virt, u64 value)
{
	*static_cast<volatile T *>(virt) = static_cast<T>(value);
}

} // namespace

extern "C" {

acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width)
{
	if (!memory_width_ok(width))
		return AE_BAD_PARAMETER;
	u64 scratch = 0;
	u64 *out = value ? value : &scratch;
	return acpi_os_access_memory(phys, width / 8, [out, width](void __iomem *virt) {
		switch (width) {
		case 8: read_register<u8>(virt, out); break;
		case 16: read_register<u16>(virt, out); break;
		case 32: read_register<u32>(virt, out); break;
		default: read_register<u64>(virt, out); break;
		}
	});
}

acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width)
{
	if (!memory_width_ok(width))
		return AE_BAD_PARAMETER;
	return acpi_os_access_memory(phys, width / 8, [value, width](void __iomem *virt) {
		switch (width) {
		case 8: write_register<u8>(virt, value); break;
		case 16: write_register<u16>(virt, value); break;
		case 32: write_register<u32>(virt, value); break;
		default: write_register<u64>(virt, value); break;
		}
	});
}

// The "acpi_rsdp=" address first; the EFI configuration tables are not
// kept by this platform's start-up, so otherwise the legacy BIOS areas are
// searched.
acpi_physical_address acpi_os_get_root_pointer(void)
{
	if (acpi_rsdp)
		return acpi_rsdp;
	if (efi_enabled(EFI_CONFIG_TABLES)) {
		if (efi.acpi20 != EFI_INVALID_TABLE_ADDR)
			return efi.acpi20;
		if (efi.acpi != EFI_INVALID_TABLE_ADDR)
			return efi.acpi;
		printk(KERN_ERR "ACPI: System description tables not found\n");
		return 0;
	}
	acpi_physical_address pa = 0;
	acpi_find_root_pointer(&pa);
	return pa;
}

} // extern "C"

static int __init setup_acpi_rsdp(char *arg)
{
	unsigned long long v;
	if (!arg || kstrtoull(arg, 16, &v))
		return -EINVAL;
	acpi_rsdp = static_cast<unsigned long>(v);
	return 0;
}
early_param("acpi_rsdp", setup_acpi_rsdp);
