// The Xen platform PCI device's driver on a stand-in PCI function: the
// probe refuses outside Xen and without the device's two regions, undoing
// its enable; the delivery route of the function's interrupt; resume with
// the callback vector in use asks nothing.
#include "platform-pci.h"

#include "../pci/standin_ktest.h"

#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/xen.h>

KTEST(xen_platform_pci, probe_needs_xen_and_both_regions)
{
	pci_standin::Function fn;
	struct pci_dev *pdev = fn.dev();
	KT_ASSERT(pdev);
	if (!xen_domain()) {
		KT_EXPECT_EQ(platform_pci_init(pdev, nullptr), -ENODEV);
		KT_EXPECT_EQ(atomic_read(&pdev->enable_cnt), 0);
		return;
	}
	const int logged = ktest_log_count("no resources found");
	KT_EXPECT_EQ(platform_pci_init(pdev, nullptr), -ENOENT);
	KT_EXPECT_EQ(ktest_log_count("no resources found"), logged + 1);
	// The failed probe gave the device back disabled.
	KT_EXPECT_EQ(atomic_read(&pdev->enable_cnt), 0);
}

KTEST(xen_platform_pci, callback_route_of_the_functions_interrupt)
{
	pci_standin::Function fn(3);
	struct pci_dev *pdev = fn.dev();
	KT_ASSERT(pdev);
	// Interrupt 11 is a legacy one, named by its number.
	KT_EXPECT_EQ(platform_pci_callback_via(pdev), 11u);
	pdev->irq = 28;
	pdev->pin = 2;
	const u64 want = (1ull << 56) | (u64(pci_domain_nr(pdev->bus)) << 32) | (u64(pdev->bus->number) << 16) |
			 (u64(pdev->devfn) << 8) | 1;
	KT_EXPECT_EQ(platform_pci_callback_via(pdev), want);
}

KTEST(xen_platform_pci, resume_with_the_vector_callback_asks_nothing)
{
	if (!xen_hvm_domain() || !xen_have_vector_callback)
		KT_SKIP("not a Xen guest with the callback vector");
	pci_standin::Function fn;
	KT_ASSERT(fn.dev());
	KT_EXPECT_EQ(platform_pci_resume(fn.dev()), 0);
}
