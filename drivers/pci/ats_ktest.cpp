// ATS, PRI and PASID over stand-in functions whose extended capabilities
// lie in memory (a physical function and two virtual functions sharing
// its ATS record), and an endpoint with ATS on q35 when its extended
// configuration space can be reached.
#include "standin_ktest.h"

#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/pci.h>

namespace {

constexpr int ATS_POS = 0x100, PRI_POS = 0x110, PASID_POS = 0x120;

void add_ats(pci_standin::Function &f, u16 qdep)
{
	pci_standin::add_ext_capability(f.devfn(), ATS_POS, PCI_EXT_CAP_ID_ATS);
	f.set_config(ATS_POS + PCI_ATS_CAP, 2, qdep);
}

} // namespace

KTEST(pci_ats, enable_disable_and_queue_depth)
{
	pci_standin::Function f;
	struct pci_dev *dev = f.dev();
	KT_ASSERT(dev != nullptr);
	KT_EXPECT_EQ(pci_enable_ats(dev, 12), -ENODEV);
	KT_EXPECT_EQ(pci_ats_queue_depth(dev), -ENODEV);
	add_ats(f, 0);
	// A depth field of 0 reads as 32.
	KT_EXPECT_EQ(pci_ats_queue_depth(dev), 32);
	KT_EXPECT_EQ(pci_enable_ats(dev, 11), -EINVAL);
	KT_ASSERT_EQ(pci_enable_ats(dev, 14), 0);
	KT_EXPECT_EQ(f.config(ATS_POS + PCI_ATS_CTRL, 2), PCI_ATS_CTRL_ENABLE | 2u);
	KT_ASSERT(dev->ats != nullptr);
	KT_EXPECT(dev->ats->is_enabled);
	KT_EXPECT_EQ(dev->ats->stu, 14);
	// Restore writes the control word again after a reset cleared it.
	f.set_config(ATS_POS + PCI_ATS_CTRL, 2, 0);
	pci_restore_ats_state(dev);
	KT_EXPECT_EQ(f.config(ATS_POS + PCI_ATS_CTRL, 2), PCI_ATS_CTRL_ENABLE | 2u);
	pci_disable_ats(dev);
	KT_EXPECT_EQ(f.config(ATS_POS + PCI_ATS_CTRL, 2), 2u);
	KT_EXPECT(dev->ats == nullptr);
	f.set_config(ATS_POS + PCI_ATS_CAP, 2, 5);
	KT_EXPECT_EQ(pci_ats_queue_depth(dev), 5);
}

// Virtual functions share their physical function's record: a second unit
// is refused, the control word carries no unit, and the last user frees
// the record.
KTEST(pci_ats, virtual_functions_share_the_physical_record)
{
	pci_standin::Function pf(0), vf1(1), vf2(2);
	KT_ASSERT(pf.dev() && vf1.dev() && vf2.dev());
	pci_standin::Function *all[] = {&pf, &vf1, &vf2};
	for (pci_standin::Function *f : all)
		add_ats(*f, 8);
	// The physical function's SR-IOV state carries the mutex that guards
	// the shared record.
	struct pci_sriov iov = {};
	mutex_init(&iov.lock);
	pf.dev()->is_physfn = 1;
	pf.dev()->sriov = &iov;
	for (int i = 1; i < 3; i++) {
		pci_standin::Function *f = all[i];
		f->dev()->is_virtfn = 1;
		f->dev()->physfn = pf.dev();
	}
	KT_ASSERT_EQ(pci_enable_ats(vf1.dev(), 12), 0);
	KT_ASSERT(pf.dev()->ats != nullptr);
	KT_EXPECT_EQ(pf.dev()->ats->ref_cnt, 1);
	KT_EXPECT_EQ(vf1.config(ATS_POS + PCI_ATS_CTRL, 2), PCI_ATS_CTRL_ENABLE);
	KT_EXPECT_EQ(pci_ats_queue_depth(vf1.dev()), 0);
	KT_EXPECT_EQ(pci_enable_ats(vf2.dev(), 13), -EINVAL);
	KT_EXPECT(vf2.dev()->ats == nullptr);
	KT_EXPECT_EQ(pf.dev()->ats->ref_cnt, 1);
	KT_ASSERT_EQ(pci_enable_ats(vf2.dev(), 12), 0);
	KT_EXPECT_EQ(pf.dev()->ats->ref_cnt, 2);
	pci_disable_ats(vf1.dev());
	KT_EXPECT(vf1.dev()->ats == nullptr);
	KT_EXPECT(pf.dev()->ats != nullptr);
	pci_disable_ats(vf2.dev());
	KT_EXPECT(pf.dev()->ats == nullptr);
	KT_EXPECT(!mutex_is_locked(&iov.lock));

	// The physical function itself joins the record its virtual functions
	// share, with the unit they follow.
	KT_ASSERT_EQ(pci_enable_ats(vf1.dev(), 13), 0);
	KT_EXPECT_EQ(pci_enable_ats(pf.dev(), 12), -EINVAL);
	KT_ASSERT_EQ(pci_enable_ats(pf.dev(), 13), 0);
	KT_EXPECT_EQ(pf.dev()->ats->ref_cnt, 2);
	KT_EXPECT_EQ(pf.config(ATS_POS + PCI_ATS_CTRL, 2), PCI_ATS_CTRL_ENABLE | 1u);
	pci_disable_ats(pf.dev());
	KT_ASSERT(pf.dev()->ats != nullptr);
	KT_EXPECT_EQ(pf.dev()->ats->ref_cnt, 1);
	pci_disable_ats(vf1.dev());
	KT_EXPECT(pf.dev()->ats == nullptr);
	pf.dev()->sriov = nullptr;
}

