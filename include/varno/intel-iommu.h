// One Intel VT-d remapping unit: its mapped registers and the state every
// VT-d part keeps in it, the register command sequences, fault reporting
// and the two ways of invalidating its caches (register commands and the
// queued-invalidation ring). The register map, capability decoding and
// descriptor formats are in dmar_rules.h.
#pragma once

#include <varno/dmar.h>
#include <varno/dmar_rules.h>
#include <varno/iomap.h>
#include <varno/irqreturn.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct dmar_domain;
struct irq_data;
struct msi_msg;
struct root_entry;

// Capability and extended-capability fields the translation code reads
// (the fault, invalidation and remapping ones are in dmar_rules.h).
constexpr unsigned cap_ndoms_field(u64 cap) { return unsigned(dmar_rules::bits(cap, 0, 2)); }
constexpr unsigned long cap_ndoms(u64 cap) { return 1ul << (4 + 2 * cap_ndoms_field(cap)); }
constexpr bool cap_caching_mode(u64 cap) { return dmar_rules::bits(cap, 7, 7); }
constexpr unsigned cap_mgaw(u64 cap) { return unsigned(dmar_rules::bits(cap, 16, 21)) + 1; }
constexpr bool cap_zlr(u64 cap) { return dmar_rules::bits(cap, 22, 22); }
constexpr unsigned cap_super_page_val(u64 cap) { return unsigned(dmar_rules::bits(cap, 34, 37)); }
constexpr bool cap_pgsel_inv(u64 cap) { return dmar_rules::bits(cap, 39, 39); }
constexpr unsigned cap_max_amask_val(u64 cap) { return unsigned(dmar_rules::bits(cap, 48, 53)); }
constexpr bool ecap_dev_iotlb_support(u64 ecap) { return dmar_rules::bits(ecap, 2, 2); }
constexpr bool ecap_pass_through(u64 ecap) { return dmar_rules::bits(ecap, 6, 6); }
constexpr bool ecap_sc_support(u64 ecap) { return dmar_rules::bits(ecap, 7, 7); }

// The queued-invalidation ring of a unit; lives for the system's lifetime
// once enabled.
struct q_inval {
	raw_spinlock_t q_lock; // interrupts off; over every member below
	struct qi_desc *desc;  // 4 KiB: QI_LENGTH descriptors
	int *desc_status;      // QI_LENGTH qi_status values
	int free_head;	       // next slot to fill
	int free_tail;	       // oldest slot not yet reclaimed
	int free_cnt;
};

// The unit's interrupt-remapping table (INTR_REMAP_TABLE_ENTRIES entries).
struct ir_table {
	struct irte *base;
	unsigned long *bitmap; // set: entry in use (irq_2_ir_lock)
};

// Context and IOTLB invalidation, by registers or through the queue.
struct iommu_flush {
	void (*flush_context)(struct intel_iommu *iommu, u16 did, u16 sid, u8 fm, u64 type);
	void (*flush_iotlb)(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int size_order, u64 type);
};

// Fault-event registers saved across suspend.
enum { SR_DMAR_FECTL_REG, SR_DMAR_FEDATA_REG, SR_DMAR_FEADDR_REG, SR_DMAR_FEUADDR_REG, MAX_SR_DMAR_REGS };

struct intel_iommu {
	void __iomem *reg; // mapped registers
	u64 reg_phys;
	u64 reg_size; // bytes mapped
	u64 cap;
	u64 ecap;
	u32 gcmd; // shadow of the global command register's persistent bits (register_lock)
	raw_spinlock_t register_lock; // interrupts off; every register command sequence
	int seq_id;		      // unit number in parse order
	char name[13];		      // "dmar%d"
	int agaw;		      // address-width index for DMA domains
	int msagaw;		      // the largest supported
	u16 segment;
	int node; // memory node, -1 when unknown
	unsigned int irq; // fault interrupt, 0 until set up
	struct q_inval *qi;
	u32 iommu_state[MAX_SR_DMAR_REGS];
	struct ir_table *ir_table;

	// Translation state (the translation code): identifiers in use,
	// domains by identifier and the root table, all under lock.
	unsigned long *domain_ids;
	struct dmar_domain **domains;
	spinlock_t lock;
	struct root_entry *root_entry;
	struct iommu_flush flush;
};

// Register accessors.
static inline u32 dmar_readl(const struct intel_iommu *iommu, unsigned off)
{
	return *reinterpret_cast<const volatile u32 *>(static_cast<const volatile u8 *>(iommu->reg) + off);
}
static inline void dmar_writel(struct intel_iommu *iommu, unsigned off, u32 v)
{
	*reinterpret_cast<volatile u32 *>(static_cast<volatile u8 *>(iommu->reg) + off) = v;
}
static inline u64 dmar_readq(const struct intel_iommu *iommu, unsigned off)
{
	return *reinterpret_cast<const volatile u64 *>(static_cast<const volatile u8 *>(iommu->reg) + off);
}
static inline void dmar_writeq(struct intel_iommu *iommu, unsigned off, u64 v)
{
	*reinterpret_cast<volatile u64 *>(static_cast<volatile u8 *>(iommu->reg) + off) = v;
}

extern "C" {
// Register commands; each takes register_lock and waits (bounded) for the
// hardware.
void iommu_set_root_entry(struct intel_iommu *iommu);
int iommu_enable_translation(struct intel_iommu *iommu);
void iommu_disable_translation(struct intel_iommu *iommu);
void iommu_flush_write_buffer(struct intel_iommu *iommu);
void iommu_disable_protect_mem_regions(struct intel_iommu *iommu);
void __iommu_flush_context(struct intel_iommu *iommu, u16 did, u16 source_id, u8 function_mask, u64 type);
void __iommu_flush_iotlb(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int size_order, u64 type);
// Set by the DMA-remapping start-up for chipsets that need write-buffer
// flushing without saying so.
extern int rwbf_quirk;

// Queued invalidation.
int dmar_enable_qi(struct intel_iommu *iommu);
void dmar_disable_qi(struct intel_iommu *iommu);
int dmar_reenable_qi(struct intel_iommu *iommu);
int qi_submit_sync(struct qi_desc *desc, struct intel_iommu *iommu);
void qi_global_iec(struct intel_iommu *iommu);
void qi_flush_context(struct intel_iommu *iommu, u16 did, u16 sid, u8 fm, u64 type);
void qi_flush_iotlb(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int size_order, u64 type);
void qi_flush_dev_iotlb(struct intel_iommu *iommu, u16 sid, u16 qdep, u64 addr, unsigned mask);

// Fault reporting.
int dmar_set_interrupt(struct intel_iommu *iommu);
int enable_drhd_fault_handling(void);
irqreturn_t dmar_fault(int irq, void *dev_id);
void dmar_msi_mask(struct irq_data *data);
void dmar_msi_unmask(struct irq_data *data);
void dmar_msi_read(int irq, struct msi_msg *msg);
void dmar_msi_write(int irq, struct msi_msg *msg);

// The platform programs the unit's fault-event MSI for irq (whose handler
// data is the unit) and gives it the DMAR MSI chip.
int arch_setup_dmar_msi(unsigned int irq);

// DMA remapping's start-up, installed as the platform's IOMMU hook when a
// usable table is found.
int intel_iommu_init(void);

// Interrupt remapping.
int ir_dev_scope_init(void);
}
