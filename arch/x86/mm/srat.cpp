// The SRAT and SLIT callbacks of the NUMA discovery: processors and memory
// ranges go to the nodes of their proximity domains, and the SLIT's
// distances into the distance table. One bad entry disables the SRAT for
// the rest of the boot (acpi_numa = -1).
#include "numa_internal.h"

#include <asm/apic.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/printk.h>

namespace {

void __init bad_srat()
{
	printk(KERN_ERR "SRAT: SRAT not used.\n");
	acpi_numa = -1;
}

bool srat_disabled() { return acpi_numa < 0; }

} // namespace

extern "C" void __init acpi_numa_slit_init(struct acpi_table_slit *slit)
{
	const u64 count = slit->locality_count;
	for (u64 i = 0; i < count; i++) {
		const int from = pxm_to_node(static_cast<int>(i));
		if (from == NUMA_NO_NODE)
			continue;
		for (u64 j = 0; j < count; j++) {
			const int to = pxm_to_node(static_cast<int>(j));
			if (to == NUMA_NO_NODE)
				continue;
			numa_set_distance(from, to, slit->entry[i * count + j]);
		}
	}
}

extern "C" void __init acpi_numa_x2apic_affinity_init(struct acpi_srat_x2apic_cpu_affinity *pa)
{
	if (srat_disabled())
		return;
	if (pa->header.length < sizeof(struct acpi_srat_x2apic_cpu_affinity)) {
		bad_srat();
		return;
	}
	if (!(pa->flags & ACPI_SRAT_CPU_ENABLED))
		return;
	const u32 pxm = pa->proximity_domain;
	const u32 apic_id = pa->apic_id;
	if (apic && apic->apic_id_valid && !apic->apic_id_valid(static_cast<int>(apic_id))) {
		printk(KERN_INFO "SRAT: PXM %u -> X2APIC 0x%04x ignored\n", pxm, apic_id);
		return;
	}
	const int node = acpi_map_pxm_to_node(static_cast<int>(pxm));
	if (node < 0) {
		printk(KERN_ERR "SRAT: Too many proximity domains %x\n", pxm);
		bad_srat();
		return;
	}
	if (apic_id >= static_cast<u32>(MAX_LOCAL_APIC)) {
		printk(KERN_INFO "SRAT: PXM %u -> APIC 0x%04x -> Node %u skipped apicid that is too big\n",
		       pxm, apic_id, node);
		return;
	}
	__apicid_to_node[apic_id] = static_cast<s16>(node);
	node_set(node, numa_nodes_parsed);
	acpi_numa = 1;
	printk(KERN_INFO "SRAT: PXM %u -> APIC 0x%04x -> Node %u\n", pxm, apic_id, node);
}

extern "C" void __init acpi_numa_processor_affinity_init(struct acpi_srat_cpu_affinity *pa)
{
	if (srat_disabled())
		return;
	if (pa->header.length != sizeof(struct acpi_srat_cpu_affinity)) {
		bad_srat();
		return;
	}
	if (!(pa->flags & ACPI_SRAT_CPU_ENABLED))
		return;
	u32 pxm = pa->proximity_domain_lo;
	if (acpi_srat_revision >= 2)
		pxm |= static_cast<u32>(pa->proximity_domain_hi[0]) << 8 |
		       static_cast<u32>(pa->proximity_domain_hi[1]) << 16 |
		       static_cast<u32>(pa->proximity_domain_hi[2]) << 24;
	const int node = acpi_map_pxm_to_node(static_cast<int>(pxm));
	if (node < 0) {
		printk(KERN_ERR "SRAT: Too many proximity domains %x\n", pxm);
		bad_srat();
		return;
	}
	__apicid_to_node[pa->apic_id] = static_cast<s16>(node);
	node_set(node, numa_nodes_parsed);
	acpi_numa = 1;
	printk(KERN_INFO "SRAT: PXM %u -> APIC 0x%02x -> Node %u\n", pxm, pa->apic_id, node);
}

extern "C" int __init acpi_numa_memory_affinity_init(struct acpi_srat_mem_affinity *ma)
{
	if (srat_disabled())
		return -1;
	if (ma->header.length != sizeof(struct acpi_srat_mem_affinity)) {
		bad_srat();
		return -1;
	}
	if (!(ma->flags & ACPI_SRAT_MEM_ENABLED))
		return -1;
	const bool hotpluggable = ma->flags & ACPI_SRAT_MEM_HOT_PLUGGABLE;
	const u64 start = ma->base_address;
	const u64 end = start + ma->length;
	u32 pxm = ma->proximity_domain;
	if (acpi_srat_revision <= 1)
		pxm &= 0xff;
	const int node = acpi_map_pxm_to_node(static_cast<int>(pxm));
	if (node < 0) {
		printk(KERN_ERR "SRAT: Too many proximity domains.\n");
		bad_srat();
		return -1;
	}
	if (numa_add_memblk(node, start, end) < 0) {
		bad_srat();
		return -1;
	}
	node_set(node, numa_nodes_parsed);
	printk(KERN_INFO "SRAT: Node %u PXM %u [mem %#010Lx-%#010Lx]%s\n", node, pxm,
	       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1),
	       hotpluggable ? " hotplug" : "");
	if (hotpluggable && memblock_mark_hotplug(start, ma->length))
		printk(KERN_WARNING "SRAT: Failed to mark hotplug range [mem %#010Lx-%#010Lx] in memblock\n",
		       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1));
	return 0;
}

extern "C" void __init acpi_numa_arch_fixup(void)
{
}

extern "C" int __init x86_acpi_numa_init(void)
{
	const int ret = acpi_numa_init();
	if (ret < 0)
		return ret;
	return srat_disabled() ? -EINVAL : 0;
}
