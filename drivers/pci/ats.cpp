// Address translation services, page request interface and process
// address space ids: the controls an IOMMU driver turns on a function's
// PCI Express extended capabilities.
//
// The ATS record of a physical function is shared by its virtual
// functions, which follow its translation unit; ats_sriov_lock guards
// such shared records and their ref_cnt. Everything else is plain
// configuration access under the caller's control.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/slab.h>

namespace {

constinit DEFINE_MUTEX(ats_sriov_lock); // guards the shared record of each physical function

int ats_alloc_one(struct pci_dev *dev, int ps)
{
	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS);
	if (!pos)
		return -ENODEV;
	auto *ats = static_cast<struct pci_ats *>(kzalloc(sizeof(struct pci_ats), GFP_KERNEL));
	if (!ats)
		return -ENOMEM;
	ats->pos = pos;
	ats->stu = ps;
	u16 cap = 0;
	pci_read_config_word(dev, pos + PCI_ATS_CAP, &cap);
	ats->qdep = (cap & PCI_ATS_CAP_QDEP_MASK) ? (cap & PCI_ATS_CAP_QDEP_MASK) : PCI_ATS_MAX_QDEP;
	dev->ats = ats;
	return 0;
}

void ats_free_one(struct pci_dev *dev)
{
	kfree(dev->ats);
	dev->ats = nullptr;
}

struct pci_dev *physical_function(struct pci_dev *dev) { return dev->is_virtfn ? dev->physfn : dev; }

// The control word that turns ATS on; virtual functions follow their
// physical function's unit.
u16 ats_control(struct pci_dev *dev)
{
	u16 ctrl = PCI_ATS_CTRL_ENABLE;
	if (!dev->is_virtfn)
		ctrl |= static_cast<u16>(dev->ats->stu - PCI_ATS_MIN_STU);
	return ctrl;
}

// Drops one user of a physical function's shared record.
void ats_put_physfn(struct pci_dev *pdev)
{
	MutexGuard guard(ats_sriov_lock);
	if (pdev->ats && --pdev->ats->ref_cnt == 0)
		ats_free_one(pdev);
}

} // namespace

extern "C" {

int pci_enable_ats(struct pci_dev *dev, int ps)
{
	if (ps < PCI_ATS_MIN_STU)
		return -EINVAL;
	// Enabling twice is a caller error.
	if (WARN_ON(dev->ats && dev->ats->is_enabled))
		return -EBUSY;
	const bool sriov = dev->is_physfn || dev->is_virtfn;
	if (sriov) {
		struct pci_dev *pdev = physical_function(dev);
		MutexGuard guard(ats_sriov_lock);
		if (pdev->ats) {
			if (pdev->ats->stu != ps)
				return -EINVAL;
		} else if (const int rc = ats_alloc_one(pdev, ps)) {
			return rc;
		}
		pdev->ats->ref_cnt++;
	}
	if (!dev->is_physfn) {
		if (const int rc = ats_alloc_one(dev, ps)) {
			if (sriov)
				ats_put_physfn(physical_function(dev));
			return rc;
		}
	}
	pci_write_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, ats_control(dev));
	dev->ats->is_enabled = 1;
	return 0;
}
EXPORT_SYMBOL_GPL(pci_enable_ats);

void pci_disable_ats(struct pci_dev *dev)
{
	if (WARN_ON(!dev->ats || !dev->ats->is_enabled))
		return;
	u16 ctrl = 0;
	pci_read_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, &ctrl);
	pci_write_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, ctrl & ~PCI_ATS_CTRL_ENABLE);
	dev->ats->is_enabled = 0;
	if (dev->is_physfn || dev->is_virtfn)
		ats_put_physfn(physical_function(dev));
	if (!dev->is_physfn)
		ats_free_one(dev);
}
EXPORT_SYMBOL_GPL(pci_disable_ats);

