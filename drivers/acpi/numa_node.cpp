// The NUMA node of a namespace device: its own "_PXM", else the nearest
// ancestor's, mapped to a node number.
#include <acpi/acpi_bus.h>
#include <varno/acpi.h>
#include <varno/export.h>
#include <asm/numa.h>

namespace {

constexpr int MAX_PXM_DOMAINS = 256;

// The proximity domain of handle or of its nearest ancestor that has one;
// -1 when the walk passes the root without finding any.
int acpi_get_pxm(acpi_handle handle)
{
	for (acpi_handle node = handle; node;) {
		unsigned long long pxm;
		if (ACPI_SUCCESS(acpi_evaluate_integer(node, "_PXM", nullptr, &pxm)))
			return static_cast<int>(static_cast<u32>(pxm));
		acpi_handle parent;
		if (ACPI_FAILURE(acpi_get_parent(node, &parent)))
			break;
		node = parent;
	}
	return -1;
}

} // namespace

extern "C" int acpi_get_node(acpi_handle handle)
{
	const int pxm = acpi_get_pxm(handle);
	if (pxm < 0 || pxm >= MAX_PXM_DOMAINS)
		return NUMA_NO_NODE;
	return acpi_map_pxm_to_node(pxm);
}
EXPORT_SYMBOL(acpi_get_node);
