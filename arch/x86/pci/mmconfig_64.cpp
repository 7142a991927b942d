// The raw MMCONFIG operations and the mapping of windows. A register is
// at virt + bus << 20 + devfn << 12 + register; each access is one load
// or store of exactly its width whose data passes through the
// accumulator, as some chipsets decode nothing else. No spin lock: the
// windows are looked up under RCU, so accesses run concurrently on all
// processors.
#include <asm/pci_x86.h>
#include <varno/errno.h>
#include <varno/iomap.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>

namespace {

template <typename T>
T mmcfg_load(const volatile void __iomem *pos)
{
	T val;
	if constexpr (sizeof(T) == 1)
		asm volatile("movb (%1),%%al" : "=a"(val) : "r"(pos) : "memory");
	else if constexpr (sizeof(T) == 2)
		asm volatile("movw (%1),%%ax" : "=a"(val) : "r"(pos) : "memory");
	else
		asm volatile("movl (%1),%%eax" : "=a"(val) : "r"(pos) : "memory");
	return val;
}

template <typename T>
void mmcfg_store(volatile void __iomem *pos, T val)
{
	if constexpr (sizeof(T) == 1)
		asm volatile("movb %%al,(%1)" : : "a"(val), "r"(pos) : "memory");
	else if constexpr (sizeof(T) == 2)
		asm volatile("movw %%ax,(%1)" : : "a"(val), "r"(pos) : "memory");
	else
		asm volatile("movl %%eax,(%1)" : : "a"(val), "r"(pos) : "memory");
}

// The function's space, or null: called under rcu_read_lock.
char __iomem *mmcfg_function_space(unsigned int seg, unsigned int bus, unsigned int devfn)
{
	const struct pci_mmcfg_region *cfg = pci_mmconfig_lookup(static_cast<int>(seg), static_cast<int>(bus));
	if (cfg && cfg->virt)
		return cfg->virt + (PCI_MMCFG_BUS_OFFSET(bus) | (devfn << 12));
	return nullptr;
}

int pci_mmcfg_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 4095) {
		*value = 0xffffffffu;
		return -EINVAL;
	}
	RcuReadGuard rcu;
	char __iomem *addr = mmcfg_function_space(seg, bus, devfn);
	if (!addr) {
		*value = 0xffffffffu;
		return -EINVAL;
	}
	pci_raw_access_width(len, [&](auto width) { *value = mmcfg_load<decltype(width)>(addr + reg); });
	return 0;
}

int pci_mmcfg_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 4095)
		return -EINVAL;
	RcuReadGuard rcu;
	char __iomem *addr = mmcfg_function_space(seg, bus, devfn);
	if (!addr)
		return -EINVAL;
	pci_raw_access_width(len, [&](auto width) {
		using T = decltype(width);
		mmcfg_store<T>(addr + reg, static_cast<T>(value));
	});
	return 0;
}

// Maps buses start_bus..end_bus uncached; the result is biased by the
// start bus so that bus numbers index it directly.
char __iomem *mmcfg_map_buses(const struct pci_mmcfg_region *cfg)
{
	const u64 start = cfg->address + PCI_MMCFG_BUS_OFFSET(cfg->start_bus);
	const unsigned int buses = cfg->end_bus - cfg->start_bus + 1u;
	auto *addr = static_cast<char __iomem *>(ioremap_nocache(start, PCI_MMCFG_BUS_OFFSET(buses)));
	if (addr)
		addr -= PCI_MMCFG_BUS_OFFSET(cfg->start_bus);
	return addr;
}

} // namespace

extern "C" {

constinit const struct pci_raw_ops pci_mmcfg = {pci_mmcfg_read, pci_mmcfg_write};

bool pci_mmcfg_arch_init(void)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
	{
		if (pci_mmcfg_arch_map(cfg)) {
			pci_mmcfg_arch_unmap_all();
			return false;
		}
	}
	raw_pci_ext_ops = &pci_mmcfg;
	return true;
}

void pci_mmcfg_arch_unmap_all(void)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list) pci_mmcfg_arch_unmap(cfg);
}

int pci_mmcfg_arch_map(struct pci_mmcfg_region *cfg)
{
	cfg->virt = mmcfg_map_buses(cfg);
	if (!cfg->virt) {
		printk(KERN_ERR "PCI: can't map MMCONFIG at %pR\n", &cfg->res);
		return -ENOMEM;
	}
	return 0;
}

void pci_mmcfg_arch_unmap(struct pci_mmcfg_region *cfg)
{
	if (cfg && cfg->virt) {
		iounmap(cfg->virt + PCI_MMCFG_BUS_OFFSET(cfg->start_bus));
		cfg->virt = nullptr;
	}
}

} // extern "C"
