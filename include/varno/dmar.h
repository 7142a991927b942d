// The firmware's description of the VT-d remapping hardware: the units
// found in the DMAR table with their device scopes (kept in step with PCI
// hot-plug), the reserved-memory (RMRR) and ATS (ATSR) units, and the
// lookups that answer which unit serves a device. The table formats and
// their walks are in dmar_rules.h.
#pragma once

#include <varno/dmar_rules.h>
#include <varno/list.h>
#include <varno/rculist.h>
#include <varno/rwsem.h>
#include <varno/types.h>

struct acpi_table_header;
struct device;
struct intel_iommu;
struct notifier_block;
struct pci_dev;

// One slot of a unit's (or RMRR's, ATSR's) device array. dev is published
// under RCU: lookups read it without dmar_global_lock.
struct dmar_dev_scope {
	struct device *dev; // counted reference; NULL while the slot is free
	u8 bus;		    // the requester identity taken for the device
	u8 devfn;
};

// One DRHD of the table.
struct dmar_drhd_unit {
	struct list_head list;	     // in dmar_drhd_units (RCU; dmar_global_lock to change)
	struct acpi_dmar_header *hdr; // the DRHD in the table
	u64 reg_base_addr;
	struct dmar_dev_scope *devices;
	int devices_cnt;
	u16 segment;
	u8 ignored : 1; // not used for DMA remapping
	u8 include_all : 1;
	struct intel_iommu *iommu;
};

struct dmar_rmrr_unit {
	struct list_head list; // in dmar_rmrr_units
	struct acpi_dmar_header *hdr;
	u64 base_address;
	u64 end_address; // inclusive
	struct dmar_dev_scope *devices;
	int devices_cnt;
};

struct dmar_atsr_unit {
	struct list_head list; // in dmar_atsr_units
	struct acpi_dmar_header *hdr;
	struct dmar_dev_scope *devices; // none with include_all
	int devices_cnt;
	u8 include_all : 1; // ALL_PORTS
};

// A PCI add or remove event (BUS_EVENT_DEVICE_ADDED or _REMOVED), with the device's path below its root bus.
struct dmar_pci_notify_info {
	struct pci_dev *dev;
	unsigned long event;
	int bus; // the root bus above the device
	u16 seg;
	u16 level; // hops in path (none in a removal record)
	struct acpi_dmar_pci_path path[];
};

// Records of up to this many hops use one static buffer.
inline constexpr int DMAR_NOTIFY_STATIC_LEVELS = 20;

extern "C" {
// Units without INCLUDE_ALL first (newest first), INCLUDE_ALL units last.
extern struct list_head dmar_drhd_units;
extern struct list_head dmar_rmrr_units; // newest first
extern struct list_head dmar_atsr_units; // newest first
extern struct acpi_table_header *dmar_tbl;
// Over the three lists and every scope array (readers: lookups that may
// sleep; writers: parsing, scope building, hot-plug, the end-of-boot
// release).
extern struct rw_semaphore dmar_global_lock;

// The x86 IOMMU detection table's entry: 1 when a usable table was found.
int detect_intel_iommu(void);
// Parses the table once; later calls answer the first result (0 or < 0).
int dmar_table_init(void);
// Fills the scopes from the present devices and follows hot-plug.
int dmar_dev_scope_init(void);
// Bit 0 of the table's flags; 0 without a table.
int dmar_ir_support(void);
// The table's flags; 0 without a table.
int dmar_table_flags(void);

struct dmar_drhd_unit *dmar_find_matched_drhd_unit(struct pci_dev *dev);
struct intel_iommu *device_to_iommu(struct device *dev, u8 *bus, u8 *devfn);

void *dmar_alloc_dev_scope(void *start, void *end, int *cnt);
void dmar_free_dev_scope(struct dmar_dev_scope **devices, int *cnt);
int dmar_insert_dev_scope(struct dmar_pci_notify_info *info, void *start, void *end, u16 segment,
			  struct dmar_dev_scope *devices, int devices_cnt);
int dmar_remove_dev_scope(struct dmar_pci_notify_info *info, u16 segment, struct dmar_dev_scope *devices,
			  int count);

int dmar_parse_one_rmrr(struct acpi_dmar_header *header);
int dmar_parse_one_atsr(struct acpi_dmar_header *header);
int dmar_find_matched_atsr_unit(struct pci_dev *dev);
int dmar_iommu_notify_scope_dev(struct dmar_pci_notify_info *info);

int iommu_calculate_agaw(struct intel_iommu *iommu);
int iommu_calculate_max_sagaw(struct intel_iommu *iommu);

// Late initcall: releases the units when no remapping took them.
int dmar_free_unused_resources(void);

// Set by the DMA-remapping start-up: 1 while DMA remapping is off.
extern int dmar_disabled;
// 1 once DMA remapping is in force.
extern int intel_iommu_enabled;
}

// The device a scope slot holds, read under RCU.
static inline struct device *dmar_scope_dev(const struct dmar_dev_scope *s)
{
	return __atomic_load_n(&s->dev, __ATOMIC_ACQUIRE);
}

// Walks for the unit list; the caller holds dmar_global_lock or an RCU
// read-side section.
#define for_each_drhd_unit(drhd) list_for_each_entry_rcu(drhd, &dmar_drhd_units, list)
#define for_each_active_drhd_unit(drhd)                                                                \
	list_for_each_entry_rcu(drhd, &dmar_drhd_units, list) if (drhd->ignored) {} else
#define for_each_active_iommu(i, drhd)                                                                 \
	list_for_each_entry_rcu(drhd, &dmar_drhd_units, list) if (i = drhd->iommu, drhd->ignored) {} else
#define for_each_iommu(i, drhd)                                                                        \
	list_for_each_entry_rcu(drhd, &dmar_drhd_units, list) if (i = drhd->iommu, 0) {} else