void pci_restore_ats_state(struct pci_dev *dev)
{
	if (!dev->ats || !dev->ats->is_enabled)
		return;
	pci_write_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, ats_control(dev));
}
EXPORT_SYMBOL_GPL(pci_restore_ats_state);

int pci_ats_queue_depth(struct pci_dev *dev)
{
	if (dev->is_virtfn)
		return 0;
	if (dev->ats)
		return dev->ats->qdep;
	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS);
	if (!pos)
		return -ENODEV;
	u16 cap = 0;
	pci_read_config_word(dev, pos + PCI_ATS_CAP, &cap);
	return (cap & PCI_ATS_CAP_QDEP_MASK) ? (cap & PCI_ATS_CAP_QDEP_MASK) : PCI_ATS_MAX_QDEP;
}
EXPORT_SYMBOL_GPL(pci_ats_queue_depth);

int pci_enable_pri(struct pci_dev *pdev, u32 reqs)
{
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
	if (!pos)
		return -EINVAL;
	u16 control = 0, status = 0;
	pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
	pci_read_config_word(pdev, pos + PCI_PRI_STATUS, &status);
	if ((control & PCI_PRI_CTRL_ENABLE) || !(status & PCI_PRI_STATUS_STOPPED))
		return -EBUSY;
	u32 max_requests = 0;
	pci_read_config_dword(pdev, pos + PCI_PRI_MAX_REQ, &max_requests);
	pci_write_config_dword(pdev, pos + PCI_PRI_ALLOC_REQ, reqs < max_requests ? reqs : max_requests);
	pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control | PCI_PRI_CTRL_ENABLE);
	return 0;
}
EXPORT_SYMBOL_GPL(pci_enable_pri);

void pci_disable_pri(struct pci_dev *pdev)
{
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
	if (!pos)
		return;
	u16 control = 0;
	pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
	pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control & ~PCI_PRI_CTRL_ENABLE);
}
EXPORT_SYMBOL_GPL(pci_disable_pri);

int pci_reset_pri(struct pci_dev *pdev)
{
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
	if (!pos)
		return -EINVAL;
	u16 control = 0;
	pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
	if (control & PCI_PRI_CTRL_ENABLE)
		return -EBUSY;
	pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control | PCI_PRI_CTRL_RESET);
	return 0;
}
EXPORT_SYMBOL_GPL(pci_reset_pri);

int pci_enable_pasid(struct pci_dev *pdev, int features)
{
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
	if (!pos)
		return -EINVAL;
	u16 control = 0, supported = 0;
	pci_read_config_word(pdev, pos + PCI_PASID_CTRL, &control);
	pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
	if (control & PCI_PASID_CTRL_ENABLE)
		return -EINVAL;
	supported &= PCI_PASID_CAP_EXEC | PCI_PASID_CAP_PRIV;
	// Only the execute and privileged features count; asking for one the
	// function lacks is refused.
	if ((supported & features) != features)
		return -EINVAL;
	control = static_cast<u16>(PCI_PASID_CTRL_ENABLE | features);
	pci_write_config_word(pdev, pos + PCI_PASID_CTRL, control);
	return 0;
}
EXPORT_SYMBOL_GPL(pci_enable_pasid);

void pci_disable_pasid(struct pci_dev *pdev)
{
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
	if (!pos)
		return;
	pci_write_config_word(pdev, pos + PCI_PASID_CTRL, 0);
}
EXPORT_SYMBOL_GPL(pci_disable_pasid);

int pci_pasid_features(struct pci_dev *pdev)
{
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
	if (!pos)
		return -EINVAL;
	u16 supported = 0;
	pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
	return supported & (PCI_PASID_CAP_EXEC | PCI_PASID_CAP_PRIV);
}
EXPORT_SYMBOL_GPL(pci_pasid_features);

int pci_max_pasids(struct pci_dev *pdev)
{
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
	if (!pos)
		return -EINVAL;
	u16 supported = 0;
	pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
	return 1 << ((supported >> 8) & 0x1f);
}
EXPORT_SYMBOL_GPL(pci_max_pasids);

} // extern "C"
