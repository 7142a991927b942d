// The Intel graphics translation table as graphics drivers use it: the
// GTT of an integrated graphics device, found and sized once (probe) and
// shared by reference between the AGP bridge driver and graphics drivers.
#pragma once

#include <varno/types.h>

struct agp_bridge_data;
struct pci_dev;
struct sg_table;

extern "C" {
// Set by the VT-d DMA-remapping driver when it translates the graphics
// device's DMA.
extern int intel_iommu_gfx_mapped;

// Binds the table of the graphics device (found beside bridge_pdev when
// gpu_pdev is null); with an AGP bridge record, makes it the fake bridge
// over the GTT. 1 bound (or already bound: one more reference), 0 not.
int intel_gmch_probe(struct pci_dev *bridge_pdev, struct pci_dev *gpu_pdev, struct agp_bridge_data *bridge);
// Drops a reference; the last one unbinds.
void intel_gmch_remove(void);
// Turns the GTT on as probe set it up; false when the hardware refuses.
bool intel_enable_gtt(void);
// The table's span (bytes), the memory the firmware keeps for graphics,
// and the aperture the processor can reach: its bus address and length.
void intel_gtt_get(size_t *gtt_total, size_t *stolen_size, phys_addr_t *mappable_base,
		   unsigned long *mappable_end);
void intel_gtt_chipset_flush(void);
// Points entries first .. first + count - 1 at the scratch page.
void intel_gtt_clear_range(unsigned int first_entry, unsigned int num_entries);
// Writes one entry per 4 KiB of the table's DMA segments from first.
void intel_gtt_insert_sg_entries(struct sg_table *st, unsigned int pg_start, unsigned int flags);
}
