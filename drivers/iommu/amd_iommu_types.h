// The AMD IOMMU driver's records: the hardware formats the IOMMU reads and
// writes (from amd_iommu_rules.h, with their pinned layouts and the pure
// rules over them) and the driver's own records (`amd_iommu`, the special
// device maps, unity maps, interrupt tables, protection domains and
// per-device records), with the system-wide tables and the entry points
// the driver's files call of one another.
//
// A device id is a 16-bit PCI requester id: bus in bits 15:8, device in bits
// 7:3, function in bits 2:0.
//
// Who defines what: amd_iommu_init.cpp holds the system-wide tables, the
// feature summaries, `amd_iommu_devtable_lock` and the start-up;
// amd_iommu_cmd.cpp the command queue, invalidations and logs;
// amd_iommu_irq.cpp the interrupt-remapping tables; amd_iommu_pc.cpp the
// performance counters; amd_iommu.cpp the protection domains, per-device
// records, the IOMMU API and the DMA-mapping operations.
#pragma once

#include <varno/atomic.h>
#include <varno/irqreturn.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

#include "amd_iommu_rules.h"

struct pci_dev;
struct iommu_domain;
struct iommu_group;
struct iommu_ops;
struct irq_cfg;
struct kmem_cache;
struct notifier_block;

// The guest CR3 table address as the device-table entry splits it.
inline constexpr u64 DTE_GCR3_VAL_A(u64 x) { return (x >> 12) & 0x7; }
inline constexpr u64 DTE_GCR3_VAL_B(u64 x) { return (x >> 15) & 0xffff; }
inline constexpr u64 DTE_GCR3_VAL_C(u64 x) { return (x >> 31) & 0xfffff; }

// ---------------------------------------------------------------------
// The start-up states, advanced in this order; the last two are final.

enum class iommu_init_state : int {
	IOMMU_START_STATE = 0,
	IOMMU_IVRS_DETECTED,
	IOMMU_ACPI_FINISHED,
	IOMMU_ENABLED,
	IOMMU_PCI_INIT,
	IOMMU_INTERRUPTS_EN,
	IOMMU_DMA_OPS,
	IOMMU_INITIALIZED,
	IOMMU_NOT_FOUND,
	IOMMU_INIT_ERROR,
};
static_assert(static_cast<int>(iommu_init_state::IOMMU_INIT_ERROR) == 9);

// ---------------------------------------------------------------------
// The driver's records.

// One IOMMU, one per IVHD block, in IVRS order.
struct amd_iommu {
	struct list_head list; // in amd_iommu_list
	int index;             // position in amd_iommus, 0..31
	// Guards the command buffer, its tail and need_sync; taken with
	// interrupts saved.
	spinlock_t lock;
	struct pci_dev *dev;       // the IOMMU's own PCI function
	struct pci_dev *root_pdev; // function 00.0 on its bus, RD890 only
	u64 mmio_phys;
	u64 mmio_phys_end; // the size of the register window
	u8 *mmio_base; // the window, mapped uncached
	u32 cap;        // capability header
	u32 acpi_flags; // IVHD flags
	u64 features;   // extended feature register
	bool is_iommu_v2;
	u16 devid;
	u16 cap_ptr;
	u16 pci_seg;
	u16 first_device; // from the range register
	u16 last_device;
	u64 exclusion_start;
	u64 exclusion_length;
	u8 *cmd_buf;
	u32 cmd_buf_size; // 8192, | CMD_BUFFER_UNINITIALIZED until enabled
	u32 evt_buf_size;
	u8 *evt_buf;
	u8 *ppr_log; // only with the PPR feature
	bool int_enabled;
	bool need_sync; // a command since the last completion wait; under lock
	struct protection_domain *default_dom;
	// RD890 state restored at resume.
	u32 stored_addr_lo;
	u32 stored_addr_hi;
	u32 stored_l1[IOMMU_L1_GROUPS][IOMMU_L1_REGISTERS];
	u32 stored_l2[IOMMU_L2_REGISTERS];
	// Performance counters.
	u8 max_banks;
	u8 max_counters;
	// Completion waits queued by iommu_completion_wait whose waiter has
	// not yet seen them; raised under lock, with need_sync cleared.
	atomic_t waits_in_flight;
};

// An IO-APIC or HPET and the device id its interrupts carry.
struct devid_map {
	struct list_head list;
	u8 id;
	u16 devid;
	bool cmd_line; // from "ivrs_ioapic" or "ivrs_hpet"
};

