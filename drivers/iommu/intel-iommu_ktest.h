// Helpers of the VT-d driver's in-kernel tests: the state of the driver,
// QEMU's "edu" device as a DMA engine that proves translation end to end,
// and a recorder of the invalidations a unit is asked for.
#pragma once

#include <varno/dma-mapping.h>
#include <varno/dmar.h>
#include <varno/intel-iommu.h>
#include <varno/iomap.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/pci.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sprintf.h>

#include "intel-iommu-rules.h"
#include "intel-iommu-tables.h"

namespace vtd_ktest {

// DMA remapping is in force on this machine.
inline bool remapping_on() { return intel_iommu_enabled && dma_ops == &intel_dma_ops; }

// The first active unit.
inline struct intel_iommu *first_unit()
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	RcuReadGuard rcu;
	for_each_active_iommu(iommu, drhd)
		return iommu;
	return nullptr;
}

inline struct dma_map_ops *ops_of(struct device *dev)
{
	return dev->archdata.dma_ops ? dev->archdata.dma_ops : dma_ops;
}

// QEMU's edu device: a 4 KiB buffer at device address 0x40000 and a DMA
// engine between it and memory (BAR 0: source 0x80, destination 0x88,
// count 0x90, command 0x98). Its DMA addresses are cut to 28 bits.
class Edu {
public:
	static constexpr u32 vendor = 0x1234, device_id = 0x11E8;
	static constexpr u64 buffer = 0x40000;
	// QEMU refuses (and stops the machine on) a transfer that ends at the
	// buffer's last byte: keep transfers within its first half.
	static constexpr u32 buffer_size = 2048;
	static constexpr u64 dma_mask = DMA_BIT_MASK(28);

	// The n-th edu device of the machine (from 0).
	explicit Edu(int n = 0)
	{
		struct pci_dev *pdev = nullptr;
		while ((pdev = pci_get_device(vendor, device_id, pdev)) != nullptr)
			if (n-- == 0)
				break;
		pdev_ = pdev;
		if (!pdev_ || pci_enable_device(pdev_)) {
			release();
			return;
		}
		pci_set_master(pdev_);
		regs_ = static_cast<u8 __iomem *>(pci_ioremap_bar(pdev_, 0));
		if (!regs_) {
			release();
			return;
		}
		dma_set_mask(&pdev_->dev, dma_mask);
		pdev_->dev.coherent_dma_mask = dma_mask;
	}
	~Edu() { release(); }
	Edu(const Edu &) = delete;
	Edu &operator=(const Edu &) = delete;

	explicit operator bool() const { return regs_ != nullptr; }
	struct pci_dev *pci() const { return pdev_; }
	struct device *dev() const { return &pdev_->dev; }

	// One transfer between the device's buffer (at offset) and DMA address
	// addr; true once the device reports it done.
	bool to_memory(u64 addr, u32 offset, u32 count) { return run(buffer + offset, addr, count, 2); }
	bool from_memory(u64 addr, u32 offset, u32 count) { return run(addr, buffer + offset, count, 0); }

private:
	bool run(u64 src, u64 dst, u32 count, u32 direction)
	{
		iowrite32(static_cast<u32>(src), regs_ + 0x80);
		iowrite32(static_cast<u32>(dst), regs_ + 0x88);
		iowrite32(count, regs_ + 0x90);
		iowrite32(1 | direction, regs_ + 0x98);
		return ktest_wait_bounded([&] { return (ioread32(regs_ + 0x98) & 1) == 0; });
	}
	void release()
	{
		if (regs_)
			iounmap(regs_);
		regs_ = nullptr;
		if (pdev_)
			pci_dev_put(pdev_);
		pdev_ = nullptr;
	}
	struct pci_dev *pdev_ = nullptr;
	u8 __iomem *regs_ = nullptr;
};

// Why a case needing DMA remapping and an edu device cannot run here, or
// NULL.
inline const char *why_no_edu(const Edu &edu)
{
	if (!remapping_on())
		return "DMA remapping is off (no VT-d unit, or no intel_iommu=on)";
	if (!edu)
		return "no edu device on this machine";
	return nullptr;
}

// The same for a case that needs the device translated.
inline const char *why_not_remapped(Edu &edu)
{
	if (const char *why = why_no_edu(edu))
		return why;
	if (iommu_no_mapping(edu.dev()))
		return "the edu device is not translated on this boot";
	return nullptr;
}

// The bridge whose identity both devices' requests carry, or NULL.
inline struct pci_dev *shared_bridge(Edu &first, Edu &second)
{
	if (!remapping_on() || !first || !second)
		return nullptr;
	struct pci_dev *bridge = pci_find_upstream_pcie_bridge(first.pci());
	return bridge && bridge == pci_find_upstream_pcie_bridge(second.pci()) ? bridge : nullptr;
}

// The invalidations asked of one unit while it lives: wraps the unit's
// flush operations and puts them back when it goes. One at a time.
class FlushRecorder {
public:
	struct record {
		int context, context_device;
		int iotlb, iotlb_global, iotlb_domain, iotlb_page;
		u64 last_addr;
		unsigned last_order;
		u16 last_did;
	};

	explicit FlushRecorder(struct intel_iommu *iommu) : iommu_(iommu)
	{
		saved_ = iommu->flush;
		log_ = {};
		iommu->flush.flush_context = context;
		iommu->flush.flush_iotlb = iotlb;
	}
	~FlushRecorder() { iommu_->flush = saved_; }
	FlushRecorder(const FlushRecorder &) = delete;
	FlushRecorder &operator=(const FlushRecorder &) = delete;

	const record &log() const { return log_; }
	void reset() { log_ = {}; }

private:
	// Another processor may still call through the wrappers just after the
	// unit got its operations back: they stay valid.
	static void context(struct intel_iommu *iommu, u16 did, u16 sid, u8 fm, u64 type)
	{
		log_.context++;
		if (type == DMA_CCMD_DEVICE_INVL)
			log_.context_device++;
		saved_.flush_context(iommu, did, sid, fm, type);
	}
	static void iotlb(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int order, u64 type)
	{
		log_.iotlb++;
		log_.iotlb_global += type == DMA_TLB_GLOBAL_FLUSH;
		log_.iotlb_domain += type == DMA_TLB_DSI_FLUSH;
		log_.iotlb_page += type == DMA_TLB_PSI_FLUSH;
		log_.last_addr = addr;
		log_.last_order = order;
		log_.last_did = did;
		saved_.flush_iotlb(iommu, did, addr, order, type);
	}

	static inline struct iommu_flush saved_;
	static inline record log_;
	struct intel_iommu *iommu_;
};

// The context entry of (bus, devfn) on a unit, or a zero entry.
inline struct context_entry context_of(struct intel_iommu *iommu, u8 bus, u8 devfn)
{
	SpinLockIrqSaveGuard guard(iommu->lock);
	struct root_entry *root = &iommu->root_entry[bus];
	if (!(root->val & vtd::root_present))
		return {};
	return static_cast<struct context_entry *>(__va(root->val & vtd::page_mask))[devfn];
}

} // namespace vtd_ktest
