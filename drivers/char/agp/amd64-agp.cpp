// The AMD64 GART bridge: on AMD64 processors each node's northbridge
// translates the graphics aperture while a separate chip (AMD 8151, or a
// VIA, NVIDIA, SiS or ULi bridge) provides the AGP port. This driver
// registers one AGP bridge for such a machine: it checks, and where it
// must repairs, the aperture firmware gave the northbridges, copies it
// into the nForce3 and ULi companions, and writes GATT entries the
// northbridge GART reads. The GART IOMMU may start the driver itself
// before the initcall runs (agp_amd64_init), and then shares the
// aperture with it.
//
// Probe, removal and the start-up calls are serialised by the driver
// model and the initcall order; GART flushes take the northbridges' own
// lock (amd_flush_garts).
#include "chipset.h"
#include "amd64_agp_rules.h"

#include <asm/amd_nb.h>
#include <asm/e820.h>
#include <asm/gart.h>
#include <asm/gart_rules.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/printk.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "amd64_agp."
#include <varno/moduleparam.h>

using namespace agp_chipset_rules;
using namespace amd64_agp_rules;
using agp_chipset::bar_bus_address;
using agp_chipset::host_bridge_id;

namespace {

// Like "agp=try_unsupported": bind to any host bridge with an AGP
// capability when the table knows none.
constinit bool agp_try_unsupported;
module_param(agp_try_unsupported, bool, 0);

// Bridges registered: 0 or 1.
constinit int agp_bridges_found;
// The aperture's memory region ("aperture"), kept from the first check
// that took it until the driver's exit.
constinit struct resource *aperture_resource;
// The PCI driver is registered (the GART IOMMU and the initcall may both
// start the driver; only the first registers it).
constinit bool driver_registered;

constinit const auto amd64_aperture_sizes = make_size_table<aper_size_info_32, 7>(amd64_aperture_rows);
constinit const auto amd_8151_sizes = make_size_table<aper_size_info_32, 7>(amd_8151_rows);
constinit const auto nforce3_sizes = make_size_table<aper_size_info_32, 5>(nforce3_rows);
constinit const auto uli_sizes = make_size_table<aper_size_info_32, 7>(uli_rows);

constexpr int reg_aperture_size16 = agp_rules::reg_aperture_size;
constexpr int NFORCE3_SECONDARY_SLOT = 11;
constexpr int NVIDIA_X86_64_1_APSIZE = 0xA8;
constexpr int NVIDIA_X86_64_1_APBASE1 = 0x50;
constexpr int NVIDIA_X86_64_1_APLIMIT1 = 0x54;
constexpr int NVIDIA_X86_64_1_APBASE2 = 0xD8;
constexpr int NVIDIA_X86_64_1_APLIMIT2 = 0xDC;
constexpr int ULI_X86_64_BASE_ADDR = 0x50;
constexpr int ULI_X86_64_ENU_SCR_REG = 0x54;

u32 config_dword(struct pci_dev *dev, int where)
{
	u32 v = 0;
	pci_read_config_dword(dev, where, &v);
	return v;
}

struct pci_dev *first_northbridge()
{
	struct amd_northbridge *nb = node_to_amd_nb(0);
	return nb ? nb->misc : nullptr;
}

template <typename Fn>
void for_each_northbridge(Fn fn)
{
	for (int i = 0; i < amd_nb_num(); i++)
		fn(node_to_amd_nb(i)->misc);
}

bool have_gart() { return amd_nb_has_feature(amd_nb_rules::AMD_NB_GART); }

// The aperture check with the size in 64 bits (an order-7 aperture is
// 4 GiB): within 4 GiB, not RAM, at least 32 MB, and reserved as the
// region "aperture" the first time.
bool aperture_usable(u64 aper, u64 size)
{
	switch (amd_nb_rules::check_aperture(aper, size, 32u << 20, [](u64 start, u64 end) {
		return e820_any_mapped(start, end, E820_RAM) != 0;
	})) {
	case amd_nb_rules::ApertureFault::Zero:
		return false;
	case amd_nb_rules::ApertureFault::Beyond4G:
		printk(KERN_INFO "Aperture beyond 4GB. Ignoring.\n");
		return false;
	case amd_nb_rules::ApertureFault::OverRam:
		printk(KERN_INFO "Aperture pointing to e820 RAM. Ignoring.\n");
		return false;
	case amd_nb_rules::ApertureFault::TooSmall:
		printk(KERN_INFO "Aperture too small (%d MB) than (%d MB)\n", static_cast<int>(size >> 20), 32);
		return false;
	case amd_nb_rules::ApertureFault::None:
		break;
	}
	if (aperture_resource)
		return true;
	aperture_resource = request_mem_region(aper, size, "aperture");
	if (!aperture_resource) {
		printk(KERN_ERR "agpgart: Aperture conflicts with PCI mapping.\n");
		return false;
	}
	return true;
}

void amd64_tlbflush(struct agp_memory *) { amd_flush_garts(); }

int amd64_insert_memory(struct agp_memory *mem, off_t pg_start, int type)
{
	struct agp_bridge_data *bridge = mem->bridge;
	if (!bridge)
		return -EINVAL;
	const int mask_type = bridge->driver->agp_type_to_mask_type(bridge, type);
	if (static_cast<u32>(type) != mem->type || mask_type != 0 ||
	    !agp_rules::range_fits(pg_start, mem->page_count, agp_num_entries()))
		return -EINVAL;

	volatile u32 *gatt = bridge->gatt_table;
	const u32 scratch = static_cast<u32>(bridge->scratch_page);
	for (size_t i = 0; i < mem->page_count; i++) {
		const u32 old = gatt[pg_start + static_cast<off_t>(i)];
		if (old != 0 && old != scratch)
			return -EBUSY;
	}
	// Every page must be one the GART can reach before any entry
	// changes: the block is bound whole or not at all.
	u32 entry = 0;
	for (size_t i = 0; i < mem->page_count; i++)
		if (!gatt_entry(bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[i]), mask_type), &entry))
			return -EINVAL;

	if (!mem->is_flushed) {
		global_cache_flush();
		mem->is_flushed = true;
	}
	for (size_t i = 0; i < mem->page_count; i++) {
		const off_t j = pg_start + static_cast<off_t>(i);
		gatt_entry(bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[i]), mask_type), &entry);
		gatt[j] = entry;
		(void)gatt[j]; // posts the write
	}
	amd64_tlbflush(mem);
	return 0;
}

