// NUMA discovery from an AMD northbridge: function 1 of the northbridge
// device on bus 0 holds eight DRAM base/limit register pairs that say
// which node owns which physical range. Machines without such a
// northbridge (QEMU's among them) answer -ENOENT and the next method runs.
#include "numa_internal.h"

#include <asm/mpspec.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/printk.h>

namespace {

// Vendor and device ids (device << 16 | vendor) of the northbridge's
// functions 0 and 1.
constexpr u32 nb_function0_ids[] = {0x11001022, 0x12001022, 0x13001022};
constexpr u32 nb_function1_ids[] = {0x11011022, 0x12011022, 0x13011022};

constexpr u8 NB_NODE_COUNT = 0x60;
constexpr u8 NB_DRAM_BASE = 0x40;
constexpr u8 NB_DRAM_LIMIT = 0x44;
constexpr int NB_DRAM_ENTRIES = 8;
constexpr u64 NB_DRAM_GRANULE = 1ULL << 24; // 16 MiB

template <size_t N> constexpr bool id_in(u32 id, const u32 (&ids)[N])
{
	for (u32 known : ids)
		if (known == id)
			return true;
	return false;
}

int __init find_northbridge()
{
	for (u8 num = 0; num < 32; num++) {
		if (!id_in(read_pci_config(0, num, 0, 0x00), nb_function0_ids))
			continue;
		if (!id_in(read_pci_config(0, num, 1, 0x00), nb_function1_ids))
			continue;
		return num;
	}
	return -ENOENT;
}

// The boot processor's APIC id as the firmware tables gave it.
unsigned int __init early_get_boot_cpu_id()
{
	return boot_cpu_physical_apicid == -1U ? 0 : boot_cpu_physical_apicid;
}

} // namespace

extern "C" int __init amd_numa_init(void)
{
	if (!early_pci_allowed())
		return -EINVAL;
	const int nb = find_northbridge();
	if (nb < 0)
		return nb;
	const u8 slot = static_cast<u8>(nb);
	printk(KERN_INFO "Scanning NUMA topology in Northbridge %d\n", nb);

	const unsigned int numnodes = ((read_pci_config(0, slot, 0, NB_NODE_COUNT) >> 4) & 0xf) + 1;
	if (numnodes <= 1)
		return -ENOENT;
	printk(KERN_INFO "Number of physical nodes %d\n", numnodes);

	const u64 end = static_cast<u64>(max_pfn) << PAGE_SHIFT;
	u64 prevbase = 0;
	for (int i = 0; i < NB_DRAM_ENTRIES; i++) {
		const u8 reg = static_cast<u8>(i * 8);
		const u64 base = read_pci_config(0, slot, 1, static_cast<u8>(NB_DRAM_BASE + reg));
		const u64 limit = read_pci_config(0, slot, 1, static_cast<u8>(NB_DRAM_LIMIT + reg));
		const int nodeid = static_cast<int>(limit & 7);
		if ((base & 3) == 0) {
			if (i < static_cast<int>(numnodes))
				printk(KERN_INFO "Skipping disabled node %d\n", i);
			continue;
		}
		if (nodeid >= static_cast<int>(numnodes)) {
			printk(KERN_INFO "Ignoring excess node %d (%Lx:%Lx)\n", nodeid,
			       static_cast<unsigned long long>(base), static_cast<unsigned long long>(limit));
			continue;
		}
		if (!limit) {
			printk(KERN_INFO "Skipping node entry %d (base %Lx)\n", i,
			       static_cast<unsigned long long>(base));
			continue;
		}
		if ((base >> 8) & 3 || (limit >> 8) & 3) {
			printk(KERN_ERR "Node %d using interleaving mode %Lx/%Lx\n", nodeid,
			       static_cast<unsigned long long>((base >> 8) & 3),
			       static_cast<unsigned long long>((limit >> 8) & 3));
			return -EINVAL;
		}
		if (node_isset(nodeid, numa_nodes_parsed)) {
			printk(KERN_INFO "Node %d already present, skipping\n", nodeid);
			continue;
		}
		u64 node_limit = (((limit >> 16) & 0xffff) + 1) * NB_DRAM_GRANULE;
		if (node_limit > end)
			node_limit = end;
		const u64 node_base = ((base >> 16) & 0xffff) * NB_DRAM_GRANULE;
		if (node_limit == node_base) {
			printk(KERN_ERR "Empty node %d\n", nodeid);
			continue;
		}
		if (node_limit < node_base) {
			printk(KERN_ERR "Node %d bogus settings %Lx-%Lx.\n", nodeid,
			       static_cast<unsigned long long>(node_base),
			       static_cast<unsigned long long>(node_limit));
			continue;
		}
		if (node_base < prevbase) {
			printk(KERN_ERR "Node map not sorted %Lx,%Lx\n", static_cast<unsigned long long>(node_base),
			       static_cast<unsigned long long>(prevbase));
			return -EINVAL;
		}
		printk(KERN_INFO "Node %d MemBase %016Lx Limit %016Lx\n", nodeid,
		       static_cast<unsigned long long>(node_base), static_cast<unsigned long long>(node_limit));
		prevbase = node_base;
		numa_add_memblk(nodeid, node_base, node_limit);
		node_set(nodeid, numa_nodes_parsed);
	}
	if (nodes_empty(numa_nodes_parsed))
		return -ENOENT;

	// Each node's processors have APIC ids (node << core bits) + core.
	const unsigned int bits = boot_cpu_data.x86_coreid_bits;
	const unsigned int cores = 1U << bits;
	unsigned int apicid_base = 0;
	const unsigned int boot_id = early_get_boot_cpu_id();
	if (boot_id > 0) {
		printk(KERN_INFO "BSP APIC ID: %02x\n", boot_id);
		apicid_base = boot_id;
	}
	int n;
	for_each_node_mask(n, numa_nodes_parsed)
		for (unsigned int j = apicid_base; j < apicid_base + cores; j++) {
			const unsigned int id = (static_cast<unsigned int>(n) << bits) + j;
			if (id < static_cast<unsigned int>(MAX_LOCAL_APIC))
				__apicid_to_node[id] = static_cast<s16>(n);
		}
	return 0;
}
