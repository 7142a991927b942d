// Reservation of the BIOS area below 1 MiB.
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/setup.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/panic.h>

static constexpr unsigned int BIOS_LOWMEM_KILOBYTES = 0x413;
static constexpr unsigned int BIOS_EBDA_SEGMENT = 0x40e;
static constexpr unsigned int INSANE_CUTOFF = 0x20000;
static constexpr unsigned int LOWMEM_CAP = 0x9f000;
static constexpr unsigned int ISA_END_ADDRESS = 0x100000;

// Everything from the start of the extended BIOS data area (or the end of
// conventional memory, if lower) up to 1 MiB is firmware's.
extern "C" void __init reserve_ebda_region(void)
{
	if (paravirt_enabled())
		return;

	unsigned int lowmem = *static_cast<const volatile u16 *>(__va(BIOS_LOWMEM_KILOBYTES));
	lowmem <<= 10;
	unsigned int ebda_addr = *static_cast<const volatile u16 *>(__va(BIOS_EBDA_SEGMENT));
	ebda_addr <<= 4;

	if (lowmem < INSANE_CUTOFF)
		lowmem = LOWMEM_CAP;
	if (ebda_addr < INSANE_CUTOFF)
		ebda_addr = LOWMEM_CAP;

	lowmem = min(min(lowmem, ebda_addr), LOWMEM_CAP);
	// The firmware keeps using this range: handing it out would corrupt
	// both sides.
	if (memblock_reserve(lowmem, ISA_END_ADDRESS - lowmem))
		panic("can not reserve the BIOS area below 1 MiB");
}