// The northbridge's aperture size, looked up by its control bits 1-3.
// The index recorded is that of the same size in the driver's table, so
// that a GATT allocation that fails steps down to the next smaller size.
// Once the GATT exists its size entry stays (the table is freed by that
// entry's order, and a step-down must not be undone): later calls (the
// start-up's report, the nForce3 set-up on resume) only read the size.
int amd64_fetch_size(void)
{
	struct pci_dev *nb = first_northbridge();
	if (!nb)
		return 0;
	const u32 ctl = config_dword(nb, amd_nb_rules::AMD64_GARTAPERTURECTL);
	const int idx = find_size_value(amd64_aperture_sizes.rows, amd64_aperture_sizes.count, ctl & 0xE);
	if (idx < 0)
		return 0;
	if (agp_bridge->gatt_table_real)
		return amd64_aperture_sizes.rows[idx].size;
	const int mb = agp_chipset::take_size(amd64_aperture_sizes.rows, idx);
	const int driver_idx = find_size_mb(amd_8151_sizes.rows, amd_8151_sizes.count, mb);
	if (driver_idx >= 0)
		agp_bridge->aperture_size_idx = driver_idx;
	return mb;
}

int amd_8151_configure(void)
{
	if (!have_gart())
		return 0;
	const u64 gatt_bus = __pa(agp_bridge->gatt_table_real);
	for_each_northbridge([&](struct pci_dev *nb) {
		using namespace amd_nb_rules;
		const u32 base = config_dword(nb, AMD64_GARTAPERTUREBASE);
		pci_write_config_dword(nb, AMD64_GARTTABLEBASE, gart_rules::gatt_base_word(gatt_bus));
		pci_write_config_dword(nb, AMD64_GARTAPERTURECTL,
				       gart_rules::enabled_aperture_ctl(config_dword(nb, AMD64_GARTAPERTURECTL)));
		// The base register shifted in 32 bits: the aperture lies below
		// 4 GiB, as the aperture check made sure.
		agp_bridge->gart_bus_addr = static_cast<u32>(base << 25);
	});
	amd_flush_garts();
	return 0;
}

void amd64_cleanup(void)
{
	if (!have_gart())
		return;
	for_each_northbridge([](struct pci_dev *nb) {
		using namespace amd_nb_rules;
		pci_write_config_dword(nb, AMD64_GARTAPERTURECTL, config_dword(nb, AMD64_GARTAPERTURECTL) & ~GARTEN);
	});
}

