// The platform's IOMMU switches, set by "iommu=", the chipset quirks and
// the back ends' detection before any back end is in use.
#pragma once

#include <asm/pci_dma_rules.h>

extern "C" {
// "iommu=off": no IOMMU and no bounce buffer for high memory.
extern int no_iommu;
// Translate every DMA mapping, not only those a device cannot reach.
extern int force_iommu;
extern int iommu_merge;
extern int panic_on_overflow;
extern int iommu_sac_force;
// 1: refuse masks above 32 bits; 0: allow; -1: allow even where a quirk
// would forbid.
extern int forbid_dac;
extern int iommu_pass_through;
// Set by a back end that found its hardware.
extern int iommu_detected;
// Use the software bounce buffer.
extern int swiotlb;
extern int use_calgary;

int iommu_setup(char *p);
void pci_iommu_alloc(void);
// Sorts and checks [start, finish), then runs its detections in order.
void pci_iommu_alloc_range(struct iommu_table_entry *start, struct iommu_table_entry *finish);
extern struct iommu_table_entry __iommu_table[], __iommu_table_end[];
struct pci_dev;
void via_no_dac(struct pci_dev *dev);

// The software bounce buffer's detection entries.
int pci_swiotlb_detect_override(void);
int pci_swiotlb_detect_4gb(void);
void pci_swiotlb_init(void);
void pci_swiotlb_late_init(void);
}

// Places one detection entry in the table the linker collects; the walk
// sorts it after the entry whose detect is `depend`.
#define IOMMU_INIT_ENTRY(detect_, depend_, early_, late_, flags_)                  \
	static struct iommu_table_entry __iommu_entry_##detect_ __used                \
		__section(".iommu_table") __aligned(8) = {detect_, depend_, early_, late_, flags_}
#define IOMMU_INIT_FINISH(detect, depend, early, late)                                 \
	IOMMU_INIT_ENTRY(detect, depend, early, late, IOMMU_FINISH_IF_DETECTED)
#define IOMMU_INIT(detect, depend, early, late) IOMMU_INIT_ENTRY(detect, depend, early, late, 0)
