// Native hotplug on QEMU's pcie-root-port (q35, "pcie_ports=native"): the
// boot row plugs an edu card into the empty slot through QEMU's monitor
// when the test says it is ready, and unplugs it again, which QEMU does by
// pressing the slot's attention button and completing the removal once
// the slot is powered off.
#include <varno/atomic.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/pcie_port.h>
#include <varno/printk.h>
#include <varno/string.h>

#include "../pci_ktest_files.h"
#include "pciehp.h"

namespace {

constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
// Generous: QEMU without acceleration on a host whose cores are all busy,
// and the removal waits out the five-second button delay.
constexpr unsigned long HOTPLUG_WAIT = 180 * HZ;

constinit atomic_t edu_probed, edu_removed;
constinit struct pci_dev *edu_dev = nullptr;

int edu_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	WRITE_ONCE(edu_dev, dev);
	atomic_inc(&edu_probed);
	return 0;
}

void edu_remove(struct pci_dev *) { atomic_inc(&edu_removed); }

const struct pci_device_id edu_ids[] = {
	{EDU_VENDOR, EDU_DEVICE, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
	{0, 0, 0, 0, 0, 0, 0},
};

constinit struct pci_driver edu_hotplug_driver = {
	.name = "edu-hotplug-ktest",
	.id_table = edu_ids,
	.probe = edu_probe,
	.remove = edu_remove,
};

// The registration of the test driver, for one case.
class DriverRegistration {
public:
	explicit DriverRegistration(struct pci_driver *drv) : drv_(drv), ok_(pci_register_driver(drv) == 0) {}
	~DriverRegistration()
	{
		if (ok_)
			pci_unregister_driver(drv_);
	}
	DriverRegistration(const DriverRegistration &) = delete;
	DriverRegistration &operator=(const DriverRegistration &) = delete;
	bool ok() const { return ok_; }

private:
	struct pci_driver *drv_;
	bool ok_;
};

int match_pciehp(struct device *dev, void *)
{
	return dev->driver && strcmp(dev->driver->name, "pciehp") == 0;
}

// The controller of the first port the native driver serves, or null.
struct controller *first_controller(void)
{
	struct device *dev = bus_find_device(&pcie_port_bus_type, nullptr, nullptr, match_pciehp);
	if (!dev)
		return nullptr;
	auto *ctrl = static_cast<struct controller *>(pcie_service_data(pcie_device_of(dev)));
	put_device(dev);
	return ctrl;
}

u8 slot_state(struct slot *slot)
{
	MutexGuard guard(slot->lock);
	return slot->state;
}

bool file_reads(struct kobject *kobj, const char *name, const char *want)
{
	pci_ktest::Page page;
	return page.get() && pci_ktest::read_text(kobj, name, page.get()) > 0 && strcmp(page.get(), want) == 0;
}

} // namespace

