// Driver resources against ACPI operation regions ("acpi_enforce_resources="),
// the fixed-hardware register blocks reserved in the resource tree, and the
// boot options that set flags of the ACPI kit.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/osl_rules.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/printk.h>

namespace {

unsigned int acpi_enforce_resources = osl_rules::ENFORCE_RESOURCES_STRICT;

// Requests one FADT block under name when its address and length are
// set; nothing is ever released, and a refused request is left alone.
void acpi_request_region(const struct acpi_generic_address *gas, unsigned int length, const char *name)
{
	u64 addr;
	__builtin_memcpy(&addr, &gas->address, sizeof(addr));
	if (!addr || !length)
		return;
	if (gas->space_id == ACPI_ADR_SPACE_SYSTEM_IO)
		(void)request_region(addr, length, name);
	else if (gas->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
		(void)request_mem_region(addr, length, name);
}

} // namespace

extern "C" {

int acpi_check_resource_conflict(const struct resource *res)
{
	if (acpi_enforce_resources == osl_rules::ENFORCE_RESOURCES_NO)
		return 0;
	u8 space_id;
	if (res->flags & RESF_IO)
		space_id = ACPI_ADR_SPACE_SYSTEM_IO;
	else if (res->flags & RESF_MEM)
		space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	else
		return 0;
	const u32 clashes = acpi_check_address_range(space_id, res->start, res->end - res->start + 1, true);
	if (!clashes)
		return 0;
	if (acpi_enforce_resources == osl_rules::ENFORCE_RESOURCES_LAX)
		printk(KERN_NOTICE "ACPI: This conflict may cause random problems and system instability\n");
	printk(KERN_INFO "ACPI: If an ACPI driver is available for this device, you should use it instead of "
			 "the native driver\n");
	return acpi_enforce_resources == osl_rules::ENFORCE_RESOURCES_STRICT ? -EBUSY : 0;
}
EXPORT_SYMBOL(acpi_check_resource_conflict);

int acpi_check_region(resource_size_t start, resource_size_t n, const char *name)
{
	struct resource res = {};
	res.start = start;
	res.end = start + n - 1;
	res.name = name;
	res.flags = RESF_IO;
	return acpi_check_resource_conflict(&res);
}
EXPORT_SYMBOL(acpi_check_region);

bool acpi_resources_are_enforced(void)
{
	return acpi_enforce_resources == osl_rules::ENFORCE_RESOURCES_STRICT;
}
EXPORT_SYMBOL(acpi_resources_are_enforced);

} // extern "C"

static int __init acpi_reserve_resources(void)
{
	if (acpi_disabled || !acpi_gbl_FADT_loaded())
		return 0;
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	acpi_request_region(&f.xpm1a_event_block, f.pm1_event_length, "ACPI PM1a_EVT_BLK");
	acpi_request_region(&f.xpm1b_event_block, f.pm1_event_length, "ACPI PM1b_EVT_BLK");
	acpi_request_region(&f.xpm1a_control_block, f.pm1_control_length, "ACPI PM1a_CNT_BLK");
	acpi_request_region(&f.xpm1b_control_block, f.pm1_control_length, "ACPI PM1b_CNT_BLK");
	if (f.pm_timer_length == 4)
		acpi_request_region(&f.xpm_timer_block, 4, "ACPI PM_TMR");
	acpi_request_region(&f.xpm2_control_block, f.pm2_control_length, "ACPI PM2_CNT_BLK");
	// The GPE blocks are two halves of equal length.
	if (!(f.gpe0_block_length & 1))
		acpi_request_region(&f.xgpe0_block, f.gpe0_block_length, "ACPI GPE0_BLK");
	if (!(f.gpe1_block_length & 1))
		acpi_request_region(&f.xgpe1_block, f.gpe1_block_length, "ACPI GPE1_BLK");
	return 0;
}
device_initcall(acpi_reserve_resources);

static int __init acpi_enforce_resources_setup(char *str)
{
	const int mode = osl_rules::enforce_mode(str);
	if (mode >= 0)
		acpi_enforce_resources = static_cast<unsigned int>(mode);
	return 1;
}
__setup("acpi_enforce_resources=", acpi_enforce_resources_setup);

static int __init acpi_no_auto_repair_setup(char *)
{
	acpi_gbl_disable_auto_repair = 1;
	printk(KERN_NOTICE "ACPI: ACPI: Predefined validation mechanism disabled\n");
	return 1;
}
__setup("acpica_no_return_repair", acpi_no_auto_repair_setup);

static int __init acpi_no_static_ssdt_setup(char *)
{
	acpi_gbl_disable_ssdt_table_install = 1;
	printk(KERN_INFO "ACPI: static SSDT installation disabled\n");
	return 0;
}
early_param("acpi_no_static_ssdt", acpi_no_static_ssdt_setup);

static int __init acpi_no_auto_serialize_setup(char *)
{
	acpi_gbl_auto_serialize_methods = 0;
	printk(KERN_INFO "ACPI: auto-serialization disabled\n");
	return 1;
}
__setup("acpi_no_auto_serialize", acpi_no_auto_serialize_setup);
