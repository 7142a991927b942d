// The AMD northbridges: one misc function (3) and one link function (4)
// per node on the PCI bus, listed once for every user (the GART, the L3
// cache files, machine-check banks), with the GART flush and the L3
// partitioning they offer.
#pragma once

#include <asm/amd_nb_rules.h>
#include <varno/types.h>

struct pci_dev;
struct pci_device_id;
struct resource;

// The AMD north-bridge devices' configuration space as the drivers of
// this kernel reach it without the PCI core (today the simulated PMU
// registers these); without them there is no such device.
struct amd_nb_config_ops {
	// The number of north-bridge devices.
	int (*count)(void);
	// A 32-bit configuration word of device `node`: 0 or -errno.
	int (*read)(int node, u32 offset, u32 *value);
	int (*write)(int node, u32 offset, u32 value);
};

// An AMD northbridge's L3: the highest index that can be disabled (0
// until computed) and the enabled parts of each of its four subcaches.
struct amd_l3_cache {
	u32 indices;
	u8 subcaches[4];
};

struct threshold_bank;

// One node's northbridge. The L3 files reach its misc function through
// misc_read and misc_write, which the list sets to configuration reads of
// `misc`.
struct amd_northbridge {
	u32 (*misc_read)(struct amd_northbridge *nb, int reg);
	void (*misc_write)(struct amd_northbridge *nb, int reg, u32 value);
	struct amd_l3_cache l3_cache;
	struct pci_dev *misc; // function 3, with a reference held
	struct pci_dev *link; // function 4, or none
	struct threshold_bank *bank;
};

struct amd_northbridge_info {
	u16 num;
	u64 flags; // AMD_NB_*
	struct amd_northbridge *nb;
};

extern "C" {
extern struct amd_nb_config_ops *amd_nb_config;
extern struct amd_northbridge_info amd_northbridges;

int amd_cache_northbridges(void);
// Reads every GART's cache-control word for the flushes; -12 (and the
// GART flag cleared) when they cannot be kept.
int amd_cache_gart(void);
struct pci_dev *next_northbridge(struct pci_dev *dev, const struct pci_device_id *ids);
bool early_is_amd_nb(u32 id);
void amd_flush_garts(void);
struct resource *amd_get_mmconfig_range(struct resource *res);
int amd_get_subcaches(int cpu);
int amd_set_subcaches(int cpu, unsigned long mask);
// The node of a processor's northbridge (arch/x86/kernel/cpu/amd.cpp).
u16 amd_get_nb_id(int cpu);
}

static inline u16 amd_nb_num(void) { return amd_northbridges.num; }
static inline bool amd_nb_has_feature(u64 feature) { return (amd_northbridges.flags & feature) == feature; }
static inline struct amd_northbridge *node_to_amd_nb(int node)
{
	return node >= 0 && node < amd_northbridges.num ? &amd_northbridges.nb[node] : nullptr;
}