constexpr struct agp_bridge_driver amd_8151_table()
{
	struct agp_bridge_driver d = agp_chipset::generic_driver(amd_8151_sizes, U32_APER_SIZE);
	d.fetch_size = amd64_fetch_size;
	d.configure = amd_8151_configure;
	d.cleanup = amd64_cleanup;
	d.tlb_flush = amd64_tlbflush;
	d.insert_memory = amd64_insert_memory;
	return d;
}
constinit const struct agp_bridge_driver amd_8151_driver = amd_8151_table();

// One northbridge's aperture: 0 when usable (programmed from the AGP
// bridge's where the northbridge's own was not), -1 otherwise.
int fix_northbridge(struct pci_dev *nb, struct pci_dev *agp, int cap)
{
	using namespace amd_nb_rules;
	u16 apsize = 0;
	pci_read_config_word(agp, cap + reg_aperture_size16, &apsize);
	const fixup_result r = fix_up_aperture(
		config_dword(nb, AMD64_GARTAPERTURECTL), config_dword(nb, AMD64_GARTAPERTUREBASE), apsize,
		bar_bus_address(agp, 0), aperture_usable, [agp](fixup_note note, u64 a, u32 b) {
			if (note == fixup_note::size_not_right)
				dev_info(&agp->dev, "aperture size %u MB is not right, using settings from NB\n",
					 static_cast<unsigned>(a));
			else
				dev_info(&agp->dev, "aperture from AGP @ %Lx size %u MB\n",
					 static_cast<unsigned long long>(a), b);
		});
	if (!r.usable)
		return -1;
	if (r.program) {
		pci_write_config_dword(nb, AMD64_GARTAPERTURECTL, r.control);
		pci_write_config_dword(nb, AMD64_GARTAPERTUREBASE, r.base);
	}
	return 0;
}

// The aperture of every northbridge, checked or repaired: 0; -1 when one
// has no usable aperture; -ENODEV when there is no northbridge list with
// a GART to check.
int cache_nbs(struct pci_dev *agp, int cap)
{
	if (amd_cache_northbridges() < 0 || !have_gart())
		return -ENODEV;
	for (int i = 0; i < amd_nb_num(); i++) {
		struct pci_dev *nb = node_to_amd_nb(i)->misc;
		if (fix_northbridge(nb, agp, cap) < 0) {
			dev_err(&nb->dev, "no usable aperture found\n");
			dev_err(&nb->dev, "consider rebooting with iommu=memaper=2 to get a good aperture\n");
			return -1;
		}
	}
	return 0;
}

void amd8151_init(struct pci_dev *pdev, struct agp_bridge_data *bridge)
{
	dev_info(&pdev->dev, "AMD 8151 AGP Bridge rev %s\n", amd_8151_revision_name(pdev->revision));
	// Early revisions report AGP 3.5 but are 3.0 bridges.
	if (amd_8151_reports_wrong_version(pdev->revision)) {
		dev_info(&pdev->dev, "correcting AGP revision (reports 3.5, is really 3.0)\n");
		bridge->major_version = 3;
		bridge->minor_version = 0;
	}
}

// A companion's copy of the northbridge aperture, shared by the nForce3
// and ULi set-ups: the size's encoding in the companion's table, or a
// negative error; base is the aperture's address below 4 GiB.
struct companion_aperture {
	int size_mb;
	int size_idx;
	u32 base;
};

// The AGP bridge's BAR 0 then points at the northbridge aperture.
void point_bar0(struct pci_dev *pdev, u32 base)
{
	pci_write_config_dword(pdev, PCI_BASE_ADDRESS_0, companion_bar0(config_dword(pdev, PCI_BASE_ADDRESS_0), base));
}

// Reads the first northbridge's base register: false when the aperture
// lies above 4 GiB.
bool northbridge_base(u32 *base)
{
	struct pci_dev *nb = first_northbridge();
	if (!nb)
		return false;
	const u32 reg = config_dword(nb, amd_nb_rules::AMD64_GARTAPERTUREBASE);
	if (companion_base_beyond_4g(reg))
		return false;
	*base = companion_base(reg);
	return true;
}