// A range the firmware wants mapped one to one for a range of devices.
struct unity_map_entry {
	struct list_head list;
	u16 devid_start;
	u16 devid_end;
	u64 address_start; // 4 KiB aligned
	u64 address_end;   // 4 KiB aligned, exclusive
	int prot;          // IOMMU_PROT_IR | IOMMU_PROT_IW
};

// A device's interrupt-remapping table, shared with its alias.
struct irq_remap_table {
	spinlock_t lock; // guards table; taken with interrupts saved
	unsigned int min_index; // 0, or 32 for an IO-APIC's table
	u32 *table;             // 256 entries from "irq_remap_cache"
};

// Protection-domain flags.
inline constexpr unsigned long PD_DMA_OPS_MASK = 1UL << 0;  // the DMA-API domain
inline constexpr unsigned long PD_DEFAULT_MASK = 1UL << 1;  // an IOMMU's default domain
inline constexpr unsigned long PD_IOMMUV2_MASK = 1UL << 3;  // guest translation enabled

// An address space of the IOMMU: an I/O page table and a domain id.
struct protection_domain {
	struct list_head list;     // in amd_iommu_pd_list, under amd_iommu_pd_lock
	struct list_head dev_list; // attached iommu_dev_data, under lock
	spinlock_t lock;           // page table and attachments
	struct mutex api_lock;     // serialises the IOMMU-API map and unmap
	u16 id;                    // 1..65535
	int mode;                  // page-table levels, 0..6
	u64 *pt_root;
	int glx;       // guest CR3 table levels
	u64 *gcr3_tbl; // guest CR3 table root
	unsigned long flags;
	bool updated; // root or mode changed: device-table entries to rewrite
	unsigned int dev_cnt;
	unsigned int dev_iommu[MAX_IOMMUS]; // attached records per IOMMU index
	void *priv;                         // the owner (the DMA-API domain)
	struct iommu_domain *iommu_domain;  // when made through the IOMMU API
};

// One record per device id, created once and kept while the driver runs.
struct iommu_dev_data {
	struct list_head list;         // in the domain's dev_list
	struct list_head dev_data_list; // in dev_data_list, under dev_data_list_lock
	struct iommu_dev_data *alias_data;
	struct protection_domain *domain;
	atomic_t bind; // attachments through this record and its aliases
	struct iommu_group *group; // for an alias id without a PCI device
	u16 devid;
	bool iommu_v2;    // ATS, PRI and PASID on a v2 IOMMU
	bool passthrough; // bound to the pass-through domain
	struct {
		bool enabled;
		int qdep;
	} ats;
	bool pri_tlp; // the device wants a PASID in page-request responses
	u32 errata;
};

// Register access: 32-bit registers, and 64-bit ones written whole.
inline u32 iommu_readl(const struct amd_iommu *iommu, u32 offset)
{
	return *reinterpret_cast<volatile const u32 *>(iommu->mmio_base + offset);
}
inline void iommu_writel(struct amd_iommu *iommu, u32 offset, u32 val)
{
	*reinterpret_cast<volatile u32 *>(iommu->mmio_base + offset) = val;
}
inline void iommu_writeq(struct amd_iommu *iommu, u32 offset, u64 val)
{
	*reinterpret_cast<volatile u64 *>(iommu->mmio_base + offset) = val;
}

// An extended feature counts only when the capability says the register
// is there.
inline bool iommu_feature(const struct amd_iommu *iommu, u64 mask)
{
	if (!(iommu->cap & (1u << IOMMU_CAP_EFR)))
		return false;
	return (iommu->features & mask) != 0;
}

// ---------------------------------------------------------------------
// System-wide state (amd_iommu_init.cpp).

