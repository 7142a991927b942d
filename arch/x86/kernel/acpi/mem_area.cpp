// Firmware memory the ACPI layer takes over at boot (the replacement
// tables copied from the initial RAM disk) is marked as ACPI data in the
// firmware memory map, as any firmware table is.
#include <asm/e820.h>
#include <varno/acpi.h>
#include <varno/init.h>

extern "C" void __init arch_reserve_mem_area(acpi_physical_address addr, size_t size)
{
	e820_add_region(addr, size, E820_ACPI);
	update_e820();
}
