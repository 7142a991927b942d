// SiS AGP host bridges: the GART in registers 0x90 to 0x98, or, for AGP
// 3.5 bridges (or when "sis_agp.agp_sis_agp_spec" says so), the generic
// AGP 3.0 layout. Two chipsets need time between the commands of the
// AGP enable, and get a delayed enable.
//
// sis_driver is one table for every SiS bridge: a probe that changes it
// changes it for later bridges too, as the chipsets of one machine are
// alike. Probe and removal are serialised by the driver model.
#include "chipset.h"

#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/timer.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "sis_agp."
#include <varno/moduleparam.h>

using namespace agp_chipset_rules;

namespace {

constexpr u16 PCI_VENDOR_ID_SI = 0x1039;

constexpr int SIS_ATTBASE = 0x90;
constexpr int SIS_APSIZE = 0x94;
constexpr int SIS_TLBCNTRL = 0x97;
constexpr int SIS_TLBFLUSH = 0x98;
constexpr u8 SIS_TLB_ENABLE = 0x05;
constexpr u8 SIS_TLB_FLUSH = 0x02;

// Use the delayed enable on every SiS bridge.
constinit bool agp_sis_force_delay;
module_param(agp_sis_force_delay, bool, 0);
// 1 forces the AGP 3.0 register layout, 0 forbids it; otherwise the
// bridge's version decides.
constinit int agp_sis_agp_spec = -1;
module_param(agp_sis_agp_spec, int, 0);

constinit const auto sis_generic_sizes = make_size_table<aper_size_info_8, 7>(sis_rows);

int sis_fetch_size(void)
{
	u8 value = 0;
	pci_read_config_byte(agp_bridge->dev, SIS_APSIZE, &value);
	const int idx = find_size(sis_generic_sizes.rows, sis_generic_sizes.count,
				  [value](const aper_size_info_8 &e) { return sis_size_matches(e.size_value, value); });
	return agp_chipset::take_size(sis_generic_sizes.rows, idx);
}

void sis_tlbflush(struct agp_memory *) { pci_write_config_byte(agp_bridge->dev, SIS_TLBFLUSH, SIS_TLB_FLUSH); }

int sis_configure(void)
{
	struct pci_dev *dev = agp_bridge->dev;
	const auto *size = static_cast<const aper_size_info_8 *>(agp_bridge->current_size);
	pci_write_config_byte(dev, SIS_TLBCNTRL, SIS_TLB_ENABLE);
	agp_bridge->gart_bus_addr = agp_chipset::bar_bus_address(dev, 0);
	pci_write_config_dword(dev, SIS_ATTBASE, static_cast<u32>(agp_bridge->gatt_bus_addr));
	pci_write_config_byte(dev, SIS_APSIZE, size->size_value);
	return 0;
}

void sis_cleanup(void)
{
	const auto *previous = static_cast<const aper_size_info_8 *>(agp_bridge->previous_size);
	pci_write_config_byte(agp_bridge->dev, SIS_APSIZE, static_cast<u8>(previous->size_value & ~0x03));
}

// The AGP enable with a pause after the bridge's own command: some SiS
// bridges need it to recover.
void sis_delayed_enable(struct agp_bridge_data *bridge, u32 mode)
{
	printk(KERN_INFO "AGP %d.%d bridge\n", bridge->major_version, bridge->minor_version);
	const u32 status = agp_chipset::agp_status(bridge->dev, bridge->capndx);
	const u32 command = agp_collect_device_status(bridge, mode, status) | agp_rules::agp_enable_bit;

	for (struct pci_dev *device = nullptr; (device = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, device));) {
		const int cap = pci_find_capability(device, PCI_CAP_ID_AGP);
		if (!cap)
			continue;
		dev_info(&bridge->dev->dev, "putting AGP V3 device at %s into %dx mode\n", dev_name(&device->dev),
			 static_cast<int>(agp_rules::displayed_rate(command, true)));
		pci_write_config_dword(device, cap + agp_rules::reg_command, command);
		if (device->device == bridge->dev->device) {
			dev_info(&bridge->dev->dev, "SiS delay workaround: giving bridge time to recover\n");
			msleep(10);
		}
	}
}

constexpr struct agp_bridge_driver sis_table()
{
	struct agp_bridge_driver d = agp_chipset::generic_driver(sis_generic_sizes, U8_APER_SIZE);
	d.fetch_size = sis_fetch_size;
	d.configure = sis_configure;
	d.cleanup = sis_cleanup;
	d.tlb_flush = sis_tlbflush;
	return d;
}
constinit struct agp_bridge_driver sis_driver = sis_table();

void sis_get_driver(struct agp_bridge_data *bridge)
{
	if (sis_needs_delayed_enable(bridge->dev->device, agp_sis_force_delay))
		sis_driver.agp_enable = sis_delayed_enable;

	// The version of the first bridge decides, as every table change
	// applies to all of them.
	if (sis_uses_agp3_layout(agp_bridge->major_version, agp_bridge->minor_version, agp_sis_agp_spec)) {
		sis_driver.aperture_sizes = agp3_generic_sizes;
		sis_driver.size_type = U16_APER_SIZE;
		sis_driver.num_aperture_sizes = 11;
		sis_driver.configure = agp3_generic_configure;
		sis_driver.fetch_size = agp3_generic_fetch_size;
		sis_driver.cleanup = agp3_generic_cleanup;
		sis_driver.tlb_flush = agp3_generic_tlbflush;
	}
}

constexpr u16 sis_devices[] = {0x5591, 0x0530, 0x0540, 0x0550, 0x0620, 0x0630, 0x0635, 0x0645,
			       0x0646, 0x0648, 0x0650, 0x0651, 0x0655, 0x0661, 0x0662, 0x0671,
			       0x0730, 0x0735, 0x0740, 0x0741, 0x0745, 0x0746};

constinit const auto agp_sis_pci_table = agp_chipset::host_bridge_table(PCI_VENDOR_ID_SI, sis_devices);

int agp_sis_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
	const int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
	if (!cap)
		return -ENODEV;
	dev_info(&pdev->dev, "SiS chipset [%04x/%04x]\n", pdev->vendor, pdev->device);
	struct agp_bridge_data *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;
	bridge->driver = &sis_driver;
	bridge->dev = pdev;
	bridge->capndx = cap;
	get_agp_version(bridge);
	bridge->mode = agp_chipset::agp_status(pdev, cap);
	sis_get_driver(bridge);
	return agp_chipset::add_bridge(pdev, bridge);
}

int agp_sis_suspend(struct pci_dev *pdev, pm_message_t state)
{
	return agp_chipset::suspend_bridge(pdev, pci_choose_state(pdev, state));
}

int agp_sis_resume(struct pci_dev *pdev)
{
	agp_chipset::resume_bridge(pdev);
	return sis_driver.configure();
}

constinit struct pci_driver agp_sis_pci_driver = agp_chipset::chipset_driver(
	"sis_agp", agp_sis_pci_table.rows, agp_sis_probe, agp_chipset::remove_bridge, agp_sis_suspend, agp_sis_resume);

int agp_sis_init() { return agp_chipset::register_driver(&agp_sis_pci_driver); }
device_initcall(agp_sis_init);

} // namespace
