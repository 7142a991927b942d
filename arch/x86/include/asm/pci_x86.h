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
