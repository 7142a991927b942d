// The operating-system services the ACPI table manager uses: firmware
// memory mapping and the location of the root pointer.
//
// Present form: only the early phase exists. Every mapping is a temporary
// early mapping that its user releases before the next one is needed; the
// shared, reference-counted mapping list comes with the ACPI interpreter.
#include <acpi/acpixf.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>

extern "C" {

// Root pointer address from "acpi_rsdp=", 0 when not given.
unsigned long acpi_rsdp;

void *__init acpi_os_map_iomem(acpi_physical_address phys, acpi_size size)
{
	return __acpi_map_table(static_cast<unsigned long>(phys), static_cast<unsigned long>(size));
}

void *__init acpi_os_map_memory(acpi_physical_address phys, acpi_size size)
{
	return acpi_os_map_iomem(phys, size);
}

void __init acpi_os_unmap_iomem(void *virt, acpi_size size)
{
	__acpi_unmap_table(virt, static_cast<unsigned long>(size));
}

void __init acpi_os_unmap_memory(void *virt, acpi_size size)
{
	acpi_os_unmap_iomem(virt, size);
}

void __init early_acpi_os_unmap_memory(void *virt, acpi_size size)
{
	__acpi_unmap_table(virt, static_cast<unsigned long>(size));
}

// The "acpi_rsdp=" address first; there is no EFI boot, so otherwise the
// legacy BIOS areas are searched.
acpi_physical_address __init acpi_os_get_root_pointer(void)
{
	if (acpi_rsdp)
		return acpi_rsdp;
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
