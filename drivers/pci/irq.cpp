// The report a driver asks for when it believes its interrupt is lost:
// what the likely cause is, and a hint of what to switch off.
#include <varno/acpi.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/pci.h>

namespace {

// Where the report asks the user to send it.
constexpr const char *irq_problem_contact = "Please report to the varno developers, with the boot log attached\n";

void pci_note_irq_problem(struct pci_dev *pdev, const char *reason)
{
	struct pci_dev *parent = pdev->bus ? pdev->bus->self : nullptr;
	dev_err(&pdev->dev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n",
		parent ? dev_name(&parent->dev) : "host", parent ? parent->vendor : 0, parent ? parent->device : 0);
	dev_err(&pdev->dev, "%s\n", reason);
	dev_err(&pdev->dev, "%s", irq_problem_contact);
	WARN_ON(1);
}

} // namespace

extern "C" {

int pci_lost_interrupt(struct pci_dev *pdev)
{
	if (pdev->msix_enabled) {
		pci_note_irq_problem(pdev, "MSIX routing failure");
		return PCI_LOST_IRQ_DISABLE_MSIX;
	}
	if (pdev->msi_enabled) {
		pci_note_irq_problem(pdev, "MSI routing failure");
		return PCI_LOST_IRQ_DISABLE_MSI;
	}
	if (!acpi_disabled && !acpi_noirq) {
		pci_note_irq_problem(pdev, "Potential ACPI misrouting please reboot with acpi=noirq");
		return PCI_LOST_IRQ_DISABLE_ACPI;
	}
	pci_note_irq_problem(pdev, "unknown cause (not MSI or ACPI)");
	return PCI_LOST_IRQ_NO_INFORMATION;
}
EXPORT_SYMBOL(pci_lost_interrupt);

} // extern "C"
