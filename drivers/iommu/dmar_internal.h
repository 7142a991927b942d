// What the VT-d files share beside the public records: the DMAR table's
// parse and set-up steps, and the hooks the in-kernel tests use to run
// them on tables of their own.
#pragma once

#include <varno/dmar.h>
#include <varno/intel-iommu.h>

extern "C" {
// The firmware warning for a unit at addr, given once per boot.
void warn_invalid_dmar(u64 addr, const char *message);
// Parses a DMAR table into the unit, RMRR and ATSR lists.
int parse_dmar_table_locked(struct acpi_table_header *table);
// A unit's intel_iommu: registers mapped, capabilities read.
int alloc_iommu(struct dmar_drhd_unit *drhd);
void free_iommu(struct intel_iommu *iommu);
// Frees a unit taken off the list: its scope, then its intel_iommu.
void dmar_free_drhd(struct dmar_drhd_unit *dmaru);
struct dmar_pci_notify_info *dmar_alloc_pci_notify_info(struct pci_dev *dev, unsigned long event);
void dmar_free_pci_notify_info(struct dmar_pci_notify_info *info);
// The remembered dmar_table_init outcome and the scope status, for tests
// that set them aside and put them back.
int *dmar_table_init_result(void);
int *dmar_dev_scope_status_ref(void);
}
