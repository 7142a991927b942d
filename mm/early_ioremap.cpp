// Early I/O remapping: eight windows of 64 pages in the fixmap, each
// holding at most one temporary mapping, for boot code that reads firmware
// tables and other physical memory before vmalloc exists.
//
// Only the boot processor uses them, during single-threaded start-up:
// nothing is locked.
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <varno/boot_flag.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>

extern "C" {
int early_ioremap_debug __initdata;
}

namespace {

// 0 while the early page tables are in use; set by early_ioremap_reset.
int after_paging_init __initdata;

// Per window: its first virtual address, the address handed out (with the
// offset into the first page; NULL when free) and the size asked for.
unsigned long slot_virt[FIX_BTMAPS_SLOTS] __initdata;
void *prev_map[FIX_BTMAPS_SLOTS] __initdata;
unsigned long prev_size[FIX_BTMAPS_SLOTS] __initdata;

constexpr unsigned int slot_first_index(int slot)
{
	return FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * static_cast<unsigned int>(slot);
}

constexpr unsigned long page_align(unsigned long x) { return (x + PAGE_SIZE - 1) & PAGE_MASK; }

// The kernel's I/O protection: kernel data plus software bit 10, which the
// supported-bits mask removes when the entry is written.
constexpr pgprotval_t FIXMAP_PAGE_IO = 0x8000000000000563UL;

void *__init __early_ioremap(resource_size_t phys_addr, unsigned long size, pgprot_t prot)
{
	WARN_ON(system_state != SYSTEM_BOOTING);

	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!prev_map[i]) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "%s(%08llx, %08lx) not found slot\n", __func__,
		 static_cast<unsigned long long>(phys_addr), size))
		return nullptr;

	// Nothing to map, or a range whose last byte wraps around.
	resource_size_t last_addr = phys_addr + size - 1;
	if (WARN_ON(!size || last_addr < phys_addr))
		return nullptr;

	prev_size[slot] = size;
	unsigned long offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	size = page_align(last_addr + 1) - phys_addr;
	unsigned long nrpages = size >> PAGE_SHIFT;
	if (WARN_ON(nrpages > NR_FIX_BTMAPS))
		return nullptr;

	unsigned int idx = slot_first_index(slot);
	for (resource_size_t phys = phys_addr; nrpages > 0; nrpages--, idx--, phys += PAGE_SIZE) {
		if (after_paging_init)
			__set_fixmap(static_cast<enum fixed_addresses>(idx), phys, prot);
		else
			__early_set_fixmap(idx, phys, prot);
	}

	WARN(early_ioremap_debug, "%s(%08llx, %08lx) [%d] => %08lx + %08lx\n", __func__,
	     static_cast<unsigned long long>(phys_addr), size, slot, offset, slot_virt[slot]);

	prev_map[slot] = reinterpret_cast<void *>(offset + slot_virt[slot]);
	return prev_map[slot];
}

} // namespace

extern "C" void __init early_ioremap_shutdown(void)
{
}

extern "C" void __init early_ioremap_reset(void)
{
	early_ioremap_shutdown();
	after_paging_init = 1;
}

extern "C" void __init early_ioremap_setup(void)
{
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		if (WARN_ON(prev_map[i]))
			break;

	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		slot_virt[i] = __fix_to_virt(slot_first_index(i));
}

extern "C" void *__init early_ioremap(resource_size_t phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, __pgprot(FIXMAP_PAGE_IO));
}

// For RAM: mapped cacheable, as the direct mapping maps it.
extern "C" void *__init early_memremap(resource_size_t phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, PAGE_KERNEL);
}

extern "C" void __init early_iounmap(void *addr, unsigned long size)
{
	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (addr && prev_map[i] == addr) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "early_iounmap(%p, %08lx) not found slot\n", addr, size))
		return;

	if (WARN(prev_size[slot] != size, "early_iounmap(%p, %08lx) [%d] size not consistent %08lx\n",
		 addr, size, slot, prev_size[slot]))
		return;

	WARN(early_ioremap_debug, "early_iounmap(%p, %08lx) [%d]\n", addr, size, slot);

	unsigned long virt_addr = reinterpret_cast<unsigned long>(addr);
	if (WARN_ON(virt_addr < __fix_to_virt(FIX_BTMAP_BEGIN)))
		return;

	unsigned long offset = virt_addr & ~PAGE_MASK;
	unsigned long nrpages = page_align(offset + size) >> PAGE_SHIFT;
	unsigned int idx = slot_first_index(slot);
	for (; nrpages > 0; nrpages--, idx--) {
		if (after_paging_init)
			clear_fixmap(static_cast<enum fixed_addresses>(idx));
		else
			__early_set_fixmap(idx, 0, __pgprot(0));
	}
	prev_map[slot] = nullptr;
}

extern "C" void __init early_memunmap(void *addr, unsigned long size)
{
	early_iounmap(addr, size);
}

// A mapping still held when start-up ends is reported with the count.
extern "C" int __init check_early_ioremap_leak(void)
{
	int count = 0;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		if (prev_map[i])
			count++;

	if (WARN(count, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n"
			"please boot with early_ioremap_debug and report the dmesg.\n",
		 count))
		return 1;
	return 0;
}
late_initcall(check_early_ioremap_leak);

early_boot_flag("early_ioremap_debug", early_ioremap_debug, 1);
