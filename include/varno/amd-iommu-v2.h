// The AMD IOMMU's guest translation for drivers of devices with the PCI
// ATS, PRI and PASID capabilities: a device works in the address spaces of
// processes bound to its PASIDs, and the page requests it sends for pages
// that are not present are resolved by faulting them in.
#pragma once

#include <varno/types.h>

struct iommu_domain;
struct pci_dev;
struct task_struct;

// What amd_iommu_device_info reports of a device.
inline constexpr u32 AMD_IOMMU_DEVICE_FLAG_ATS_SUP = 1U << 0;
inline constexpr u32 AMD_IOMMU_DEVICE_FLAG_PRI_SUP = 1U << 1;
inline constexpr u32 AMD_IOMMU_DEVICE_FLAG_PASID_SUP = 1U << 2;
inline constexpr u32 AMD_IOMMU_DEVICE_FLAG_EXEC_SUP = 1U << 3;
inline constexpr u32 AMD_IOMMU_DEVICE_FLAG_PRIV_SUP = 1U << 4;

struct amd_iommu_device_info {
	int max_pasids;
	u32 flags;
};

// Device errata the driver reports (bit numbers of the device's errata).
inline constexpr u32 AMD_PRI_DEV_ERRATUM_ENABLE_RESET = 0; // reset PRI again while enabled
inline constexpr u32 AMD_PRI_DEV_ERRATUM_LIMIT_REQ_ONE = 1; // one outstanding page request

// Answers of a driver's invalid-page-request callback.
inline constexpr int AMD_IOMMU_INV_PRI_RSP_SUCCESS = 0;
inline constexpr int AMD_IOMMU_INV_PRI_RSP_INVALID = 1;
inline constexpr int AMD_IOMMU_INV_PRI_RSP_FAIL = 2;

// A page request the IOMMU could not satisfy: (device, PASID, address,
// request flags) to one of the answers above.
typedef int (*amd_iommu_invalid_ppr_cb)(struct pci_dev *pdev, int pasid, unsigned long address, u16 flags);
// A bound address space went away: (device, PASID).
typedef void (*amd_iommu_invalidate_ctx)(struct pci_dev *pdev, int pasid);

extern "C" {
// The protection-domain layer.
int amd_iommu_domain_enable_v2(struct iommu_domain *dom, int pasids);
int amd_iommu_domain_set_gcr3(struct iommu_domain *dom, int pasid, unsigned long cr3);
int amd_iommu_domain_clear_gcr3(struct iommu_domain *dom, int pasid);
int amd_iommu_flush_page(struct iommu_domain *dom, int pasid, u64 address);
int amd_iommu_flush_tlb(struct iommu_domain *dom, int pasid);
void amd_iommu_domain_direct_map(struct iommu_domain *dom);
struct iommu_domain *amd_iommu_get_v2_domain(struct pci_dev *pdev);
int amd_iommu_device_info(struct pci_dev *pdev, struct amd_iommu_device_info *info);
void amd_iommu_enable_device_erratum(struct pci_dev *pdev, u32 erratum);

// Per-device and per-PASID state, binding and page requests.
int amd_iommu_init_device(struct pci_dev *pdev, int pasids);
void amd_iommu_free_device(struct pci_dev *pdev);
int amd_iommu_bind_pasid(struct pci_dev *pdev, int pasid, struct task_struct *task);
void amd_iommu_unbind_pasid(struct pci_dev *pdev, int pasid);
int amd_iommu_set_invalid_ppr_cb(struct pci_dev *pdev, amd_iommu_invalid_ppr_cb cb);
int amd_iommu_set_invalidate_ctx_cb(struct pci_dev *pdev, amd_iommu_invalidate_ctx cb);
}