KTEST(pciehp_qemu, hot_add_and_button_removal_of_an_edu_card)
{
	struct controller *ctrl = first_controller();
	if (!ctrl)
		KT_SKIP("no native hotplug slot (q35, pcie_ports=native, -device pcie-root-port)");
	struct slot *slot = ctrl->slot;
	struct pci_bus *secondary = ctrl_dev(ctrl)->subordinate;
	KT_ASSERT(slot->hotplug_slot != nullptr);
	struct kobject *dir = &slot->hotplug_slot->pci_slot->kobj;

	// QEMU's slot: button, power controller, both indicators, no MRL
	// sensor; empty and switched off at probe.
	KT_EXPECT(ATTN_BUTTN(ctrl) && POWER_CTRL(ctrl) && ATTN_LED(ctrl) && PWR_LED(ctrl));
	KT_EXPECT(!MRL_SENS(ctrl));
	KT_EXPECT(file_reads(dir, "power", "0\n"));
	KT_EXPECT(file_reads(dir, "adapter", "0\n"));
	KT_EXPECT(pci_ktest::has_file(dir, "attention"));
	KT_EXPECT(!pci_ktest::has_file(dir, "latch"));
	KT_EXPECT(!pci_ktest::has_file(dir, "test"));

	atomic_set(&edu_probed, 0);
	atomic_set(&edu_removed, 0);
	DriverRegistration registration(&edu_hotplug_driver);
	KT_ASSERT(registration.ok());

	printk(KERN_INFO "pciehp_qemu: ready for hot-add\n");
	KT_ASSERT(ktest_wait_bounded([] { return atomic_read(&edu_probed) == 1; }, HOTPLUG_WAIT));
	struct pci_dev *dev = READ_ONCE(edu_dev);
	KT_ASSERT(dev != nullptr);
	KT_EXPECT(dev->bus == secondary);
	KT_EXPECT_EQ(dev->devfn, PCI_DEVFN(0, 0));
	KT_EXPECT(dev->driver == &edu_hotplug_driver);
	// Its register window got an address inside the port's window.
	const struct resource *bar = &dev->resource[0];
	KT_EXPECT(bar->flags & RESF_MEM);
	KT_EXPECT(bar->parent != nullptr);
	KT_EXPECT(bar->start != 0);
	KT_EXPECT(ktest_wait_bounded([slot] { return slot_state(slot) == PCIEHP_STATE_IDLE; }, HOTPLUG_WAIT));
	KT_EXPECT(file_reads(dir, "power", "1\n"));
	KT_EXPECT(file_reads(dir, "adapter", "1\n"));
	// Power indicator on, attention indicator off.
	u16 control = 0;
	pcie_capability_read_word(ctrl_dev(ctrl), PCI_EXP_SLTCTL, &control);
	KT_EXPECT_EQ(control & (PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC | PCI_EXP_SLTCTL_PCC),
		     pciehp_rules::PWR_IND_ON | pciehp_rules::ATTN_IND_OFF | pciehp_rules::POWER_ON);

	printk(KERN_INFO "pciehp_qemu: ready for removal\n");
	KT_ASSERT(ktest_wait_bounded([] { return atomic_read(&edu_removed) == 1; }, HOTPLUG_WAIT));
	KT_EXPECT(ktest_wait_bounded(
		[secondary] {
			struct pci_dev *left = pci_get_slot(secondary, PCI_DEVFN(0, 0));
			pci_dev_put(left);
			return left == nullptr;
		},
		HOTPLUG_WAIT));
	// QEMU takes the card away once the slot is off.
	KT_EXPECT(ktest_wait_bounded([dir] { return file_reads(dir, "adapter", "0\n"); }, HOTPLUG_WAIT));
	KT_EXPECT(ktest_wait_bounded([slot] { return slot_state(slot) == PCIEHP_STATE_IDLE; }, HOTPLUG_WAIT));
	KT_EXPECT(file_reads(dir, "power", "0\n"));
	pcie_capability_read_word(ctrl_dev(ctrl), PCI_EXP_SLTCTL, &control);
	KT_EXPECT_EQ(control & (PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_PCC),
		     pciehp_rules::PWR_IND_OFF | pciehp_rules::POWER_OFF);
	KT_EXPECT_EQ(atomic_read(&edu_probed), 1);
}

// Booted with "pciehp.pciehp_detect_mode=acpi": a port whose firmware
// object marks no ejectable slot below it is not served.
KTEST(pciehp_detect, acpi_mode_serves_no_port_without_an_ejectable_slot)
{
	if (!pciehp_acpi_mode())
		KT_SKIP("not in ACPI detection mode (pciehp.pciehp_detect_mode=acpi)");
	KT_EXPECT(first_controller() == nullptr);
	struct pci_dev *port = nullptr;
	bool found = false;
	while ((port = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, port))) {
		if (!pci_is_pcie(port) || !(port->pcie_flags_reg & PCI_EXP_FLAGS_SLOT))
			continue;
		found = true;
		KT_EXPECT_EQ(pciehp_acpi_slot_detection_check(port), -ENODEV);
	}
	KT_EXPECT(found);
}
