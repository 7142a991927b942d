// The host bridge of the machine's own tables as the root bridge driver
// attached it: its record, its root bus, the PCI functions its children
// describe, and the refused "_OSC" control requests. Then the PCI
// interrupt of every function with a pin, routed through "_PRT".
#include <acpi/acpi_bus.h>
#include <asm/pci_x86.h>
#include <varno/acpi.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/pci.h>
#include <varno/string.h>

#include "pci_irq.h"
#include "pci_irq_rules.h"

namespace {

acpi_handle pci0()
{
	acpi_handle h = nullptr;
	if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB_.PCI0", &h)))
		return nullptr;
	return h;
}

struct ChildWalk {
	int described;
	int mismatched;
};

acpi_status check_child(acpi_handle handle, u32, void *context, void **)
{
	auto *walk = static_cast<ChildWalk *>(context);
	unsigned long long adr = 0;
	if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_ADR", nullptr, &adr)))
		return AE_OK;
	struct pci_dev *dev = acpi_get_pci_dev(handle);
	if (!dev)
		return AE_OK;
	walk->described++;
	if (dev->devfn != pci_irq_rules::adr_devfn(adr) || dev->bus->number != 0)
		walk->mismatched++;
	pci_dev_put(dev);
	return AE_OK;
}

} // namespace

KTEST(acpi_pci_root, the_host_bridge_is_attached_with_its_root_bus)
{
	acpi_handle h = pci0();
	if (!h || !acpi_pci_roots_attached())
		KT_SKIP("no ACPI host bridge on this boot");
	KT_EXPECT(acpi_is_root_bridge(h));
	struct acpi_pci_root *root = acpi_pci_find_root(h);
	KT_ASSERT(root);
	KT_EXPECT_STREQ(acpi_device_name(root->device), "PCI Root Bridge");
	KT_EXPECT_STREQ(acpi_device_class(root->device), "pci_bridge");
	KT_EXPECT_EQ(root->segment, 0);
	KT_EXPECT_EQ(root->secondary.start, 0ull);
	KT_EXPECT(root->secondary.end >= root->secondary.start && root->secondary.end <= 0xff);
	KT_ASSERT(root->bus);
	KT_EXPECT_EQ(root->bus->number, 0);
	KT_EXPECT(pci_find_bus(0, 0) == root->bus);
	// The bridge is no PCI function of its own.
	KT_EXPECT(acpi_get_pci_dev(h) == nullptr);
}

KTEST(acpi_pci_root, children_with_adr_lead_to_their_pci_functions)
{
	acpi_handle h = pci0();
	if (!h || !acpi_pci_roots_attached())
		KT_SKIP("no ACPI host bridge on this boot");
	ChildWalk walk = {0, 0};
	acpi_walk_namespace(ACPI_TYPE_DEVICE, h, 1, check_child, nullptr, &walk, nullptr);
	KT_EXPECT(walk.described > 0);
	KT_EXPECT_EQ(walk.mismatched, 0);
}

KTEST(acpi_pci_root, control_requests_out_of_rule_are_refused)
{
	acpi_handle h = pci0();
	if (!h || !acpi_pci_roots_attached())
		KT_SKIP("no ACPI host bridge on this boot");
	KT_EXPECT_EQ(acpi_pci_osc_control_set(h, nullptr, 0), static_cast<acpi_status>(AE_BAD_PARAMETER));
	u32 mask = ACPI_OSC_PCIE_HOTPLUG_CONTROL;
	KT_EXPECT_EQ(acpi_pci_osc_control_set(h, &mask, ACPI_OSC_PCIE_CAPABILITY_CONTROL),
		     static_cast<acpi_status>(AE_TYPE));
	acpi_handle sb = nullptr;
	KT_ASSERT(ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB_", &sb)));
	mask = ACPI_OSC_PCIE_CAPABILITY_CONTROL;
	KT_EXPECT_EQ(acpi_pci_osc_control_set(sb, &mask, 0), static_cast<acpi_status>(AE_NOT_EXIST));
	// What is granted stays granted: asking again succeeds with it.
	struct acpi_pci_root *root = acpi_pci_find_root(h);
	KT_ASSERT(root);
	if (root->osc_control_set) {
		mask = root->osc_control_set;
		KT_EXPECT_EQ(acpi_pci_osc_control_set(h, &mask, 0), static_cast<acpi_status>(AE_OK));
		KT_EXPECT_EQ(mask, root->osc_control_set);
	}
}

// Every function with an interrupt pin below the ACPI host bridge gets an
// IRQ through "_PRT".
KTEST(acpi_pci_irq, every_function_with_a_pin_is_routed_through_prt)
{
	if (acpi_noirq || !acpi_pci_roots_attached())
		KT_SKIP("ACPI does not route PCI interrupts on this boot");
	KT_EXPECT(pcibios_enable_irq == acpi_pci_irq_enable);
	struct acpi_pci_root *root = acpi_pci_find_root(pci0());
	KT_ASSERT(root && root->bus);
	struct pci_dev *dev = nullptr;
	int routed = 0;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		// An MSI's IRQ is not the pin's. Root buses of other tests'
		// stand-ins are no bridge's of the namespace.
		if (!dev->pin || dev->msi_enabled || dev->msix_enabled)
			continue;
		struct pci_bus *top = dev->bus;
		while (top->parent)
			top = top->parent;
		if (top != root->bus)
			continue;
		const unsigned int before = dev->irq;
		dev->irq = 0;
		KT_EXPECT_EQ(acpi_pci_irq_enable(dev), 0);
		KT_EXPECT(dev->irq != 0);
		if (!dev->irq) {
			pr_err("acpi_pci_irq: %s pin %c got no IRQ\n", dev_name(&dev->dev), 'A' + dev->pin - 1);
			dev->irq = before;
		}
		routed++;
	}
	KT_EXPECT(routed > 0);
}
