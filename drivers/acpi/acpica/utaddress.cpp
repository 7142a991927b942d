// The address ranges of the operation regions the firmware declared in
// system memory and system I/O, so that a driver claiming a range can be
// told that AML reaches it too.
//
// ranges_lock guards the list; the interpreter adds a region when it
// creates it and removes it when the region's node goes.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>

namespace {

struct address_range {
	struct list_head node; // in ranges
	u8 space_id;
	acpi_physical_address start;
	acpi_physical_address end; // inclusive
	acpi_handle region_node;
};

DEFINE_MUTEX(ranges_lock);
LIST_HEAD(ranges); // ranges_lock

const char *space_name(u8 space_id)
{
	return space_id == ACPI_ADR_SPACE_SYSTEM_IO ? "SystemIO" : "SystemMemory";
}

} // namespace

extern "C" {

acpi_status acpi_ut_add_address_range(u8 space_id, acpi_physical_address address, u32 length,
				      acpi_handle region_node)
{
	if (space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && space_id != ACPI_ADR_SPACE_SYSTEM_IO)
		return AE_OK;
	if (!length)
		return AE_OK;
	auto *range = static_cast<struct address_range *>(kzalloc(sizeof(struct address_range), GFP_KERNEL));
	if (!range)
		return AE_NO_MEMORY;
	range->space_id = space_id;
	range->start = address;
	range->end = address + length - 1;
	range->region_node = region_node;
	MutexGuard guard(ranges_lock);
	list_add_tail(&range->node, &ranges);
	return AE_OK;
}

void acpi_ut_remove_address_range(u8 space_id, acpi_handle region_node)
{
	MutexGuard guard(ranges_lock);
	struct address_range *range, *next;
	list_for_each_entry_safe(range, next, &ranges, node) {
		if (range->space_id == space_id && range->region_node == region_node) {
			list_del(&range->node);
			kfree(range);
		}
	}
}

u32 acpi_check_address_range(u8 space_id, acpi_physical_address address, acpi_size length, bool warn)
{
	if (space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && space_id != ACPI_ADR_SPACE_SYSTEM_IO)
		return 0;
	if (!length)
		return 0;
	const acpi_physical_address end = address + length - 1;
	u32 overlaps = 0;
	MutexGuard guard(ranges_lock);
	struct address_range *range;
	list_for_each_entry(range, &ranges, node) {
		if (range->space_id != space_id || address > range->end || end < range->start)
			continue;
		overlaps++;
		if (!warn)
			continue;
		char path[128] = "";
		struct acpi_buffer buffer = {sizeof(path), path};
		if (ACPI_FAILURE(acpi_get_name(range->region_node, ACPI_FULL_PATHNAME, &buffer)))
			path[0] = '\0';
		printk(KERN_WARNING "ACPI Warning: %s range 0x%016llx-0x%016llx conflicts with OpRegion "
				    "0x%016llx-0x%016llx (%s)\n",
		       space_name(space_id), static_cast<unsigned long long>(address),
		       static_cast<unsigned long long>(end), static_cast<unsigned long long>(range->start),
		       static_cast<unsigned long long>(range->end), path);
	}
	return overlaps;
}

} // extern "C"
