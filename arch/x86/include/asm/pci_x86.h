// The x86 PCI platform layer: the raw configuration operations that
// address a function by segment, bus and device/function, the type 1 port
// mechanism, and the operations every x86 root bus uses.
#pragma once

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

extern "C" {
extern const struct pci_raw_ops *raw_pci_ops;
extern const struct pci_raw_ops *raw_pci_ext_ops;
extern const struct pci_raw_ops pci_direct_conf1;
extern struct pci_ops pci_root_ops;

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
bool pci_ext_cfg_avail(void);
// 1 when type 1 access works, 0 otherwise; pci_direct_init installs it.
int pci_direct_probe(void);
void pci_direct_init(int type);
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
extern unsigned int pcibios_irq_mask __attribute__((weak));
extern int pci_routeirq;
extern int noioapicquirk;
extern int noioapicreroute;
extern int smbios_type_b1_flag;
extern int pci_early_dump_regs __attribute__((weak));
// The legacy interrupt routing (weak until the routing code is present).
extern int (*pcibios_enable_irq)(struct pci_dev *dev) __attribute__((weak));
extern void (*pcibios_disable_irq)(struct pci_dev *dev) __attribute__((weak));

// The DMI tables of machines that need breadth-first order, every-slot
// scanning or no ISA alignment; run at the end of pci_arch_init.
void pci_apply_dmi_tables(void);
void pcibios_resource_survey(void);
void pcibios_resource_survey_bus(struct pci_bus *bus);
struct pci_bus *pcibios_scan_specific_bus(int busn);
void pcibios_init(void);
int pci_acpi_init(void);
void pci_acpi_crs_quirks(void);
int x86_pci_root_bus_node(int bus);
void x86_pci_root_bus_resources(int bus, struct list_head *resources);
}

// MMCONFIG windows of hot-added host bridges (weak until the MMCONFIG
// code is present).
struct device;
extern "C" {
extern const struct pci_raw_ops pci_mmcfg __attribute__((weak));
int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, phys_addr_t addr) __attribute__((weak));
int pci_mmconfig_delete(u16 seg, u8 start, u8 end) __attribute__((weak));
// ACPI interrupt routing and the bus hooks of the ACPI glue (weak until
// present).
int acpi_pci_irq_enable(struct pci_dev *dev) __attribute__((weak));
void acpi_pci_irq_disable(struct pci_dev *dev) __attribute__((weak));
void acpi_irq_penalty_init(void) __attribute__((weak));
void acpi_pci_add_bus(struct pci_bus *bus) __attribute__((weak));
void acpi_pci_remove_bus(struct pci_bus *bus) __attribute__((weak));
}
