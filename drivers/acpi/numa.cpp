// Proximity domains: the firmware's domain numbers (SRAT, SLIT) mapped to
// the kernel's compact node numbers, and the boot walk of the SRAT and
// SLIT on behalf of the architecture's NUMA set-up. The maps are written
// at boot, single-threaded, and only read afterwards.
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/nodemask.h>
#include <varno/printk.h>

namespace {

constexpr int MAX_PXM_DOMAINS = 256;
constexpr int NO_NODE = -1;
constexpr int NO_PXM = -1;
constexpr u8 LOCAL_SLIT_DISTANCE = 10;

} // namespace

// Both maps start with every entry unset (-1).
#define FILL4(v) v, v, v, v
#define FILL16(v) FILL4(v), FILL4(v), FILL4(v), FILL4(v)
#define FILL64(v) FILL16(v), FILL16(v), FILL16(v), FILL16(v)

extern "C" {
int pxm_to_node_map[MAX_PXM_DOMAINS] = {FILL64(NO_NODE), FILL64(NO_NODE), FILL64(NO_NODE), FILL64(NO_NODE)};
int node_to_pxm_map[MAX_NUMNODES] = {FILL64(NO_PXM)};
u64 nodes_found_map;
int parsed_numa_memblks;
int acpi_srat_revision;
}
static_assert(sizeof(nodes_found_map) * 8 == MAX_NUMNODES);
static_assert(sizeof(pxm_to_node_map) == MAX_PXM_DOMAINS * sizeof(int));
static_assert(sizeof(node_to_pxm_map) == MAX_NUMNODES * sizeof(int));

extern "C" int pxm_to_node(int pxm)
{
	if (pxm < 0 || pxm >= MAX_PXM_DOMAINS)
		return NO_NODE;
	return pxm_to_node_map[pxm];
}

extern "C" int node_to_pxm(int node)
{
	if (node < 0 || node >= MAX_NUMNODES)
		return NO_PXM;
	return node_to_pxm_map[node];
}

extern "C" int acpi_map_pxm_to_node(int pxm)
{
	if (pxm < 0 || pxm >= MAX_PXM_DOMAINS)
		return NO_NODE;
	int node = pxm_to_node_map[pxm];
	if (node != NO_NODE)
		return node;
	if (~nodes_found_map == 0)
		return NO_NODE;
	node = __builtin_ctzll(~nodes_found_map);
	if (pxm_to_node_map[pxm] == NO_NODE || node < pxm_to_node_map[pxm])
		pxm_to_node_map[pxm] = node;
	if (node_to_pxm_map[node] == NO_PXM || pxm < node_to_pxm_map[node])
		node_to_pxm_map[node] = pxm;
	nodes_found_map |= 1ULL << node;
	return node;
}

// Every locality is 10 from itself and farther from every other; the
// matrix must also fit in the table the firmware gave.
extern "C" bool slit_valid(const struct acpi_table_slit *slit)
{
	// The count itself lies inside the table only when the header's
	// length reaches the matrix.
	if (slit->header.length < __builtin_offsetof(acpi_table_slit, entry))
		return false;
	const u64 count = slit->locality_count;
	const u64 room = slit->header.length - __builtin_offsetof(acpi_table_slit, entry);
	if (count > MAX_PXM_DOMAINS || count * count > room)
		return false;
	for (u64 i = 0; i < count; i++)
		for (u64 j = 0; j < count; j++) {
			const u8 d = slit->entry[i * count + j];
			if (i == j ? d != LOCAL_SLIT_DISTANCE : d <= LOCAL_SLIT_DISTANCE)
				return false;
		}
	return true;
}

namespace {

// The callbacks take what they can use; a bad entry disables the SRAT
// through the architecture's own state, so the walk itself never stops.
int __init acpi_parse_srat_entry(struct acpi_subtable_header *header, const unsigned long)
{
	switch (header->type) {
	case ACPI_SRAT_TYPE_CPU_AFFINITY:
		acpi_numa_processor_affinity_init(reinterpret_cast<struct acpi_srat_cpu_affinity *>(header));
		break;
	case ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY:
		acpi_numa_x2apic_affinity_init(reinterpret_cast<struct acpi_srat_x2apic_cpu_affinity *>(header));
		break;
	case ACPI_SRAT_TYPE_MEMORY_AFFINITY:
		if (!acpi_numa_memory_affinity_init(reinterpret_cast<struct acpi_srat_mem_affinity *>(header)))
			parsed_numa_memblks++;
		break;
	default:
		printk(KERN_WARNING "ACPI: Found unsupported SRAT entry (type = 0x%x)\n", header->type);
		break;
	}
	return 0;
}

int __init acpi_parse_srat(struct acpi_table_header *table)
{
	acpi_srat_revision = table->revision;
	return 0;
}

int __init acpi_parse_slit(struct acpi_table_header *table)
{
	auto *slit = reinterpret_cast<struct acpi_table_slit *>(table);
	if (!slit_valid(slit)) {
		printk(KERN_INFO "ACPI: SLIT table looks invalid. Not used.\n");
		return -EINVAL;
	}
	acpi_numa_slit_init(slit);
	return 0;
}

} // namespace

extern "C" int __init acpi_numa_init(void)
{
	int cnt = 0;
	if (!acpi_table_parse(ACPI_SIG_SRAT, acpi_parse_srat)) {
		constexpr unsigned long header = sizeof(struct acpi_table_srat);
		acpi_table_parse_entries(ACPI_SIG_SRAT, header, ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY,
					 acpi_parse_srat_entry, 0);
		acpi_table_parse_entries(ACPI_SIG_SRAT, header, ACPI_SRAT_TYPE_CPU_AFFINITY,
					 acpi_parse_srat_entry, 0);
		cnt = acpi_table_parse_entries(ACPI_SIG_SRAT, header, ACPI_SRAT_TYPE_MEMORY_AFFINITY,
					       acpi_parse_srat_entry, MAX_NUMNODES * 2);
	}
	acpi_table_parse(ACPI_SIG_SLIT, acpi_parse_slit);
	acpi_numa_arch_fixup();

	if (cnt < 0)
		return cnt;
	if (!parsed_numa_memblks)
		return -ENOENT;
	return 0;
}