int nforce3_agp_init(struct pci_dev *pdev)
{
	const int size = amd64_fetch_size();
	dev_info(&pdev->dev, "setting up Nforce3 AGP\n");
	struct pci_dev *dev1 = pci_get_slot(pdev->bus, PCI_DEVFN(NFORCE3_SECONDARY_SLOT, 0));
	if (!dev1) {
		dev_info(&pdev->dev, "can't find Nforce3 secondary device\n");
		return -ENODEV;
	}
	const int idx = find_size_mb(nforce3_sizes.rows, nforce3_sizes.count, size);
	if (idx < 0) {
		dev_info(&pdev->dev, "no NForce3 size found for %d\n", size);
		pci_dev_put(dev1);
		return -ENODEV;
	}
	pci_write_config_dword(dev1, NVIDIA_X86_64_1_APSIZE,
			       nforce3_size_word(config_dword(dev1, NVIDIA_X86_64_1_APSIZE), nforce3_sizes.rows[idx].size_value));
	u32 base = 0;
	if (!northbridge_base(&base)) {
		dev_info(&pdev->dev, "aperture base > 4G\n");
		pci_dev_put(dev1);
		return -ENODEV;
	}
	point_bar0(pdev, base);
	const u32 limit = companion_limit(base, size);
	pci_write_config_dword(dev1, NVIDIA_X86_64_1_APBASE1, base);
	pci_write_config_dword(dev1, NVIDIA_X86_64_1_APLIMIT1, limit);
	pci_write_config_dword(dev1, NVIDIA_X86_64_1_APBASE2, base);
	pci_write_config_dword(dev1, NVIDIA_X86_64_1_APLIMIT2, limit);
	pci_dev_put(dev1);
	return 0;
}

int uli_agp_init(struct pci_dev *pdev)
{
	const int size = amd64_fetch_size();
	dev_info(&pdev->dev, "setting up ULi AGP\n");
	struct pci_dev *dev1 = pci_get_slot(pdev->bus, PCI_DEVFN(0, 0));
	if (!dev1) {
		dev_info(&pdev->dev, "can't find ULi secondary device\n");
		return -ENODEV;
	}
	int ret = -ENODEV;
	u32 base = 0;
	if (find_size_mb(uli_sizes.rows, uli_sizes.count, size) < 0) {
		dev_info(&pdev->dev, "no ULi size found for %d\n", size);
	} else if (northbridge_base(&base)) {
		point_bar0(pdev, base);
		pci_write_config_dword(dev1, ULI_X86_64_BASE_ADDR, base);
		pci_write_config_dword(dev1, ULI_X86_64_ENU_SCR_REG, companion_limit(base, size));
		ret = 0;
	}
	pci_dev_put(dev1);
	return ret;
}

int agp_amd64_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
	if (agp_bridges_found)
		return -ENODEV;
	const int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
	if (!cap)
		return -ENODEV;
	struct agp_bridge_data *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;

	if (pdev->vendor == amd_nb_rules::PCI_VENDOR_ID_AMD && pdev->device == PCI_DEVICE_ID_AMD_8151_0)
		amd8151_init(pdev, bridge);
	else
		dev_info(&pdev->dev, "AGP bridge [%04x/%04x]\n", pdev->vendor, pdev->device);
	bridge->driver = &amd_8151_driver;
	bridge->dev = pdev;
	bridge->capndx = cap;
	bridge->mode = agp_chipset::agp_status(pdev, cap);

	if (cache_nbs(pdev, cap) == -1) {
		agp_put_bridge(bridge);
		return -ENODEV;
	}
	if (pdev->vendor == PCI_VENDOR_ID_NVIDIA) {
		const int err = nforce3_agp_init(pdev);
		if (err) {
			agp_put_bridge(bridge);
			return err;
		}
	}
	if (pdev->vendor == PCI_VENDOR_ID_AL && uli_agp_init(pdev)) {
		agp_put_bridge(bridge);
		return -ENODEV;
	}

	// A failed registration has freed the record.
	if (const int err = agp_chipset::add_bridge(pdev, bridge))
		return err;
	agp_bridges_found++;
	return 0;
}

void agp_amd64_remove(struct pci_dev *pdev)
{
	agp_chipset::remove_bridge(pdev);
	agp_bridges_found--;
}

int agp_amd64_suspend(struct pci_dev *pdev, pm_message_t state)
{
	return agp_chipset::suspend_bridge(pdev, pci_choose_state(pdev, state));
}

int agp_amd64_resume(struct pci_dev *pdev)
{
	agp_chipset::resume_bridge(pdev);
	if (pdev->vendor == PCI_VENDOR_ID_NVIDIA)
		nforce3_agp_init(pdev);
	return amd_8151_configure();
}

