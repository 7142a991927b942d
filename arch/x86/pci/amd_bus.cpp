// AMD northbridges: the root-bus records read from the routing registers
// of function 1 (bus ranges, nodes, links, I/O and MMIO windows), built
// once at "postcore" level, and, on family 10h and later, the extended
// configuration registers made reachable through the type 1 ports.
#include <asm/amd_nb.h>
#include <asm/amd_nb_rules.h>
#include <asm/msr.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/pci_setup_rules.h>
#include <varno/printk.h>
#include <varno/range.h>
#include <varno/smp.h>
#include <varno/sprintf.h>

#include "bus_numa.h"

namespace {

constexpr u32 MSR_TOP_MEM = 0xc001001a;
constexpr u32 MSR_SYSCFG = 0xc0010010;
constexpr u64 SYSCFG_TOP_MEM2_VALID = 1ULL << 21;
constexpr u32 MSR_TOP_MEM2 = 0xc001001d;
constexpr u32 MSR_NB_CFG = 0xc001001f;
constexpr u64 NB_CFG_ENABLE_CF8_EXT_CFG = 1ULL << 46;
constexpr u8 NB_EXT_CFG_REG = 0x8c;
constexpr u32 NB_EXT_CFG_ENABLE = 1u << 14;
constexpr int RANGE_NUM = 16;

// (bus, slot, device id of function 0) of the northbridges known.
struct amd_hostbridge {
	u32 bus;
	u32 slot;
	u32 device;
};
constexpr amd_hostbridge hb_probes[] = {
	{0x00, 0x18, 0x1100}, {0x00, 0x18, 0x1200}, {0xff, 0x00, 0x1200}, {0x00, 0x18, 0x1300}, {0x00, 0x18, 0x1600},
};

struct pci_root_info *find_pci_root_info(int node, int link)
{
	struct pci_root_info *info;
	list_for_each_entry(info, &pci_root_infos, list)
		if (info->node == node && info->link == link)
			return info;
	return nullptr;
}

constexpr u64 mask_to_top(u64 msr) { return msr & (0xffffffULL << 23); }

int __init early_root_info_init(void)
{
	bool found = false;
	u8 bus = 0, slot = 0;
	for (const amd_hostbridge &hb : hb_probes) {
		bus = static_cast<u8>(hb.bus);
		slot = static_cast<u8>(hb.slot);
		const u32 id = read_pci_config(bus, slot, 0, PCI_VENDOR_ID);
		if (id == (hb.device << 16 | 0x1022)) {
			found = true;
			break;
		}
	}
	if (!found)
		return 0;

	for (int i = 0; i < 4; i++) {
		const u32 reg = read_pci_config(bus, slot, 1, static_cast<u8>(0xe0 + (i << 2)));
		if ((reg & 7) != 3)
			continue;
		alloc_pci_root_info((reg >> 16) & 0xff, (reg >> 24) & 0xff, (reg >> 4) & 7, (reg >> 8) & 3);
	}
	if (boot_cpu_data.x86 > 0x11)
		return 0;
	const int def_node = (read_pci_config(bus, slot, 0, 0x60) >> 8) & 0x07;
	const int def_link = (read_pci_config(bus, slot, 0, 0x64) >> 8) & 0x03;
	struct pci_root_info *def_info = find_pci_root_info(def_node, def_link);

	struct range range[RANGE_NUM] = {};
	add_range(range, RANGE_NUM, 0, 0, 0xffff + 1);
	for (int i = 0; i < 4; i++) {
		const u32 base = read_pci_config(bus, slot, 1, static_cast<u8>(0xc0 + (i << 3)));
		if (!(base & 3))
			continue;
		const u32 limit = read_pci_config(bus, slot, 1, static_cast<u8>(0xc4 + (i << 3)));
		const int node = limit & 0x07, link = (limit >> 4) & 0x03;
		struct pci_root_info *info = find_pci_root_info(node, link);
		if (!info)
			continue;
		const u64 start = base & 0xfff000;
		u64 end = (limit & 0xfff000) | 0xfff;
		printk(KERN_DEBUG "node %d link %d: io port [%llx, %llx]\n", node, link,
		       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
		if (end > 0xffff)
			end = 0xffff;
		update_res(info, start, end, RESF_IO, 1);
		subtract_range(range, RANGE_NUM, start, end + 1);
	}
	if (def_info)
		for (int i = 0; i < RANGE_NUM; i++)
			if (range[i].end)
				update_res(def_info, range[i].start, range[i].end - 1, RESF_IO, 1);

	for (auto &r : range)
		r = {};
	const u64 end_mem = 0xfd00000000ULL;
	add_range(range, RANGE_NUM, 0, 0, end_mem);
	u64 val = 0;
	rdmsrl(MSR_TOP_MEM, val);
	const u64 end_top = mask_to_top(val);
	printk(KERN_INFO "TOM: %016llx aka %lldM\n", static_cast<unsigned long long>(end_top),
	       static_cast<long long>(end_top >> 20));
	if (end_top < (1ULL << 32))
		subtract_range(range, RANGE_NUM, 0, end_top);
	struct resource fam10h_mmconf_res = {};
	struct resource *fam10h_mmconf = amd_get_mmconfig_range(&fam10h_mmconf_res);
	u64 fam10h_mmconf_start = 0, fam10h_mmconf_end = 0;
	if (fam10h_mmconf) {
		printk(KERN_DEBUG "Fam 10h mmconf %pR\n", fam10h_mmconf);
		fam10h_mmconf_start = fam10h_mmconf->start;
		fam10h_mmconf_end = fam10h_mmconf->end;
		subtract_range(range, RANGE_NUM, fam10h_mmconf_start, fam10h_mmconf_end + 1);
	}
	for (int i = 0; i < 8; i++) {
		const u32 base = read_pci_config(bus, slot, 1, static_cast<u8>(0x80 + (i << 3)));
		if (!(base & 3))
			continue;
		const u32 limit = read_pci_config(bus, slot, 1, static_cast<u8>(0x84 + (i << 3)));
		const int node = limit & 0x07, link = (limit >> 4) & 0x03;
		struct pci_root_info *info = find_pci_root_info(node, link);
		if (!info)
			continue;
		u64 start = (static_cast<u64>(base) & 0xffffff00) << 8;
		u64 end = ((static_cast<u64>(limit) & 0xffffff00) << 8) | 0xffff;
		// One line for the range and what became of it.
		char line[160];
		int n = snprintf(line, sizeof(line), "node %d link %d: mmio [%llx, %llx]", node, link,
				 static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
		auto more = [&](const char *fmt, auto... args) {
			if (n >= 0 && static_cast<size_t>(n) < sizeof(line))
				n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), fmt, args...);
		};
		if (fam10h_mmconf) {
			const pci_setup_rules::MmioSplit m =
				pci_setup_rules::mmio_around_mmconf(start, end, fam10h_mmconf_start, fam10h_mmconf_end);
			if (m.split) {
				update_res(info, m.lower_start, m.lower_end, RESF_MEM, 0);
				subtract_range(range, RANGE_NUM, m.lower_start, m.lower_end + 1);
				more(" ==> [%llx, %llx]", static_cast<unsigned long long>(m.lower_start),
				     static_cast<unsigned long long>(m.lower_end));
			}
			if (m.none) {
				more(" ==> none");
				printk(KERN_DEBUG "%s\n", line);
				continue;
			}
			if (m.changed)
				more(" %s [%llx, %llx]", m.split ? "and" : "==>", static_cast<unsigned long long>(m.start),
				     static_cast<unsigned long long>(m.end));
			start = m.start;
			end = m.end;
		}
		update_res(info, start, end, RESF_MEM, 1);
		subtract_range(range, RANGE_NUM, start, end + 1);
		printk(KERN_DEBUG "%s\n", line);
	}
	rdmsrl(MSR_SYSCFG, val);
	if (val & SYSCFG_TOP_MEM2_VALID) {
		rdmsrl(MSR_TOP_MEM2, val);
		const u64 end2 = mask_to_top(val);
		printk(KERN_INFO "TOM2: %016llx aka %lldM\n", static_cast<unsigned long long>(end2),
		       static_cast<long long>(end2 >> 20));
		subtract_range(range, RANGE_NUM, 1ULL << 32, end2);
	}
	if (def_info)
		for (int i = 0; i < RANGE_NUM; i++)
			if (range[i].end)
				update_res(def_info, range[i].start, range[i].end - 1, RESF_MEM, 1);

	struct pci_root_info *info;
	list_for_each_entry(info, &pci_root_infos, list) {
		printk(KERN_DEBUG "bus: %pR on node %x link %x\n", &info->busn, info->node, info->link);
		struct pci_root_res *root_res;
		list_for_each_entry(root_res, &info->resources, list)
			printk(KERN_DEBUG "bus: %02x %pR\n", static_cast<unsigned int>(info->busn.start), &root_res->res);
	}
	return 0;
}

void enable_pci_io_ecs(void *)
{
	u64 reg = 0;
	rdmsrl(MSR_NB_CFG, reg);
	if (!(reg & NB_CFG_ENABLE_CF8_EXT_CFG))
		wrmsrl(MSR_NB_CFG, reg | NB_CFG_ENABLE_CF8_EXT_CFG);
}

int amd_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_ONLINE:
		smp_call_function_single(cpu, enable_pci_io_ecs, nullptr, 0);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

constinit struct notifier_block amd_cpu_notifier = {amd_cpu_notify, nullptr, 0};

void __init pci_enable_pci_io_ecs(void)
{
	if (!early_pci_allowed())
		return;
	// The northbridges of the first range that has any.
	for (const amd_nb_rules::amd_nb_bus_dev_range &r : amd_nb_rules::amd_nb_bus_dev_ranges) {
		if (!r.dev_limit)
			break;
		int n = 0;
		for (u8 slot = r.dev_base; slot < r.dev_limit; slot++) {
			const u32 id = read_pci_config(r.bus, slot, 3, PCI_VENDOR_ID);
			if (!early_is_amd_nb(id))
				continue;
			const u32 reg = read_pci_config(r.bus, slot, 3, NB_EXT_CFG_REG);
			if (~reg & NB_EXT_CFG_ENABLE)
				write_pci_config(r.bus, slot, 3, NB_EXT_CFG_REG, reg | NB_EXT_CFG_ENABLE);
			n++;
		}
		if (n > 0)
			return;
	}
}

int __init amd_postcore_init(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
		return 0;
	early_root_info_init();
	if (boot_cpu_data.x86 < 0x10)
		return 0;
	pci_enable_pci_io_ecs();
	{
		OnlineCpusGuard guard;
		unsigned int cpu;
		for_each_online_cpu(cpu)
			smp_call_function_single(static_cast<int>(cpu), enable_pci_io_ecs, nullptr, 1);
		register_cpu_notifier(&amd_cpu_notifier);
	}
	pci_probe |= PCI_HAS_IO_ECS;
	return 0;
}
postcore_initcall(amd_postcore_init);

} // namespace
