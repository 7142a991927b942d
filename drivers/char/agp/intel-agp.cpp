// Intel host bridges. Chipsets with integrated graphics go to the
// graphics translation table (intel-gtt.cpp), which makes the bridge a
// fake AGP bridge over the graphics device's GTT; chipsets with a real
// AGP port (the 440 family, the 8xx and E7xxx) get one of nine operation
// tables. Every table puts the mask 0x17 into its GATT entries and uses
// the generic slots except for size, configure, clean-up and flush.
//
// Probe, removal and resume are serialised by the driver model; the
// operations act on the first bridge, agp_bridge, as the backend's do.
#include "chipset.h"
#include "intel-agp.h"

#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/intel-gtt.h>
#include <varno/pci.h>
#include <varno/printk.h>

using namespace agp_chipset_rules;
using namespace intel_agp;

namespace {

constinit const auto intel_generic_sizes = make_size_table<aper_size_info_16, 7>(intel_rows);
constinit const auto intel_8xx_sizes = make_size_table<aper_size_info_8, 7>(intel_rows);
constinit const auto intel_830mp_sizes = make_size_table<aper_size_info_8, intel_830mp_size_count>(intel_rows);
constinit const auto intel_815_sizes = make_size_table<aper_size_info_8, 2>(intel_815_rows);

constinit const struct gatt_mask intel_generic_masks[] = {{0x00000017, 0}};

struct pci_dev *bridge_dev() { return agp_bridge->dev; }

u8 read8(int where)
{
	u8 v = 0;
	pci_read_config_byte(bridge_dev(), where, &v);
	return v;
}
u16 read16(int where)
{
	u16 v = 0;
	pci_read_config_word(bridge_dev(), where, &v);
	return v;
}
u32 read32(int where)
{
	u32 v = 0;
	pci_read_config_dword(bridge_dev(), where, &v);
	return v;
}
void write8(int where, u8 v) { pci_write_config_byte(bridge_dev(), where, v); }
void write16(int where, u16 v) { pci_write_config_word(bridge_dev(), where, v); }
void write32(int where, u32 v) { pci_write_config_dword(bridge_dev(), where, v); }

// --- Sizes ---

int intel_fetch_size(void)
{
	const int idx = find_size_value(intel_generic_sizes.rows, intel_generic_sizes.count, read16(INTEL_APSIZE));
	return agp_chipset::take_size(intel_generic_sizes.rows, idx);
}

// A byte-sized value looked up in the bridge's own table (8xx, 830MP or
// 815).
int fetch_8xx_value(u8 value)
{
	const auto *table = static_cast<const aper_size_info_8 *>(agp_bridge->driver->aperture_sizes);
	const int idx = find_size_value(table, agp_bridge->driver->num_aperture_sizes, value);
	return agp_chipset::take_size(table, idx);
}

int intel_8xx_fetch_size(void) { return fetch_8xx_value(read8(INTEL_APSIZE)); }
int intel_815_fetch_size(void) { return fetch_8xx_value(intel_815_size_value(read8(INTEL_APSIZE))); }

u8 current_size_byte() { return static_cast<const aper_size_info_8 *>(agp_bridge->current_size)->size_value; }
u8 previous_size_byte() { return static_cast<const aper_size_info_8 *>(agp_bridge->previous_size)->size_value; }

// --- Configure ---

void take_aperture_base() { agp_bridge->gart_bus_addr = agp_chipset::bar_bus_address(bridge_dev(), 0); }
void write_gatt_base() { write32(INTEL_ATTBASE, static_cast<u32>(agp_bridge->gatt_bus_addr)); }
void set_nbxcfg_gart() { write16(INTEL_NBXCFG, read16(INTEL_NBXCFG) | NBXCFG_GART_ENABLE); }
void set_i8xx_gart() { write8(INTEL_I8XX_CFG, read8(INTEL_I8XX_CFG) | I8XX_CFG_GART_ENABLE); }

// The steps most 8xx tables begin with: the size byte, the aperture's
// address, the GATT base, and the AGP control register cleared.
void configure_8xx_common()
{
	write8(INTEL_APSIZE, current_size_byte());
	take_aperture_base();
	write_gatt_base();
	write32(INTEL_AGPCTRL, 0);
}

int intel_configure(void)
{
	write16(INTEL_APSIZE, static_cast<const aper_size_info_16 *>(agp_bridge->current_size)->size_value);
	take_aperture_base();
	write_gatt_base();
	write32(INTEL_AGPCTRL, 0x2280);
	write16(INTEL_NBXCFG, static_cast<u16>((read16(INTEL_NBXCFG) & ~NBXCFG_440_DISABLE) | NBXCFG_GART_ENABLE));
	write8(INTEL_ERRSTS, 0x07);
	return 0;
}

int intel_815_configure(void)
{
	if (intel_815_gatt_too_high(agp_bridge->gatt_bus_addr)) {
		printk(KERN_EMERG "agpgart: gatt bus addr too high\n");
		return -EINVAL;
	}
	write8(INTEL_APSIZE, current_size_byte());
	take_aperture_base();
	write32(INTEL_ATTBASE, intel_815_gatt_base_word(read32(INTEL_ATTBASE), agp_bridge->gatt_bus_addr));
	write32(INTEL_AGPCTRL, 0);
	set_i8xx_gart();
	return 0;
}

int intel_820_configure(void)
{
	configure_8xx_common();
	set_i8xx_gart();
	write16(INTEL_I8XX_ERRSTS, 0x001C);
	return 0;
}

int intel_830mp_configure(void)
{
	configure_8xx_common();
	set_nbxcfg_gart();
	write16(INTEL_ERRSTS, 0x001C);
	return 0;
}

int intel_840_configure(void)
{
	configure_8xx_common();
	set_nbxcfg_gart();
	write16(INTEL_I8XX_ERRSTS, 0xC000);
	return 0;
}

// After resume the aperture base saved at the first configure is written
// back rather than read again.
int intel_845_configure(void)
{
	write8(INTEL_APSIZE, current_size_byte());
	if (agp_bridge->apbase_config) {
		write32(INTEL_APBASE, agp_bridge->apbase_config);
	} else {
		take_aperture_base();
		agp_bridge->apbase_config = static_cast<u32>(agp_bridge->gart_bus_addr);
	}
	write_gatt_base();
	write32(INTEL_AGPCTRL, 0);
	set_i8xx_gart();
	write16(INTEL_I8XX_ERRSTS, 0x001C);
	return 0;
}

int intel_850_configure(void)
{
	configure_8xx_common();
	set_nbxcfg_gart();
	write16(INTEL_I8XX_ERRSTS, 0x001C);
	return 0;
}

int intel_860_configure(void)
{
	configure_8xx_common();
	set_nbxcfg_gart();
	write16(INTEL_I8XX_ERRSTS, 0xF700);
	return 0;
}

int intel_7505_configure(void)
{
	configure_8xx_common();
	set_nbxcfg_gart();
	return 0;
}

// --- Clean-up and flushes ---

void intel_cleanup(void)
{
	write16(INTEL_NBXCFG, read16(INTEL_NBXCFG) & ~NBXCFG_GART_ENABLE);
	write16(INTEL_APSIZE, static_cast<const aper_size_info_16 *>(agp_bridge->previous_size)->size_value);
}

void intel_8xx_cleanup(void)
{
	write16(INTEL_NBXCFG, read16(INTEL_NBXCFG) & ~NBXCFG_GART_ENABLE);
	write8(INTEL_APSIZE, previous_size_byte());
}

void intel_820_cleanup(void)
{
	write8(INTEL_I8XX_CFG, read8(INTEL_I8XX_CFG) & ~I8XX_CFG_GART_ENABLE);
	write8(INTEL_APSIZE, previous_size_byte());
}

void intel_tlbflush(struct agp_memory *)
{
	write32(INTEL_AGPCTRL, 0x2200);
	write32(INTEL_AGPCTRL, 0x2280);
}

void intel_8xx_tlbflush(struct agp_memory *)
{
	write32(INTEL_AGPCTRL, read32(INTEL_AGPCTRL) & ~AGPCTRL_TLB_ENABLE);
	write32(INTEL_AGPCTRL, read32(INTEL_AGPCTRL) | AGPCTRL_TLB_ENABLE);
}

void intel_820_tlbflush(struct agp_memory *) {}

// --- Tables ---

template <typename Sizes>
constexpr struct agp_bridge_driver intel_table(const Sizes &sizes, enum aper_size_type type, int (*fetch)(void),
					       int (*configure)(void), void (*cleanup)(void),
					       void (*flush)(struct agp_memory *))
{
	struct agp_bridge_driver d = agp_chipset::generic_driver(sizes, type);
	d.masks = intel_generic_masks;
	d.fetch_size = fetch;
	d.configure = configure;
	d.cleanup = cleanup;
	d.tlb_flush = flush;
	return d;
}

constinit const struct agp_bridge_driver intel_generic_driver = intel_table(
	intel_generic_sizes, U16_APER_SIZE, intel_fetch_size, intel_configure, intel_cleanup, intel_tlbflush);
constinit const struct agp_bridge_driver intel_815_driver = intel_table(
	intel_815_sizes, U8_APER_SIZE, intel_815_fetch_size, intel_815_configure, intel_8xx_cleanup, intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_820_driver = intel_table(
	intel_8xx_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_820_configure, intel_820_cleanup, intel_820_tlbflush);
constinit const struct agp_bridge_driver intel_830mp_driver =
	intel_table(intel_830mp_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_830mp_configure, intel_8xx_cleanup,
		    intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_840_driver = intel_table(
	intel_8xx_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_840_configure, intel_8xx_cleanup, intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_845_driver = intel_table(
	intel_8xx_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_845_configure, intel_8xx_cleanup, intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_850_driver = intel_table(
	intel_8xx_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_850_configure, intel_8xx_cleanup, intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_860_driver = intel_table(
	intel_8xx_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_860_configure, intel_8xx_cleanup, intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_7505_driver = intel_table(
	intel_8xx_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_7505_configure, intel_8xx_cleanup, intel_8xx_tlbflush);

struct intel_agp_driver_description {
	u16 chip_id;
	const char *name;
	const struct agp_bridge_driver *driver;
};
constexpr intel_agp_driver_description intel_agp_chipsets[] = {
	{0x7180, "440LX", &intel_generic_driver}, {0x7190, "440BX", &intel_generic_driver},
	{0x71A0, "440GX", &intel_generic_driver}, {0x1130, "i815", &intel_815_driver},
	{0x2500, "i820", &intel_820_driver},	  {0x2501, "i820", &intel_820_driver},
	{0x3575, "830M", &intel_830mp_driver},	  {0x1A21, "i840", &intel_840_driver},
	{0x1A30, "i845", &intel_845_driver},	  {0x2560, "845G", &intel_845_driver},
	{0x2530, "i850", &intel_850_driver},	  {0x358C, "854", &intel_845_driver},
	{0x3340, "855PM", &intel_845_driver},	  {0x3580, "855GM", &intel_845_driver},
	{0x2531, "i860", &intel_860_driver},	  {0x2570, "865", &intel_845_driver},
	{0x2578, "i875", &intel_845_driver},	  {0x2550, "E7505", &intel_7505_driver},
	{0x255D, "E7205", &intel_7505_driver},
};

constexpr u16 intel_agp_devices[] = {
	0x1237, 0x7180, 0x7190, 0x71A0, 0x7120, 0x7122, 0x7124, 0x1130, 0x2500, 0x2501, 0x3575, 0x1A21, 0x1A30,
	0x2560, 0x2530, 0x358C, 0x3340, 0x3580, 0x2531, 0x2570, 0x2578, 0x2550, 0x255D, 0x2588, 0x2580, 0x2590,
	0x2770, 0x27A0, 0x27AC, 0xA010, 0xA000, 0x2970, 0x2980, 0x2990, 0x29A0, 0x2A00, 0x2A10, 0x29C0, 0x29B0,
	0x29D0, 0x2A40, 0x2E00, 0x2E10, 0x2E20, 0x2E30, 0x2E40, 0x2E90, 0x0040, 0x0069, 0x0044, 0x0062, 0x006A,
};

constinit const auto agp_intel_pci_table = agp_chipset::host_bridge_table(PCI_VENDOR_ID_INTEL, intel_agp_devices);

int agp_intel_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
	const int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
	struct agp_bridge_data *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;
	bridge->capndx = cap;

	// Integrated graphics: the translation table fills the record.
	const bool gmch = intel_gmch_probe(pdev, nullptr, bridge) != 0;
	if (!gmch) {
		const intel_agp_driver_description *row = nullptr;
		for (const intel_agp_driver_description &c : intel_agp_chipsets)
			if (c.chip_id == pdev->device) {
				row = &c;
				break;
			}
		if (!row) {
			if (cap)
				dev_warn(&pdev->dev, "unsupported Intel chipset [%04x/%04x]\n", pdev->vendor, pdev->device);
			agp_put_bridge(bridge);
			return -ENODEV;
		}
		bridge->dev = pdev;
		bridge->driver = row->driver;
		bridge->dev_private_data = nullptr;
		dev_info(&pdev->dev, "Intel %s Chipset\n", row->name);

		// An aperture the firmware sized but did not place.
		struct resource *r = &pdev->resource[0];
		if (!r->start && r->end && pci_assign_resource(pdev, 0)) {
			dev_err(&pdev->dev, "can't assign resource 0\n");
			agp_put_bridge(bridge);
			return -ENODEV;
		}
		if (pci_enable_device(pdev)) {
			dev_err(&pdev->dev, "can't enable PCI device\n");
			agp_put_bridge(bridge);
			return -ENODEV;
		}
		if (cap)
			bridge->mode = agp_chipset::agp_status(pdev, cap);
	}

	// A failed registration has freed the record; the translation table
	// is then given back.
	const int err = agp_chipset::add_bridge(pdev, bridge);
	if (err && gmch)
		intel_gmch_remove();
	return err;
}

void agp_intel_remove(struct pci_dev *pdev)
{
	struct agp_bridge_data *bridge = agp_chipset::bridge_of(pdev);
	agp_remove_bridge(bridge);
	// Only a fake bridge holds a reference on the translation table.
	if (bridge->dev_private_data)
		intel_gmch_remove();
	agp_put_bridge(bridge);
	pci_set_drvdata(pdev, nullptr);
}

int agp_intel_resume(struct pci_dev *pdev)
{
	agp_chipset::bridge_of(pdev)->driver->configure();
	return 0;
}

// No suspend operation: the bridge is configured again on resume.
constinit struct pci_driver agp_intel_pci_driver = agp_chipset::chipset_driver(
	"intel_agp", agp_intel_pci_table.rows, agp_intel_probe, agp_intel_remove, nullptr, agp_intel_resume);

int agp_intel_init() { return agp_chipset::register_driver(&agp_intel_pci_driver); }
device_initcall(agp_intel_init);

} // namespace
