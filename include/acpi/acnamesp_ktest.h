// Namespace objects for the in-kernel tests that build ACPI nodes of
// their own by hand, beside those the interpreter loads.
#pragma once

#include <acpi/acnamesp.h>
#include <varno/string.h>

namespace acpi_ktest {

// A zeroed resource record of type, its length that of the record.
inline struct acpi_resource resource(u32 type)
{
	struct acpi_resource r;
	memset(&r, 0, sizeof(r));
	r.type = type;
	r.length = sizeof(r);
	return r;
}

// A "_CRS" object holding count resources.
inline struct acpi_node_object crs(const struct acpi_resource *r, unsigned int count)
{
	struct acpi_node_object o;
	memset(&o, 0, sizeof(o));
	memcpy(o.name, "_CRS", ACPI_NAME_SIZE);
	o.type = ACPI_TYPE_BUFFER;
	o.resources = r;
	o.resource_count = count;
	return o;
}

} // namespace acpi_ktest