KTEST(pci_ats, page_requests_and_pasid)
{
	pci_standin::Function f;
	struct pci_dev *dev = f.dev();
	KT_ASSERT(dev != nullptr);
	KT_EXPECT_EQ(pci_enable_pri(dev, 16), -EINVAL);
	KT_EXPECT_EQ(pci_reset_pri(dev), -EINVAL);
	KT_EXPECT_EQ(pci_enable_pasid(dev, 0), -EINVAL);
	KT_EXPECT_EQ(pci_pasid_features(dev), -EINVAL);
	KT_EXPECT_EQ(pci_max_pasids(dev), -EINVAL);
	pci_disable_pri(dev);
	pci_disable_pasid(dev);

	pci_standin::add_ext_capability(f.devfn(), PRI_POS, PCI_EXT_CAP_ID_PRI);
	f.set_config(PRI_POS + PCI_PRI_MAX_REQ, 4, 256);
	// Not stopped: busy.
	KT_EXPECT_EQ(pci_enable_pri(dev, 512), -EBUSY);
	f.set_config(PRI_POS + PCI_PRI_STATUS, 2, PCI_PRI_STATUS_STOPPED);
	KT_ASSERT_EQ(pci_enable_pri(dev, 512), 0);
	KT_EXPECT_EQ(f.config(PRI_POS + PCI_PRI_ALLOC_REQ, 4), 256u);
	KT_EXPECT(f.config(PRI_POS + PCI_PRI_CTRL, 2) & PCI_PRI_CTRL_ENABLE);
	KT_EXPECT_EQ(pci_enable_pri(dev, 8), -EBUSY);
	KT_EXPECT_EQ(pci_reset_pri(dev), -EBUSY);
	pci_disable_pri(dev);
	KT_EXPECT(!(f.config(PRI_POS + PCI_PRI_CTRL, 2) & PCI_PRI_CTRL_ENABLE));
	KT_EXPECT_EQ(pci_reset_pri(dev), 0);
	KT_EXPECT(f.config(PRI_POS + PCI_PRI_CTRL, 2) & PCI_PRI_CTRL_RESET);
	KT_ASSERT_EQ(pci_enable_pri(dev, 100), 0);
	KT_EXPECT_EQ(f.config(PRI_POS + PCI_PRI_ALLOC_REQ, 4), 100u);

	pci_standin::add_ext_capability(f.devfn(), PASID_POS, PCI_EXT_CAP_ID_PASID);
	// Execute permission only; 20-bit PASIDs.
	f.set_config(PASID_POS + PCI_PASID_CAP, 2, PCI_PASID_CAP_EXEC | (20 << 8));
	KT_EXPECT_EQ(pci_pasid_features(dev), PCI_PASID_CAP_EXEC);
	KT_EXPECT_EQ(pci_max_pasids(dev), 1 << 20);
	KT_EXPECT_EQ(pci_enable_pasid(dev, PCI_PASID_CTRL_PRIV), -EINVAL);
	KT_ASSERT_EQ(pci_enable_pasid(dev, PCI_PASID_CTRL_EXEC), 0);
	KT_EXPECT_EQ(f.config(PASID_POS + PCI_PASID_CTRL, 2), static_cast<u32>(PCI_PASID_CTRL_ENABLE | PCI_PASID_CTRL_EXEC));
	KT_EXPECT_EQ(pci_enable_pasid(dev, PCI_PASID_CTRL_EXEC), -EINVAL);
	pci_disable_pasid(dev);
	KT_EXPECT_EQ(f.config(PASID_POS + PCI_PASID_CTRL, 2), 0u);
}

// QEMU's virtio-rng with ats=on behind a root port carries the ATS
// capability in extended configuration space.
KTEST(pci_ats, virtio_endpoint_with_ats)
{
	struct pci_dev *dev = pci_get_device(0x1af4, 0x1044, nullptr);
	if (!dev)
		KT_SKIP("no modern virtio-rng (-device virtio-rng-pci,ats=on,disable-legacy=on on q35)");
	if (dev->cfg_size <= PCI_CFG_SPACE_SIZE) {
		pci_dev_put(dev);
		KT_SKIP("extended configuration space not reachable");
	}
	const int depth = pci_ats_queue_depth(dev);
	KT_EXPECT(depth > 0 && depth <= 32);
	KT_ASSERT_EQ(pci_enable_ats(dev, 12), 0);
	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS);
	u16 ctrl = 0;
	pci_read_config_word(dev, pos + PCI_ATS_CTRL, &ctrl);
	KT_EXPECT(ctrl & PCI_ATS_CTRL_ENABLE);
	pci_disable_ats(dev);
	pci_read_config_word(dev, pos + PCI_ATS_CTRL, &ctrl);
	KT_EXPECT(!(ctrl & PCI_ATS_CTRL_ENABLE));
	pci_dev_put(dev);
}
