// The x86 PCI platform layer: the raw configuration operations that
// address a function by segment, bus and device/function, the type 1 port
// mechanism, and the operations every x86 root bus uses.
#pragma once

#include <varno/list.h>
#include <varno/pci.h>
#include <varno/types.h>

struct pci_raw_ops {
	int (*read)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
	int (*write)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
};

// pci_probe bits (the early accessors keep the variable itself).
inline constexpr unsigned int PCI_PROBE_BIOS = 0x0001;
inline constexpr unsigned int PCI_PROBE_CONF1 = 0x0002;
inline constexpr unsigned int PCI_PROBE_CONF2 = 0x0004;
inline constexpr unsigned int PCI_PROBE_MMCONF = 0x0008;
inline constexpr unsigned int PCI_PROBE_NOEARLY = 0x0010;
inline constexpr unsigned int PCI_NO_CHECKS = 0x0400;
inline constexpr unsigned int PCI_CHECK_ENABLE_AMD_MMCONF = 0x20000; // make family 0x10's MMCONFIG usable
inline constexpr unsigned int PCI_HAS_IO_ECS = 0x40000;

// Calls fn with a zero of the unsigned type a raw access of `len` bytes
// moves (u8, u16 or u32); any other width calls nothing, so the access
// touches nothing. The port and MMCONFIG mechanisms share it.
template <typename Fn>
void pci_raw_access_width(int len, Fn &&fn)
{
	switch (len) {
	case 1:
		fn(u8{});
		break;
	case 2:
		fn(u16{});
		break;
	case 4:
		fn(u32{});
		break;
	default:
		break;
	}
}

extern "C" {
extern const struct pci_raw_ops *raw_pci_ops;
extern const struct pci_raw_ops *raw_pci_ext_ops;
extern const struct pci_raw_ops pci_direct_conf1;
extern const struct pci_raw_ops pci_direct_conf2;
extern struct pci_ops pci_root_ops;

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
bool pci_ext_cfg_avail(void);
// 1 when type 1 access works, 2 when type 2 does, 0 otherwise;
// pci_direct_init installs it.
int pci_direct_probe(void);
void pci_direct_init(int type);
// Whether bus 0 looks like a PCI bus through the candidate operations.
bool pci_sanity_check(const struct pci_raw_ops *o);
// Creates and scans one root bus of segment 0.
struct pci_bus *pcibios_scan_root(int busnum);
}

// x86 PCI set-up: the remaining pci_probe bits the "pci=" keywords set,
// the breadth-first sorting choice, and the platform state they change.
inline constexpr unsigned int PCI_USE_PIRQ_MASK = 0x0800;
inline constexpr unsigned int PCI_ASSIGN_ROMS = 0x1000;
inline constexpr unsigned int PCI_BIOS_IRQ_SCAN = 0x2000;
inline constexpr unsigned int PCI_ASSIGN_ALL_BUSSES = 0x4000;
inline constexpr unsigned int PCI_CAN_SKIP_ISA_ALIGN_PROBE = 0x8000;
inline constexpr unsigned int PCI_USE__CRS = 0x10000;
inline constexpr unsigned int PCI_NOASSIGN_ROMS = 0x80000;
inline constexpr unsigned int PCI_ROOT_NO_CRS = 0x100000;
inline constexpr unsigned int PCI_NOASSIGN_BARS = 0x200000;
// The lowest I/O address new assignments use (memory: pci_mem_start).
inline constexpr resource_size_t PCIBIOS_MIN_IO = 0x1000;

enum pci_bf_sort_state {
	pci_bf_sort_default = 0,
	pci_force_nobf = 1,
	pci_force_bf = 2,
	pci_dmi_bf = 3,
};

extern "C" {
extern enum pci_bf_sort_state pci_bf_sort;
extern int pcibios_last_bus;
extern unsigned int pcibios_irq_mask;
extern int pci_routeirq;
extern int noioapicquirk;
extern int noioapicreroute;
extern int smbios_type_b1_flag;
// The interrupt routing in use: the BIOS table's, or ACPI's when it routes.
extern int (*pcibios_enable_irq)(struct pci_dev *dev);
extern void (*pcibios_disable_irq)(struct pci_dev *dev);

void pcibios_resource_survey(void);
void pcibios_resource_survey_bus(struct pci_bus *bus);
struct pci_bus *pcibios_scan_specific_bus(int busn);
void pcibios_init(void);
int pci_acpi_init(void);
void pci_acpi_crs_quirks(void);
// Whether host bridge windows come from "_CRS"; whether "_SEG" is ignored.
extern bool pci_use_crs;
extern bool pci_ignore_seg;
int x86_pci_root_bus_node(int bus);
void x86_pci_root_bus_resources(int bus, struct list_head *resources);
// The northbridge records and, on AMD family 10h and later, extended
// configuration through the type 1 ports ("postcore" level).
int amd_postcore_init(void);
}