constexpr auto agp_amd64_pci_table = [] {
	constexpr u16 VIA = 0x1106, SIS = 0x1039;
	agp_chipset::id_table<13> t{};
	const struct pci_device_id rows[] = {
		host_bridge_id(amd_nb_rules::PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_8151_0),
		host_bridge_id(PCI_VENDOR_ID_AL, 0x1689),
		host_bridge_id(PCI_VENDOR_ID_AL, 0x1695),
		host_bridge_id(VIA, 0x0282),
		host_bridge_id(VIA, 0x3188),
		host_bridge_id(VIA, 0x0204),
		host_bridge_id(VIA, 0x0336),
		host_bridge_id(VIA, 0x0238),
		host_bridge_id(VIA, 0xB188),
		host_bridge_id(PCI_VENDOR_ID_NVIDIA, 0x00D1),
		host_bridge_id(PCI_VENDOR_ID_NVIDIA, 0x00E1),
		host_bridge_id(SIS, 0x0755),
		host_bridge_id(SIS, 0x0760),
	};
	for (int i = 0; i < 13; i++)
		t.rows[i] = rows[i];
	return t;
}();
constinit const auto agp_amd64_pci_ids = agp_amd64_pci_table;

// Every PCI device: the table tried on request when none of the known
// bridges is present.
constinit const struct pci_device_id agp_amd64_pci_promisc_table[] = {
	{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
	{},
};

constinit struct pci_driver agp_amd64_pci_driver = agp_chipset::chipset_driver(
	"amd64_agp", agp_amd64_pci_ids.rows, agp_amd64_probe, agp_amd64_remove, agp_amd64_suspend, agp_amd64_resume);

void unregister_driver()
{
	pci_unregister_driver(&agp_amd64_pci_driver);
	agp_amd64_pci_driver.id_table = agp_amd64_pci_ids.rows;
	driver_registered = false;
}

// Whether an AMD northbridge's misc function is on the PCI bus.
bool northbridge_present()
{
	for (struct pci_dev *dev = nullptr;
	     (dev = pci_get_device(amd_nb_rules::PCI_VENDOR_ID_AMD, PCI_ANY_ID, dev));) {
		if (amd_nb_rules::id_in(amd_nb_rules::amd_nb_misc_ids, dev->device)) {
			pci_dev_put(dev);
			return true;
		}
	}
	return false;
}

} // namespace

extern "C" {

bool agp_aperture_valid(u64 address, u32 size) { return aperture_usable(address, size); }

int agp_amd64_init(void)
{
	if (agp_off)
		return -EINVAL;
	// Started already (by the GART IOMMU): the driver stays as it is.
	if (driver_registered)
		return agp_bridges_found ? 0 : -ENODEV;
	const int err = pci_register_driver(&agp_amd64_pci_driver);
	if (err < 0)
		return err;
	driver_registered = true;
	if (agp_bridges_found)
		return 0;

	if (!agp_try_unsupported && !agp_try_unsupported_boot) {
		printk(KERN_INFO "agpgart: No supported AGP bridge found.\n");
		printk(KERN_INFO "agpgart: You can boot with agp=try_unsupported\n");
		unregister_driver();
		return -ENODEV;
	}
	// Only where an AMD northbridge is there to translate.
	if (!northbridge_present()) {
		unregister_driver();
		return -ENODEV;
	}
	// Any host bridge with an AGP capability may do.
	agp_amd64_pci_driver.id_table = agp_amd64_pci_promisc_table;
	const int attached = driver_attach(&agp_amd64_pci_driver.driver);
	if (attached)
		return attached;
	if (!agp_bridges_found) {
		unregister_driver();
		return -ENODEV;
	}
	return 0;
}

int agp_amd64_mod_init(void)
{
	// The GART IOMMU started the driver, or found nothing to share.
	if (gart_iommu_aperture)
		return agp_bridges_found ? 0 : -ENODEV;
	return agp_amd64_init();
}
device_initcall(agp_amd64_mod_init);

void agp_amd64_cleanup(void)
{
	if (gart_iommu_aperture)
		return;
	if (aperture_resource) {
		release_mem_region(aperture_resource->start, aperture_resource->end - aperture_resource->start + 1);
		aperture_resource = nullptr;
	}
	if (driver_registered)
		unregister_driver();
}
module_exit(agp_amd64_cleanup);

} // extern "C"
