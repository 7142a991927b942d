// A tblk medium in physical memory that no allocator owns.
//
// A device whose data sits in pages of the page allocator takes a page of
// RAM for every page written to it, so swapping to it frees nothing. This
// one keeps its sectors in a range of RAM that the boot options took out
// of the kernel's map (booting with more memory than "mem=" lets the
// kernel use, or with "memmap=size$start"): the range is checked, claimed
// in the memory resource tree, mapped into the kernel's address space and
// zeroed, and the device copies to and from that mapping.
#include <varno/tblk.h>

#include <asm/e820.h>
#include <asm/pgtable_types.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ioport.h>
#include <varno/iomap.h>
#include <varno/mm.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

namespace {

constexpr char claim_name[] = "tblk medium";

// Some frame of [start, end) is published as "System RAM": memory the
// boot handed to the allocator.
bool system_ram_in(u64 start, u64 end)
{
	auto found = [](unsigned long, unsigned long, void *) { return 1; };
	return walk_system_ram_range(start >> PAGE_SHIFT, (end - start) >> PAGE_SHIFT, nullptr, found) == 1;
}

// Why [start, start + size) cannot be a medium, or null.
const char *refusal(u64 start, u64 size)
{
	if (!size)
		return "an empty device";
	if ((start | size) & (PAGE_SIZE - 1))
		return "not whole pages";
	if (start + size < start)
		return "past the end of the address space";
	if (!e820_ram_left_out(start, start + size))
		return "not RAM that mem= or memmap=size$start left out of the kernel's map";
	if (system_ram_in(start, start + size))
		return "System RAM";
	return nullptr;
}

} // namespace

// Non-zero: the medium keeps what the range held (an area an earlier boot
// of the same machine wrote, such as a hibernation image on swap).
constinit unsigned int tblk_phys_keep;
module_param(tblk_phys_keep, uint, 0444);

extern "C" {

int tblk_phys_map(struct tblk_device *dev)
{
	const u64 start = dev->config.phys_start;
	const u64 size = dev->config.capacity_sectors << 9;
	const unsigned long long last = start + size - 1;
	if (const char *why = refusal(start, size)) {
		pr_err("tblk: no medium at [mem %#010llx-%#010llx]: %s\n", static_cast<unsigned long long>(start), last,
		       why);
		return -EINVAL;
	}
	struct resource *res = request_mem_region(start, size, claim_name);
	if (!res) {
		pr_err("tblk: no medium at [mem %#010llx-%#010llx]: the range is claimed already\n",
		       static_cast<unsigned long long>(start), last);
		return -EBUSY;
	}
	struct vm_struct *area = get_vm_area(size, VM_IOREMAP);
	if (!area) {
		release_mem_region(start, size);
		pr_err("tblk: no room to map [mem %#010llx-%#010llx]\n", static_cast<unsigned long long>(start), last);
		return -ENOMEM;
	}
	const unsigned long va = reinterpret_cast<unsigned long>(area->addr);
	if (ioremap_page_range(va, va + size, start, PAGE_KERNEL)) {
		free_vm_area(area);
		release_mem_region(start, size);
		pr_err("tblk: no room to map [mem %#010llx-%#010llx]\n", static_cast<unsigned long long>(start), last);
		return -ENOMEM;
	}
	area->phys_addr = start;
	// The range held whatever the firmware or an earlier boot left: the
	// medium starts zeroed, as a device of pages does, unless it is kept.
	if (!tblk_phys_keep)
		memset(area->addr, 0, size);
	dev->phys = static_cast<char *>(area->addr);
	dev->phys_area = area;
	dev->phys_res = res;
	pr_info("tblk: medium at [mem %#010llx-%#010llx], %llu KiB\n", static_cast<unsigned long long>(start), last,
		static_cast<unsigned long long>(size >> 10));
	return 0;
}
EXPORT_SYMBOL(tblk_phys_map);

void tblk_phys_unmap(struct tblk_device *dev)
{
	if (!dev->phys_area)
		return;
	free_vm_area(dev->phys_area);
	release_mem_region(dev->config.phys_start, dev->config.capacity_sectors << 9);
	dev->phys = nullptr;
	dev->phys_area = nullptr;
	dev->phys_res = nullptr;
}
EXPORT_SYMBOL(tblk_phys_unmap);

} // extern "C"