// ACPI interrupt routing through "_PRT" and the interrupt links
// (drivers/acpi/pci_irq.cpp, pci_link.cpp), and whether the ACPI root
// bridge driver attached any host bridge (drivers/acpi/pci_root.cpp).
extern "C" {
int acpi_pci_irq_enable(struct pci_dev *dev);
void acpi_pci_irq_disable(struct pci_dev *dev);
void acpi_irq_penalty_init(void);
bool acpi_pci_roots_attached(void);
}

// BIOS PCI interrupt routing: the "$PIR" table read in place in the BIOS
// area, its slot entries, and the interrupt router of the chipset.
struct irq_info {
	u8 bus;
	u8 devfn; // only the slot number (bits 7-3) counts
	struct {
		u8 link;    // the router's link value; 0: not routed
		u16 bitmap; // IRQs the link can be routed to
	} __attribute__((packed)) irq[4];
	u8 slot; // physical slot number
	u8 rfu;
} __attribute__((packed));
static_assert(sizeof(struct irq_info) == 16);
static_assert(__builtin_offsetof(struct irq_info, irq) == 2);
static_assert(__builtin_offsetof(struct irq_info, slot) == 14);

struct irq_routing_table {
	u32 signature; // "$PIR"
	u16 version;   // 0x0100
	u16 size;      // header and slot entries
	u8 rtr_bus, rtr_devfn;
	u16 exclusive_irqs; // IRQs dedicated to PCI
	u16 rtr_vendor, rtr_device;
	u32 miniport_data;
	u8 rfu[11];
	u8 checksum; // all `size` bytes sum to 0
	struct irq_info slots[];
} __attribute__((packed));
static_assert(sizeof(struct irq_routing_table) == 32);
static_assert(__builtin_offsetof(struct irq_routing_table, exclusive_irqs) == 10);
static_assert(__builtin_offsetof(struct irq_routing_table, rtr_vendor) == 12);
static_assert(__builtin_offsetof(struct irq_routing_table, miniport_data) == 16);
static_assert(__builtin_offsetof(struct irq_routing_table, checksum) == 31);

struct irq_router {
	const char *name;
	int (*get)(struct pci_dev *router, struct pci_dev *dev, int pirq);
	int (*set)(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq);
};

extern "C" {
extern unsigned int pci_probe;
// The IRQ choice penalties, by ISA IRQ.
extern int pirq_penalty[16];
extern struct irq_routing_table *pirq_table;
extern struct irq_router pirq_router;
extern struct pci_dev *pirq_router_dev;
// The first valid table in the BIOS area, or null.
struct irq_routing_table *pirq_find_routing_table(void);
void pcibios_irq_init(void);
void pcibios_fixup_irqs(void);
int pirq_enable_irq(struct pci_dev *dev);
int pcibios_lookup_irq(struct pci_dev *dev, int assign);
void pcibios_penalize_isa_irq(int irq, int active);
void eisa_set_level_irq(unsigned int irq);
}

// Memory-mapped configuration (MMCONFIG) windows.
struct device;
inline constexpr unsigned int PCI_MMCFG_BUS_OFFSET_SHIFT = 20;
inline constexpr u64 PCI_MMCFG_BUS_SIZE = u64{1} << PCI_MMCFG_BUS_OFFSET_SHIFT;
inline constexpr int PCI_MMCFG_RESOURCE_NAME_LEN = 30;
constexpr u64 PCI_MMCFG_BUS_OFFSET(unsigned int bus) { return static_cast<u64>(bus) << PCI_MMCFG_BUS_OFFSET_SHIFT; }

// One window: buses start_bus..end_bus of a segment, 1 MiB per bus.
struct pci_mmcfg_region {
	struct list_head list; // in pci_mmcfg_list; readers under RCU, writers hold pci_mmcfg_lock
	struct resource res;
	u64 address;	   // the physical address of bus 0 of the segment
	char __iomem *virt; // the mapping biased so that virt + bus << 20 is that bus; null unmapped
	u16 segment;
	u8 start_bus;
	u8 end_bus;
	char name[PCI_MMCFG_RESOURCE_NAME_LEN];
};

// A chipset whose registers give its windows.
struct device;
struct pci_mmcfg_hostbridge_probe {
	u32 bus;
	u32 devfn;
	u32 vendor;
	u32 device;
	const char *(*probe)(void);
};

extern "C" {
extern struct list_head pci_mmcfg_list;
extern const struct pci_raw_ops pci_mmcfg;
void pci_mmcfg_early_init(void);
void pci_mmcfg_late_init(void);
int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, phys_addr_t addr);
int pci_mmconfig_delete(u16 seg, u8 start, u8 end);
struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus);
struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr);
// Maps every window (false on any failure, all unmapped), unmaps them.
bool pci_mmcfg_arch_init(void);
void pci_mmcfg_arch_unmap_all(void);
int pci_mmcfg_arch_map(struct pci_mmcfg_region *cfg);
void pci_mmcfg_arch_unmap(struct pci_mmcfg_region *cfg);
}

// The early configuration dump of the "earlydump" keyword.
extern "C" {
extern int pci_early_dump_regs;
void early_dump_pci_devices(void);
}
