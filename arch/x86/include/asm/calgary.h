// The Calgary and CalIOC2 IOMMU: one TCE table per translated bus, the
// bridges' registers, and the DMA back end of the devices behind them.
#pragma once

#include <asm/calgary_rules.h>
#include <asm/ioremap.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/types.h>

struct pci_dev;
struct iommu_table;
struct dma_map_ops;

extern "C" {

// What differs between the two bridge kinds.
struct cal_chipset_ops {
	void (*handle_quirks)(struct iommu_table *tbl, struct pci_dev *dev);
	void (*tce_cache_blast)(struct iommu_table *tbl);
	void (*dump_error_regs)(struct iommu_table *tbl);
};
extern struct cal_chipset_ops calgary_chip_ops;
extern struct cal_chipset_ops calioc2_chip_ops;

// Raw register access, in bus order (the registers are big-endian; the
// driver converts). A table so that a test can put a stand-in chip in
// ordinary memory behind the driver.
struct calgary_reg_ops {
	u32 (*read32)(void __iomem *addr);
	void (*write32)(void __iomem *addr, u32 val);
	u64 (*read64)(void __iomem *addr);
	void (*write64)(void __iomem *addr, u64 val);
};
extern const struct calgary_reg_ops *calgary_reg_access;

// One translated bus's table.
struct iommu_table {
	const struct cal_chipset_ops *chip_ops;
	u64 *it_base;		   // the entries, big-endian
	unsigned long it_hint;	   // it_lock: where the next search starts
	unsigned long *it_map;	   // it_lock: one bit per entry, set = in use
	void __iomem *bbar;	   // the bridge's register space
	u64 tar_val;		   // the TAR's value, big-endian
	struct timer_list watchdog_timer;
	spinlock_t it_lock;	   // taken with interrupts saved: maps run in any context
	u32 it_size;		   // entries
	u8 it_busno;
};

// What the driver knows of each bus number.
struct calgary_bus_info {
	void *tce_space;	  // the TCE table; null when the bus is not translated
	u8 translation_disabled;  // by "calgary=disable"
	s8 phbid;		  // which of the bridge's four PHBs
	void __iomem *bbar;	  // the bridge's mapped register space
};
extern struct calgary_bus_info bus_info[calgary_rules::MAX_PHB_BUS_NUM];

extern u32 specified_table_size;
extern int translate_empty_slots;
extern int calgary_detected;
extern struct dma_map_ops calgary_dma_ops;

int detect_calgary(void);
int calgary_iommu_init(void);
int calgary_parse_options(char *p);

// The table memory for the chosen size, from boot memory below 4 GiB and
// naturally aligned; null when none.
void *alloc_tce_table(void);
void free_tce_table(void *tbl);
// The bus's iommu_table, over its tce_space; 0 or -12.
int build_tce_table(struct pci_dev *dev, void __iomem *bbar);
void tce_build(struct iommu_table *tbl, unsigned long index, unsigned int npages,
	       unsigned long uaddr, int direction);
void tce_free(struct iommu_table *tbl, unsigned long index, unsigned int npages);
// The first entry of `npages` free ones, marked; 0 (the error address's
// entry) when the table is full.
unsigned long iommu_range_alloc(struct device *dev, struct iommu_table *tbl, unsigned int npages);
void iommu_range_reserve(struct iommu_table *tbl, unsigned long start_addr, unsigned int npages);
void iommu_free(struct iommu_table *tbl, u64 dma_addr, unsigned int npages);
void calgary_watchdog(unsigned long data);

// One bridge's bus: table, reservations, TAR, quirks and translation on;
// 0 or -12. The undo turns translation off and forgets the table.
int calgary_init_one(struct pci_dev *dev);
void calgary_free_bus(struct pci_dev *dev);
// The table of a device, walking up its bus chain; null when none.
struct iommu_table *find_iommu_table(struct device *dev);
// Indexes the firmware table's records (room bytes from its data); 0, or
// -12 with the firmware's fault reported.
int calgary_index_rio_table(const u8 *table, unsigned long room, calgary_rules::RioDetails *out);
// The firmware table's data in the EBDA, or null.
const u8 *calgary_locate_rio_table(void);
}
