// VIA AGP host bridges. Older chipsets keep the GART in registers 0x80 to
// 0x88 (the 2.x layout); AGP 3.0 chipsets, and a KT400 that calls itself a
// KT266, may run the 3.0 layout at 0x90 to 0x98 instead, which register
// 0xFD tells. Every slot other than size, configure, clean-up and flush
// is the generic one.
//
// Probe and removal are serialised by the driver model.
#include "chipset.h"

#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/printk.h>

using namespace agp_chipset_rules;

namespace {

constexpr u16 PCI_VENDOR_ID_VIA = 0x1106;

// The 2.x layout.
constexpr int VIA_GARTCTRL = 0x80;
constexpr int VIA_APSIZE = 0x84;
constexpr int VIA_ATTBASE = 0x88;
// The 3.0 layout.
constexpr int VIA_AGP3_GARTCTRL = 0x90;
constexpr int VIA_AGP3_APSIZE = 0x94;
constexpr int VIA_AGP3_ATTBASE = 0x98;
constexpr u32 VIA_AGP3_TLB_ENABLE = 1u << 7;
constexpr u32 VIA_AGP3_APERTURE_ENABLE = 1u << 8;
constexpr u32 VIA_TLB_FLUSH = 1u << 7;

constinit const auto via_generic_sizes = make_size_table<aper_size_info_8, 9>(via_rows);

u32 config_dword(struct pci_dev *dev, int where)
{
	u32 v = 0;
	pci_read_config_dword(dev, where, &v);
	return v;
}

int via_fetch_size(void)
{
	u8 value = 0;
	pci_read_config_byte(agp_bridge->dev, VIA_APSIZE, &value);
	const int idx = find_size_value(via_generic_sizes.rows, via_generic_sizes.count, value);
	if (idx < 0) {
		printk(KERN_ERR "agpgart: Unknown aperture size from AGP bridge (0x%x)\n", value);
		return 0;
	}
	return agp_chipset::take_size(via_generic_sizes.rows, idx);
}

int via_configure(void)
{
	struct pci_dev *dev = agp_bridge->dev;
	const auto *size = static_cast<const aper_size_info_8 *>(agp_bridge->current_size);
	pci_write_config_byte(dev, VIA_APSIZE, size->size_value);
	agp_bridge->gart_bus_addr = agp_chipset::bar_bus_address(dev, 0);
	// The GART on; the GATT's page with its enable bits.
	pci_write_config_dword(dev, VIA_GARTCTRL, 0x0000000F);
	pci_write_config_dword(dev, VIA_ATTBASE, via_gatt_base_word(agp_bridge->gatt_bus_addr));
	return 0;
}

void via_cleanup(void)
{
	const auto *previous = static_cast<const aper_size_info_8 *>(agp_bridge->previous_size);
	pci_write_config_byte(agp_bridge->dev, VIA_APSIZE, previous->size_value);
}

void via_tlbflush(struct agp_memory *)
{
	struct pci_dev *dev = agp_bridge->dev;
	const u32 ctrl = config_dword(dev, VIA_GARTCTRL);
	pci_write_config_dword(dev, VIA_GARTCTRL, ctrl | VIA_TLB_FLUSH);
	pci_write_config_dword(dev, VIA_GARTCTRL, ctrl & ~VIA_TLB_FLUSH);
}

int via_fetch_size_agp3(void)
{
	u16 value = 0;
	pci_read_config_word(agp_bridge->dev, VIA_AGP3_APSIZE, &value);
	const int idx = find_size_value(agp3_generic_sizes, via_agp3_size_count, value & 0xFFFu);
	return agp_chipset::take_size(agp3_generic_sizes, idx);
}

int via_configure_agp3(void)
{
	struct pci_dev *dev = agp_bridge->dev;
	agp_bridge->gart_bus_addr = agp_chipset::bar_bus_address(dev, 0);
	pci_write_config_dword(dev, VIA_AGP3_ATTBASE, static_cast<u32>(agp_bridge->gatt_bus_addr & ~0xFFFUL));
	pci_write_config_dword(dev, VIA_AGP3_GARTCTRL,
			       config_dword(dev, VIA_AGP3_GARTCTRL) | VIA_AGP3_TLB_ENABLE | VIA_AGP3_APERTURE_ENABLE);
	return 0;
}

// Configure leaves the 3.0 layout's size register as firmware set it, so
// the clean-up writes back the value found at start-up, keeping the
// register's upper bits.
void via_cleanup_agp3(void)
{
	struct pci_dev *dev = agp_bridge->dev;
	const auto *previous = static_cast<const aper_size_info_16 *>(agp_bridge->previous_size);
	u16 value = 0;
	pci_read_config_word(dev, VIA_AGP3_APSIZE, &value);
	pci_write_config_word(dev, VIA_AGP3_APSIZE, static_cast<u16>((value & ~0xFFFu) | previous->size_value));
}

void via_tlbflush_agp3(struct agp_memory *)
{
	struct pci_dev *dev = agp_bridge->dev;
	const u32 ctrl = config_dword(dev, VIA_AGP3_GARTCTRL);
	pci_write_config_dword(dev, VIA_AGP3_GARTCTRL, ctrl & ~VIA_AGP3_TLB_ENABLE);
	pci_write_config_dword(dev, VIA_AGP3_GARTCTRL, ctrl);
}

constexpr struct agp_bridge_driver via_table()
{
	struct agp_bridge_driver d = agp_chipset::generic_driver(via_generic_sizes, U8_APER_SIZE);
	d.fetch_size = via_fetch_size;
	d.configure = via_configure;
	d.cleanup = via_cleanup;
	d.tlb_flush = via_tlbflush;
	return d;
}
constinit const struct agp_bridge_driver via_driver = via_table();

constexpr struct agp_bridge_driver via_agp3_table()
{
	struct agp_bridge_driver d = agp_chipset::generic_driver(agp3_generic_sizes, via_agp3_size_count, U16_APER_SIZE);
	d.fetch_size = via_fetch_size_agp3;
	d.configure = via_configure_agp3;
	d.cleanup = via_cleanup_agp3;
	d.tlb_flush = via_tlbflush_agp3;
	return d;
}
constinit const struct agp_bridge_driver via_agp3_driver = via_agp3_table();

// The chipsets, in the order of the PCI table, with the names logged.
struct via_chipset {
	u16 device;
	const char *name;
};
constexpr via_chipset via_agp_device_ids[] = {
	{0x0597, "Apollo VP3"},
	{0x0598, "Apollo MVP3"},
	{0x0501, "Apollo MVP4"},
	{0x0601, "Apollo ProMedia/PLE133Ta"},
	{0x0691, "Apollo Pro 133"},
	{0x0391, "KX133"},
	{0x3091, "Pro 266"},
	{0x3156, "Apollo Pro266"},
	{0x3112, "KLE133"},
	{0x0305, "Twister-K/KT133x/KM133"},
	{0x3128, "P4X266"},
	{0x3099, "KT266/KY266x/KT333"},
	{0x3101, "Pro266T"},
	{0x3116, "PM266/KM266"},
	{0x3123, "CLE266"},
	{0x3189, "KT400/KT400A/KT600"},
	{0x0605, "ProSavage PM133/PL133/PN133"},
	{0x3148, "P4M266x/P4N266"},
	{0x3168, "PT800"},
	{0x0198, "P4X600"},
	{0x3205, "KM400/KM400A"},
	{0x0258, "PT880"},
	{0x0308, "PT880 Ultra"},
	{0x3208, "PT890"},
	{0x0259, "PM800/PN800/PM880/PN880"},
	{0x0269, "KT880"},
	{0xB198, "VT83xx/VT87xx/KTxxx/Px8xx"},
	{0x0296, "P4M800"},
	{0x0314, "VT3314"},
	{0x0324, "CX700"},
	{0x0327, "P4M890"},
	{0x0364, "P4M900"},
};
constexpr int VIA_CHIPSETS = sizeof(via_agp_device_ids) / sizeof(via_agp_device_ids[0]);

// The PCI table's row i names chipset i (its driver data).
constinit const auto agp_via_pci_table =
	agp_chipset::host_bridge_table(PCI_VENDOR_ID_VIA, via_agp_device_ids, [](const via_chipset &c) { return c.device; });

// The 3.0 register layout when register 0xFD says the bridge runs it.
void check_via_agp3(struct agp_bridge_data *bridge)
{
	u8 mode = 0;
	pci_read_config_byte(bridge->dev, via_agp3_mode_reg, &mode);
	if (via_uses_agp3_layout(mode))
		bridge->driver = &via_agp3_driver;
}

int agp_via_probe(struct pci_dev *pdev, const struct pci_device_id *ent)
{
	const int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
	if (!cap)
		return -ENODEV;
	const unsigned long row = ent->driver_data < VIA_CHIPSETS ? ent->driver_data : 0;
	printk(KERN_INFO "agpgart: Detected VIA %s chipset\n", via_agp_device_ids[row].name);

	struct agp_bridge_data *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;
	bridge->dev = pdev;
	bridge->driver = &via_driver;
	bridge->capndx = cap;

	if (via_kt400_in_disguise(pdev->device, pdev->subsystem_device)) {
		printk(KERN_INFO "agpgart: Found KT400 in disguise as a KT266.\n");
		check_via_agp3(bridge);
	}
	get_agp_version(bridge);
	if (bridge->major_version >= 3)
		check_via_agp3(bridge);

	bridge->mode = agp_chipset::agp_status(pdev, cap);
	return agp_chipset::add_bridge(pdev, bridge);
}

int agp_via_suspend(struct pci_dev *pdev, pm_message_t) { return agp_chipset::suspend_bridge(pdev, PCI_D3hot); }

int agp_via_resume(struct pci_dev *pdev)
{
	struct agp_bridge_data *bridge = agp_chipset::bridge_of(pdev);
	agp_chipset::resume_bridge(pdev);
	if (bridge->driver == &via_agp3_driver)
		return via_configure_agp3();
	if (bridge->driver == &via_driver)
		return via_configure();
	return 0;
}

constinit struct pci_driver agp_via_pci_driver = agp_chipset::chipset_driver(
	"via_agp", agp_via_pci_table.rows, agp_via_probe, agp_chipset::remove_bridge, agp_via_suspend, agp_via_resume);

int agp_via_init() { return agp_chipset::register_driver(&agp_via_pci_driver); }
device_initcall(agp_via_init);

} // namespace