extern "C" {
extern u16 amd_iommu_last_bdf;
extern struct dev_table_entry *amd_iommu_dev_table;
extern u16 *amd_iommu_alias_table;
extern struct amd_iommu **amd_iommu_rlookup_table;
extern struct irq_remap_table **irq_lookup_table;
extern unsigned long *amd_iommu_pd_alloc_bitmap;
extern struct list_head amd_iommu_list;
extern struct amd_iommu *amd_iommus[MAX_IOMMUS];
extern int amd_iommus_present;
extern struct list_head amd_iommu_unity_map;
extern struct list_head ioapic_map;
extern struct list_head hpet_map;
extern struct kmem_cache *amd_iommu_irq_cache;
// Guards the attachment graph, domain ids and interrupt-table creation
// (reader-writer, interrupts saved). Lock order: this lock, then a
// domain's lock, then an IOMMU's command-queue lock.
extern rwlock_t amd_iommu_devtable_lock;

extern bool amd_iommu_iotlb_sup;
extern bool amd_iommu_np_cache;
extern bool amd_iommu_v2_present;
extern bool amd_iommu_pc_present;
extern u32 amd_iommu_max_pasid;
extern int amd_iommu_max_glx_val;
extern bool amd_iommu_irq_remap;
extern bool amd_iommu_dump;
extern bool amd_iommu_unmap_flush;
extern bool amd_iommu_force_isolation;
extern bool amd_iommu_disabled;
extern bool amd_iommu_detected;

// ---------------------------------------------------------------------
// Entry points of the driver's files.

// Start-up (amd_iommu_init.cpp).
int amd_iommu_detect(void);
int amd_iommu_init(void);
void amd_iommu_apply_erratum_63(u16 devid);
// The start-up's slots of amd_iommu_irq_ops (asm/irq_remapping.h; the
// table is in amd_iommu_irq.cpp).
int amd_iommu_prepare(void);
int amd_iommu_enable(void);
void amd_iommu_disable(void);
int amd_iommu_reenable(int mode);
int amd_iommu_enable_faulting(void);

// Interrupt-remapping tables (amd_iommu_irq.cpp): the table of a device
// id, made and bound on first use (ioapic: the first 32 entries are the
// pins); one entry written and invalidated; count consecutive entries
// reserved for cfg, the first index or a negative error.
struct irq_remap_table *get_irq_table(u16 devid, bool ioapic);
int alloc_irq_index(struct irq_cfg *cfg, u16 devid, int count);

// Performance counters (amd_iommu_pc.cpp): detection in the PCI stage.
void init_iommu_perf_ctr(struct amd_iommu *iommu);

// Command queue, invalidations and logs (amd_iommu_cmd.cpp).
int iommu_queue_command(struct amd_iommu *iommu, struct iommu_cmd *cmd);
int iommu_queue_command_sync(struct amd_iommu *iommu, struct iommu_cmd *cmd, bool sync);
int iommu_completion_wait(struct amd_iommu *iommu);
int iommu_flush_dte(struct amd_iommu *iommu, u16 devid);
int iommu_flush_irt(struct amd_iommu *iommu, u16 devid);
void iommu_flush_all_caches(struct amd_iommu *iommu);
int device_flush_dte(struct iommu_dev_data *dev_data);
void __domain_flush_pages(struct protection_domain *domain, u64 address, size_t size, int pde);
void domain_flush_tlb_pde(struct protection_domain *domain);
void domain_flush_complete(struct protection_domain *domain);
int __flush_pasid(struct protection_domain *domain, int pasid, u64 address, bool size);
// Drain the event log (printed) and the PPR log (to the PPR listeners);
// only the IOMMU's interrupt thread calls them.
void iommu_poll_events(struct amd_iommu *iommu);
void iommu_poll_ppr_log(struct amd_iommu *iommu);
// Called, when set, after each round of the wait for an event entry
// whose type is not yet written, with the entry and the round's number:
// the in-kernel tests write the entry from it, so that it comes while the
// driver waits whatever the machine's load. NULL in a running system.
extern void (*iommu_event_wait_round)(u8 *slot, int round);
irqreturn_t amd_iommu_int_handler(int irq, void *data);
irqreturn_t amd_iommu_int_thread(int irq, void *data);

// Protection domains, per-device records and the IOMMU API (amd_iommu.cpp).
extern const struct iommu_ops amd_iommu_ops;
// The record of a device id, made on first use; NULL without memory.
struct iommu_dev_data *find_dev_data(u16 devid);
int amd_iommu_init_devices(void);
void amd_iommu_uninit_devices(void);
int amd_iommu_init_passthrough(void);
void amd_iommu_init_notifier(void);
// The DMA-mapping operations (amd_iommu.cpp).
int amd_iommu_init_dma_ops(void);
}

// One interrupt-remapping entry of a device id written and invalidated.
// The driver's own: C++ linkage, so that it keeps clear of the VT-d
// driver's routine of the same name.
int modify_irte(u16 devid, int index, u32 value);
