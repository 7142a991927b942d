// Firmware ranges the resource allocator must never hand out: the ROM at
// the top of the 32-bit space and everything the firmware memory map
// names, of every type.
#include <asm/e820.h>
#include <asm/resource_rules.h>
#include <varno/ioport.h>

extern "C" void arch_remove_reservations(struct resource *avail)
{
	if (!(avail->flags & RESF_MEM))
		return;
	u64 start = avail->start, end = avail->end;
	x86_resource_rules::remove_range(&start, &end, x86_resource_rules::firmware_rom_start,
					 x86_resource_rules::firmware_rom_end);
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry &entry = e820.map[i];
		if (!entry.size)
			continue;
		// An entry running past the top of the space ends at the top.
		u64 last = entry.addr + entry.size - 1;
		x86_resource_rules::remove_range(&start, &end, entry.addr, last < entry.addr ? ~u64{0} : last);
	}
	avail->start = start;
	avail->end = end;
}
