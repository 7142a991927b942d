// Discovery and the bus scan: root buses with their host bridges and
// windows, every slot of a bus probed for functions (waiting for those
// still initialising), each function's header read, its BARs and ROM
// sized and its capabilities set up before it joins its bus and the
// device model; the bridges of a bus scanned in two passes that keep the
// bus numbers firmware gave and number the rest above them; bus-number
// ranges kept as resources per domain; bus speeds; Max Payload Size
// across a hierarchy.
//
// Lock order: pci_rescan_remove_lock (run-time scans and removals), then
// pci_bus_sem (every bus's devices and children lists and pci_root_buses;
// taken for writing only around list changes), then the configuration
// lock of the accessors.
#include <asm/numa.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/minmax.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_scan_rules.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/timer.h>

extern "C" {
constinit DECLARE_RWSEM(pci_bus_sem);
EXPORT_SYMBOL(pci_bus_sem);
constinit LIST_HEAD(pci_root_buses);
EXPORT_SYMBOL(pci_root_buses);
constinit int pci_flags = 0;
EXPORT_SYMBOL(pci_flags);
constinit struct resource busn_resource = {0, 255, "PCI busn", RESF_BUS, nullptr, nullptr, nullptr};
EXPORT_SYMBOL(busn_resource);
// Serialises run-time scans and removals: sysfs rescan and remove, and
// hot-plug drivers.
constinit DEFINE_MUTEX(pci_rescan_remove_lock);
// The files of a bus device (defined with the sysfs files, when built).
extern const struct attribute_group *pcibus_groups[];
}

namespace {

// How long a function answering with retry status is waited for.
constexpr int PCI_CRS_TIMEOUT_MS = 60000;

// Bits of a function's or a bridge's pci_flags test.
bool pci_has_flag(int flag) { return (pci_flags & flag) != 0; }

// The range of bus numbers of one domain, under which each root bus's
// range is inserted. Made on first use and never freed.
struct pci_domain_busn_res {
	struct list_head list;
	struct resource res;
	int domain_nr;
};

// Guarded by pci_rescan_remove_lock at run time; at start-up the scan is
// single-threaded.
constinit LIST_HEAD(pci_domain_busn_res_list);

struct resource *get_pci_domain_busn_res(int domain_nr)
{
	struct pci_domain_busn_res *r;
	list_for_each_entry(r, &pci_domain_busn_res_list, list)
		if (r->domain_nr == domain_nr)
			return &r->res;
	r = static_cast<struct pci_domain_busn_res *>(kzalloc(sizeof(struct pci_domain_busn_res), GFP_KERNEL));
	if (!r)
		return nullptr;
	r->domain_nr = domain_nr;
	r->res.start = 0;
	r->res.end = 0xff;
	r->res.flags = RESF_BUS | RESF_PCI_FIXED;
	list_add_tail(&r->list, &pci_domain_busn_res_list);
	return &r->res;
}

int pcibus_to_node(const struct pci_bus *bus)
{
	return bus->sysdata ? static_cast<const struct pci_sysdata *>(bus->sysdata)->node : NUMA_NO_NODE;
}

// Reads at an offset of the PCI Express capability; 0 when there is none.
u16 pcie_cap_word(struct pci_dev *dev, int pos)
{
	u16 v = 0;
	if (dev->pcie_cap)
		pci_read_config_word(dev, dev->pcie_cap + pos, &v);
	return v;
}
u32 pcie_cap_dword(struct pci_dev *dev, int pos)
{
	u32 v = 0;
	if (dev->pcie_cap)
		pci_read_config_dword(dev, dev->pcie_cap + pos, &v);
	return v;
}

int find_capability(struct pci_dev *dev, int cap) { return pci_find_capability(dev, cap); }

void release_pcibus_dev(struct device *dev)
{
	struct pci_bus *bus = to_pci_bus(dev);
	put_device(bus->bridge);
	pci_bus_remove_resources(bus);
	kfree(bus);
}

void pci_release_host_bridge_dev(struct device *dev)
{
	struct pci_host_bridge *bridge = to_pci_host_bridge(dev);
	if (bridge->release_fn)
		bridge->release_fn(bridge);
	pci_free_resource_list(&bridge->windows);
	kfree(bridge);
}

void pci_release_dev(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (pci_dev->vpd && pci_dev->vpd->ops && pci_dev->vpd->ops->release)
		pci_dev->vpd->ops->release(pci_dev);
	pci_iov_release(pci_dev);
	pci_free_cap_save_buffers(pci_dev);
	pcibios_release_device(pci_dev);
	pci_bus_put(pci_dev->bus);
	kfree(pci_dev->driver_override);
	kfree(pci_dev);
}

struct pci_bus *pci_alloc_bus()
{
	auto *b = static_cast<struct pci_bus *>(kzalloc(sizeof(struct pci_bus), GFP_KERNEL));
	if (!b)
		return nullptr;
	INIT_LIST_HEAD(&b->node);
	INIT_LIST_HEAD(&b->children);
	INIT_LIST_HEAD(&b->devices);
	INIT_LIST_HEAD(&b->slots);
	INIT_LIST_HEAD(&b->resources);
	b->max_bus_speed = PCI_SPEED_UNKNOWN;
	b->cur_bus_speed = PCI_SPEED_UNKNOWN;
	b->busn_res.name = b->name;
	return b;
}

// The speeds of a bus from the bridge leading to it: AGP, overridden by
// PCI-X, else those of a PCI Express link.
void pci_set_bus_speed(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	int pos = find_capability(bridge, PCI_CAP_ID_AGP);
	if (!pos)
		pos = find_capability(bridge, PCI_CAP_ID_AGP3);
	if (pos) {
		u32 agpstat = 0, agpcmd = 0;
		pci_read_config_dword(bridge, pos + PCI_AGP_STATUS, &agpstat);
		const bool agp3 = agpstat & PCI_AGP_STATUS_AGP3;
		bus->max_bus_speed = agp_speed(agpstat & 7, agp3);
		pci_read_config_dword(bridge, pos + PCI_AGP_COMMAND, &agpcmd);
		bus->cur_bus_speed = agp_speed(agpcmd & 7, agp3);
	}
	pos = find_capability(bridge, PCI_CAP_ID_PCIX);
	if (pos) {
		u16 status = 0;
		pci_read_config_word(bridge, pos + PCI_X_SSTATUS, &status);
		bus->max_bus_speed = pcix_max_bus_speed(status);
		bus->cur_bus_speed = pcix_bus_speed[(status & PCI_X_SSTATUS_FREQ) >> 6];
		return;
	}
	if (bridge->pcie_cap) {
		const u32 linkcap = pcie_cap_dword(bridge, PCI_EXP_LNKCAP);
		bus->max_bus_speed = pcie_link_speed[linkcap & PCI_EXP_LNKCAP_SLS];
		pcie_update_link_speed(bus, pcie_cap_word(bridge, PCI_EXP_LNKSTA));
	}
}

struct pci_bus *pci_alloc_child_bus(struct pci_bus *parent, struct pci_dev *bridge, int busnr)
{
	struct pci_bus *child = pci_alloc_bus();
	if (!child)
		return nullptr;
	child->parent = parent;
	child->ops = parent->ops;
	child->msi = parent->msi;
	child->sysdata = parent->sysdata;
	child->bus_flags = parent->bus_flags;
	// Released through the class: the bridge's reference and the window
	// list go with the record.
	child->dev.class_ = &pcibus_class;
	dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);
	child->number = static_cast<u8>(busnr);
	child->busn_res.start = static_cast<resource_size_t>(busnr);
	child->busn_res.end = 0xff;
	child->primary = static_cast<u8>(parent->busn_res.start);
	if (bridge) {
		child->self = bridge;
		child->bridge = get_device(&bridge->dev);
		child->dev.parent = child->bridge;
		pci_set_bus_speed(child);
		for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
			child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
			child->resource[i]->name = child->name;
		}
		bridge->subordinate = child;
	} else {
		child->dev.parent = parent->bridge;
	}
	if (device_register(&child->dev) < 0)
		dev_warn(&child->dev, "bus device not registered\n");
	pcibios_add_bus(child);
	return child;
}

// A bus below a root port, or below a downstream port unless told
// otherwise, has only device 0: a link leads to one device.
bool only_one_child(struct pci_bus *bus)
{
	struct pci_dev *parent = bus->self;
	if (!parent || !parent->pcie_cap)
		return false;
	const int type = pcie_port_type(parent);
	if (type == PCI_EXP_TYPE_ROOT_PORT)
		return true;
	return type == PCI_EXP_TYPE_DOWNSTREAM && !pci_has_flag(PCI_SCAN_ALL_PCIE_DEVS);
}

unsigned int next_fn(struct pci_bus *bus, struct pci_dev *dev, unsigned int fn)
{
	if (bus->self && bus->self->ari_enabled) {
		if (!dev)
			return 0;
		const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI);
		if (!pos)
			return 0;
		u16 cap = 0;
		pci_read_config_word(dev, pos + PCI_ARI_CAP, &cap);
		return pci_next_ari_fn(PCI_ARI_CAP_NFN(cap), fn);
	}
	return pci_next_trad_fn(dev != nullptr, dev && dev->multifunction, fn);
}

void pci_read_irq(struct pci_dev *dev)
{
	u8 irq = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
	dev->pin = irq;
	if (irq)
		pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	dev->irq = irq;
}

void pci_read_bases(struct pci_dev *dev, unsigned int howmany, int rom)
{
	for (unsigned int pos = 0; pos < howmany; pos++) {
		struct resource *res = &dev->resource[pos];
		const unsigned int reg = PCI_BASE_ADDRESS_0 + (pos << 2);
		// The upper half of a 64-bit BAR is no BAR of its own.
		pos += static_cast<unsigned int>(__pci_read_base(dev, pci_bar_unknown, res, reg));
	}
	if (rom) {
		struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
		dev->rom_base_reg = static_cast<u8>(rom);
		res->flags = RESF_MEM | RESF_PREFETCH | RESF_READONLY | RESF_CACHEABLE | RESF_SIZEALIGN;
		__pci_read_base(dev, pci_bar_mem32, res, static_cast<unsigned int>(rom));
	}
}

// The fixed I/O ranges of an IDE channel in legacy (compatibility) mode.
void pci_legacy_ide_resource(struct pci_dev *dev, int index, resource_size_t start, resource_size_t end)
{
	struct pci_bus_region region = {start, end};
	struct resource *res = &dev->resource[index];
	// The conversion picks the host bridge window by type: the ports are
	// I/O whatever the BAR this resource held before.
	res->flags = RESF_IO | RESF_PCI_FIXED;
	pcibios_bus_to_resource(dev->bus, res, &region);
	dev_info(&dev->dev, "legacy IDE quirk: reg 0x%x: %pR\n", PCI_BASE_ADDRESS_0 + 4 * index, res);
}

void set_pcie_port_type(struct pci_dev *pdev)
{
	const int pos = find_capability(pdev, PCI_CAP_ID_EXP);
	if (!pos)
		return;
	pdev->pcie_cap = static_cast<u8>(pos);
	u16 reg16 = 0;
	pci_read_config_word(pdev, pos + PCI_EXP_FLAGS, &reg16);
	pdev->pcie_flags_reg = reg16;
	u16 devcap = 0;
	pci_read_config_word(pdev, pos + PCI_EXP_DEVCAP, &devcap);
	pdev->pcie_mpss = devcap & PCI_EXP_DEVCAP_PAYLOAD;
}

// A PCI Express port whose slot can take cards while running.
void set_pcie_hotplug_bridge(struct pci_dev *pdev)
{
	if (!pdev->pcie_cap || !(pdev->pcie_flags_reg & PCI_EXP_FLAGS_SLOT))
		return;
	if (pcie_cap_dword(pdev, PCI_EXP_SLTCAP) & PCI_EXP_SLTCAP_HPC)
		pdev->is_hotplug_bridge = 1;
}

bool pci_cfg_space_size_ext(struct pci_dev *dev)
{
	u32 status = 0;
	if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL || status == 0xffffffffu)
		return false;
	// Extended space that only mirrors the basic space is none.
	u32 header = 0;
	if (pci_read_config_dword(dev, 0, &header) != PCIBIOS_SUCCESSFUL)
		return false;
	for (int pos = PCI_CFG_SPACE_SIZE; pos < PCI_CFG_SPACE_EXP_SIZE; pos += PCI_CFG_SPACE_SIZE)
		if (pci_read_config_dword(dev, pos, &status) != PCIBIOS_SUCCESSFUL || status != header)
			return true;
	return false;
}

// The pieces of the Max Payload Size policy, each a walk callback.
int pcie_find_smpss(struct pci_dev *dev, void *data)
{
	u8 *smpss = static_cast<u8 *>(data);
	if (!dev->pcie_cap)
		return 0;
	// Devices added behind a hot-plug slot later cannot be brought to a
	// larger common value: start them all at the smallest.
	if (dev->is_hotplug_bridge && pcie_port_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
		*smpss = 0;
	if (*smpss > dev->pcie_mpss)
		*smpss = dev->pcie_mpss;
	return 0;
}

void pcie_write_mps(struct pci_dev *dev, int mps)
{
	if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
		mps = 128 << dev->pcie_mpss;
		if (pcie_port_type(dev) != PCI_EXP_TYPE_ROOT_PORT && dev->bus->self)
			mps = min(mps, pcie_get_mps(dev->bus->self));
	}
	if (pcie_set_mps(dev, mps))
		dev_err(&dev->dev, "Failed attempting to set the MPS\n");
}

void pcie_write_mrrs(struct pci_dev *dev)
{
	if (pcie_bus_config != PCIE_BUS_PERFORMANCE)
		return;
	// No read request larger than the payload the device may send.
	int mrrs = pcie_get_mps(dev);
	while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
		if (!pcie_set_readrq(dev, mrrs))
			break;
		dev_warn(&dev->dev, "Failed attempting to set the MRRS\n");
		mrrs /= 2;
	}
	if (mrrs < 128)
		dev_err(&dev->dev, "MRRS was unable to be configured with a safe value.  If problems are "
				   "experienced, try running with pci=pcie_bus_safe\n");
}

void pcie_bus_detect_mps(struct pci_dev *dev)
{
	struct pci_dev *bridge = dev->bus->self;
	if (!bridge)
		return;
	const int mps = pcie_get_mps(dev);
	const int p_mps = pcie_get_mps(bridge);
	if (mps != p_mps)
		dev_warn(&dev->dev,
			 "Max Payload Size %d, but upstream %s set to %d; if necessary, use \"pci=pcie_bus_safe\" "
			 "and report a bug\n",
			 mps, dev_name(&bridge->dev), p_mps);
}

int pcie_bus_configure_set(struct pci_dev *dev, void *data)
{
	if (!dev->pcie_cap)
		return 0;
	if (pcie_bus_config == PCIE_BUS_TUNE_OFF) {
		pcie_bus_detect_mps(dev);
		return 0;
	}
	const int mps = 128 << *static_cast<u8 *>(data);
	const int orig_mps = pcie_get_mps(dev);
	pcie_write_mps(dev, mps);
	pcie_write_mrrs(dev);
	dev_info(&dev->dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
		 128 << dev->pcie_mpss, orig_mps, pcie_get_readrq(dev));
	return 0;
}

// Whether a bus-number window is in the list.
bool has_busn_window(struct list_head *resources)
{
	struct pci_host_bridge_window *window;
	list_for_each_entry(window, resources, list)
		if (window->res->flags & RESF_BUS)
			return true;
	return false;
}

void pci_default_windows(struct list_head *resources)
{
	pci_add_resource(resources, &ioport_resource);
	pci_add_resource(resources, &iomem_resource);
	pci_add_resource(resources, &busn_resource);
}

int pci_dev_no_match(struct device *, void *) { return 1; }

} // namespace

extern "C" {

// The files shown only where they apply (boot_vga, remove, rescan, the
// SR-IOV counts) come with the type.
constinit const struct device_type pci_dev_type = {nullptr, pci_dev_attr_groups, nullptr, nullptr, nullptr, nullptr};
EXPORT_SYMBOL(pci_dev_type);

constinit struct class_ pcibus_class = [] {
	struct class_ c{};
	c.name = "pci_bus";
	c.dev_release = release_pcibus_dev;
	return c;
}();
EXPORT_SYMBOL(pcibus_class);

// Returns holding pci_rescan_remove_lock, for pci_unlock_rescan_remove:
// the pair is exported to drivers (hot-plug controllers) that hold the lock
// across calls of their own; the tree takes it through MutexGuard.
void pci_lock_rescan_remove(void) { mutex_lock(&pci_rescan_remove_lock); }
EXPORT_SYMBOL(pci_lock_rescan_remove);

void pci_unlock_rescan_remove(void) { mutex_unlock(&pci_rescan_remove_lock); }
EXPORT_SYMBOL(pci_unlock_rescan_remove);

void pcie_update_link_speed(struct pci_bus *bus, u16 linksta)
{
	bus->cur_bus_speed = pcie_link_speed[linksta & PCI_EXP_LNKSTA_CLS];
}
EXPORT_SYMBOL(pcie_update_link_speed);

struct pci_dev *pci_alloc_dev(struct pci_bus *bus)
{
	auto *dev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;
	INIT_LIST_HEAD(&dev->bus_list);
	INIT_LIST_HEAD(&dev->msi_list);
	dev->dev.type = &pci_dev_type;
	dev->bus = pci_bus_get(bus);
	return dev;
}
EXPORT_SYMBOL(pci_alloc_dev);

bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int crs_timeout)
{
	const auto fn = static_cast<unsigned int>(devfn);
	if (pci_bus_read_config_dword(bus, fn, PCI_VENDOR_ID, l))
		return false;
	if (pci_vendor_id_absent(*l))
		return false;
	int delay = 1;
	while (*l == PCI_CRS_RETRY_ID) {
		if (!crs_timeout)
			return false;
		msleep(static_cast<unsigned int>(delay));
		delay *= 2;
		if (pci_bus_read_config_dword(bus, fn, PCI_VENDOR_ID, l))
			return false;
		if (delay > crs_timeout) {
			printk(KERN_WARNING "pci %04x:%02x:%02x.%d: not responding\n", pci_domain_nr(bus), bus->number,
			       PCI_SLOT(fn), PCI_FUNC(fn));
			return false;
		}
		// A function that went away while it was being waited for
		// is absent, not a device with vendor 0xffff.
		if (pci_vendor_id_absent(*l))
			return false;
	}
	return true;
}
EXPORT_SYMBOL(pci_bus_read_dev_vendor_id);

int __pci_read_base(struct pci_dev *dev, enum pci_bar_type type, struct resource *res, unsigned int pos)
{
	const int reg = static_cast<int>(pos);
	const u32 mask = type ? PCI_ROM_ADDRESS_MASK : ~0u;
	u16 orig_cmd = 0;
	bool decode_off = false;
	// No message while decoding is off: the console may sit behind this
	// very device.
	if (!dev->mmio_always_on) {
		pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
		if (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
			pci_write_config_word(dev, PCI_COMMAND,
					      static_cast<u16>(orig_cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
			decode_off = true;
		}
	}
	res->name = dev_name(&dev->dev);

	u32 l = 0, sz = 0;
	pci_read_config_dword(dev, reg, &l);
	pci_write_config_dword(dev, reg, l | mask);
	pci_read_config_dword(dev, reg, &sz);
	pci_write_config_dword(dev, reg, l);

	bool bar_invalid = false;
	struct pci_bus_region region = {};
	u64 l64 = 0, sz64 = 0, mask64 = 0;
	if (!sz || sz == 0xffffffffu)
		goto fail;
	if (l == 0xffffffffu)
		l = 0;
	if (type == pci_bar_unknown) {
		res->flags = pci_bar_type_flags(l) | RESF_SIZEALIGN;
		if (res->flags & RESF_IO) {
			l64 = l & PCI_BASE_ADDRESS_IO_MASK;
			sz64 = sz & PCI_BASE_ADDRESS_IO_MASK;
			mask64 = PCI_BASE_ADDRESS_IO_MASK & IO_SPACE_LIMIT;
		} else {
			l64 = l & PCI_BASE_ADDRESS_MEM_MASK;
			sz64 = sz & PCI_BASE_ADDRESS_MEM_MASK;
			mask64 = PCI_BASE_ADDRESS_MEM_MASK;
		}
	} else {
		res->flags |= (l & PCI_ROM_ADDRESS_ENABLE);
		l64 = l & PCI_ROM_ADDRESS_MASK;
		sz64 = sz & PCI_ROM_ADDRESS_MASK;
		mask64 = PCI_ROM_ADDRESS_MASK;
	}
	if (res->flags & RESF_MEM_64) {
		pci_read_config_dword(dev, reg + 4, &l);
		pci_write_config_dword(dev, reg + 4, ~0u);
		pci_read_config_dword(dev, reg + 4, &sz);
		pci_write_config_dword(dev, reg + 4, l);
		l64 |= static_cast<u64>(l) << 32;
		sz64 |= static_cast<u64>(sz) << 32;
		mask64 |= 0xffffffff00000000ull;
	}
	sz64 = pci_size(l64, sz64, mask64);
	if (!sz64)
		goto fail;

	region.start = l64;
	region.end = l64 + sz64;
	{
		// A value the processor cannot reach through the host
		// bridge's windows is left for assignment.
		struct pci_bus_region inverted_region;
		pcibios_bus_to_resource(dev->bus, res, &region);
		pcibios_resource_to_bus(dev->bus, &inverted_region, res);
		if (inverted_region.start != region.start) {
			res->flags |= RESF_UNSET;
			res->start = 0;
			res->end = region.end - region.start;
			bar_invalid = true;
		}
	}
	goto out;

fail:
	res->flags = 0;
out:
	if (decode_off)
		pci_write_config_word(dev, PCI_COMMAND, orig_cmd);
	if (bar_invalid)
		dev_info(&dev->dev, "reg 0x%x: initial BAR value %#010llx invalid\n", reg,
			 static_cast<unsigned long long>(region.start));
	if (res->flags)
		dev_printk(KERN_DEBUG, &dev->dev, "reg 0x%x: %pR\n", reg, res);
	return (res->flags & RESF_MEM_64) ? 1 : 0;
}

int pci_cfg_space_size(struct pci_dev *dev)
{
	if ((dev->class_ >> 8) != PCI_CLASS_BRIDGE_HOST && !dev->pcie_cap) {
		// Conventional functions have extended space only in PCI-X
		// mode 2.
		const int pos = find_capability(dev, PCI_CAP_ID_PCIX);
		if (!pos)
			return PCI_CFG_SPACE_SIZE;
		u32 status = 0;
		pci_read_config_dword(dev, pos + PCI_X_STATUS, &status);
		if (!(status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ)))
			return PCI_CFG_SPACE_SIZE;
	}
	return pci_cfg_space_size_ext(dev) ? PCI_CFG_SPACE_EXP_SIZE : PCI_CFG_SPACE_SIZE;
}

int pci_setup_device(struct pci_dev *dev)
{
	u8 hdr_type = 0;
	if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
		return -EIO;
	dev->sysdata = dev->bus->sysdata;
	dev->dev.parent = dev->bus->bridge;
	dev->dev.bus = &pci_bus_type;
	dev->hdr_type = hdr_type & 0x7f;
	dev->multifunction = !!(hdr_type & PCI_HEADER_TYPE_MULTIFUNCTION);
	dev->error_state = pci_channel_io_normal;
	set_pcie_port_type(dev);

	{
		ReadSemGuard guard(pci_bus_sem);
		struct pci_slot *slot;
		list_for_each_entry(slot, &dev->bus->slots, list)
			if (slot->number == PCI_SLOT(dev->devfn))
				dev->slot = slot;
	}
	// Drivers raise it when they can address more.
	dev->dma_mask = 0xffffffffull;
	dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number, PCI_SLOT(dev->devfn),
		     PCI_FUNC(dev->devfn));

	u32 class_rev = 0;
	pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_rev);
	dev->revision = static_cast<u8>(class_rev);
	dev->class_ = class_rev >> 8;
	dev_printk(KERN_DEBUG, &dev->dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device,
		   dev->hdr_type, dev->class_);

	dev->cfg_size = pci_cfg_space_size(dev);
	dev->current_state = PCI_UNKNOWN;

	// Early fix-ups may change the class; what follows reads it again.
	pci_fixup_device(pci_fixup_early, dev);
	const unsigned int class_ = dev->class_ >> 8;

	switch (dev->hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
		if (class_ == PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
		pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
		if (class_ == PCI_CLASS_STORAGE_IDE) {
			// A channel in compatibility mode decodes the legacy
			// ports whatever its BARs say.
			u8 progif = 0;
			pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
			if ((progif & 1) == 0) {
				pci_legacy_ide_resource(dev, 0, 0x1f0, 0x1f7);
				pci_legacy_ide_resource(dev, 1, 0x3f6, 0x3f6);
			}
			if ((progif & 4) == 0) {
				pci_legacy_ide_resource(dev, 2, 0x170, 0x177);
				pci_legacy_ide_resource(dev, 3, 0x376, 0x376);
			}
		}
		break;
	case PCI_HEADER_TYPE_BRIDGE: {
		if (class_ != PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		dev->transparent = ((dev->class_ & 0xff) == 1);
		pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
		set_pcie_hotplug_bridge(dev);
		const int pos = find_capability(dev, PCI_CAP_ID_SSVID);
		if (pos) {
			pci_read_config_word(dev, pos + PCI_SSVID_VENDOR_ID, &dev->subsystem_vendor);
			pci_read_config_word(dev, pos + PCI_SSVID_DEVICE_ID, &dev->subsystem_device);
		}
		break;
	}
	case PCI_HEADER_TYPE_CARDBUS:
		if (class_ != PCI_CLASS_BRIDGE_CARDBUS)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 1, 0);
		pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
		break;
	default:
		dev_err(&dev->dev, "unknown header type %02x, ignoring device\n", dev->hdr_type);
		return -EIO;
	bad:
		dev_err(&dev->dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_,
			dev->hdr_type);
		dev->class_ = 0;
	}
	return 0;
}

void pci_device_add(struct pci_dev *dev, struct pci_bus *bus)
{
	device_initialize(&dev->dev);
	dev->dev.release = pci_release_dev;
	dev->dev.numa_node = pcibus_to_node(bus);
	dev->dev.dma_mask = &dev->dma_mask;
	dev->dev.coherent_dma_mask = 0xffffffffull;
	dev->dma_parms.max_segment_size = 65536;
	dev->dma_parms.segment_boundary_mask = 0xffffffffu;

	pci_fixup_device(pci_fixup_header, dev);
	pci_reassigndev_resource_alignment(dev);
	dev->state_saved = 0;

	// Capabilities, before bus notifiers see the device.
	pci_msi_init_pci_dev(dev);
	pci_allocate_cap_save_buffers(dev);
	pci_pm_init(dev);
	pci_vpd_pci22_init(dev);
	pci_configure_ari(dev);
	pci_iov_init(dev);
	pci_enable_acs(dev);

	{
		WriteSemGuard guard(pci_bus_sem);
		list_add_tail(&dev->bus_list, &bus->devices);
	}

	if (pcibios_add_device(dev) < 0)
		dev_warn(&dev->dev, "platform set-up of the device failed\n");

	// Registered, but no driver binds until the device is bus-added.
	dev->match_driver = false;
	if (device_add(&dev->dev) < 0)
		dev_warn(&dev->dev, "not added to the device model\n");
}
EXPORT_SYMBOL(pci_device_add);

struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn)
{
	struct pci_dev *dev = pci_get_slot(bus, static_cast<unsigned int>(devfn));
	if (dev) {
		// The bus list keeps the device: no new reference.
		pci_dev_put(dev);
		return dev;
	}
	u32 l = 0;
	if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, PCI_CRS_TIMEOUT_MS))
		return nullptr;
	dev = pci_alloc_dev(bus);
	if (!dev)
		return nullptr;
	dev->devfn = static_cast<unsigned int>(devfn);
	dev->vendor = static_cast<u16>(l & 0xffff);
	dev->device = static_cast<u16>((l >> 16) & 0xffff);
	if (pci_setup_device(dev)) {
		// Never registered: the name set while reading the header is
		// the only thing the record owns besides the bus reference.
		kfree(dev->dev.kobj.name);
		pci_bus_put(dev->bus);
		kfree(dev);
		return nullptr;
	}
	pci_device_add(dev, bus);
	return dev;
}
EXPORT_SYMBOL(pci_scan_single_device);

int pci_scan_slot(struct pci_bus *bus, int devfn)
{
	if (only_one_child(bus) && devfn > 0)
		return 0;
	struct pci_dev *dev = pci_scan_single_device(bus, devfn);
	if (!dev)
		return 0;
	int nr = dev->is_added ? 0 : 1;
	for (unsigned int fn = next_fn(bus, dev, 0); fn > 0; fn = next_fn(bus, dev, fn)) {
		dev = pci_scan_single_device(bus, devfn + static_cast<int>(fn));
		if (dev) {
			if (!dev->is_added)
				nr++;
			dev->multifunction = 1;
		}
	}
	// Only one link state per bridge, set once its functions are known.
	if (bus->self && nr)
		pcie_aspm_init_link_state(bus->self);
	return nr;
}
EXPORT_SYMBOL(pci_scan_slot);

int pci_bus_insert_busn_res(struct pci_bus *b, int bus, int bus_max)
{
	struct resource *res = &b->busn_res;
	res->start = static_cast<resource_size_t>(bus);
	res->end = static_cast<resource_size_t>(bus_max);
	res->flags = RESF_BUS;
	struct resource *parent_res;
	if (!pci_bus_is_root(b)) {
		parent_res = &b->parent->busn_res;
	} else {
		parent_res = get_pci_domain_busn_res(pci_domain_nr(b));
		res->flags |= RESF_PCI_FIXED;
	}
	if (!parent_res)
		return 0;
	struct resource *conflict = request_resource_conflict(parent_res, res);
	if (conflict)
		dev_printk(KERN_DEBUG, &b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n",
			   res, pci_bus_is_root(b) ? "domain " : "", parent_res, conflict->name, conflict);
	return conflict == nullptr;
}

int pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max)
{
	struct resource *res = &b->busn_res;
	if (res->start > static_cast<resource_size_t>(bus_max))
		return -EINVAL;
	const struct resource old_res = *res;
	const resource_size_t size = static_cast<resource_size_t>(bus_max) - res->start + 1;
	const int ret = adjust_resource(res, res->start, size);
	dev_printk(KERN_DEBUG, &b->dev, "busn_res: %pR end %s updated to %02x\n", &old_res,
		   ret ? "can not be" : "is", bus_max);
	if (!ret && !res->parent)
		pci_bus_insert_busn_res(b, static_cast<int>(res->start), static_cast<int>(res->end));
	return ret;
}

void pci_bus_release_busn_res(struct pci_bus *b)
{
	struct resource *res = &b->busn_res;
	if (!res->flags || !res->parent)
		return;
	const int ret = release_resource(res);
	dev_printk(KERN_DEBUG, &b->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr)
{
	struct pci_bus *child = pci_alloc_child_bus(parent, dev, busnr);
	if (child) {
		WriteSemGuard guard(pci_bus_sem);
		list_add_tail(&child->node, &parent->children);
	}
	return child;
}
EXPORT_SYMBOL(pci_add_new_bus);

int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass)
{
	const bool is_cardbus = dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
	const bool assign_all = pcibios_assign_all_busses();
	u32 buses = 0;
	pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
	unsigned int primary = buses & 0xff;
	const unsigned int secondary = (buses >> 8) & 0xff;
	const unsigned int subordinate = (buses >> 16) & 0xff;
	dev_printk(KERN_DEBUG, &dev->dev, "scanning [bus %02x-%02x] behind bridge, pass %d\n", secondary, subordinate,
		   pass);

	if (!primary && primary != bus->number && secondary && subordinate) {
		dev_warn(&dev->dev, "Primary bus is hard wired to 0\n");
		primary = bus->number;
	}
	bool broken = false;
	if (!pass && pci_bridge_buses_invalid(primary, secondary, subordinate, bus->number)) {
		dev_info(&dev->dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary,
			 subordinate);
		broken = true;
	}

	// No master aborts reported as errors while empty numbers are probed.
	u16 bctl = 0;
	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, static_cast<u16>(bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT));
	struct BridgeControlRestore {
		struct pci_dev *dev;
		u16 bctl;
		~BridgeControlRestore() { pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl); }
	} restore{dev, bctl};

	struct pci_bus *child;
	if ((secondary || subordinate) && !assign_all && !is_cardbus && !broken) {
		// Numbers firmware gave are kept; they are all taken in pass 0,
		// so that pass 1 numbers above them.
		if (pass)
			return max;
		child = pci_find_bus(pci_domain_nr(bus), static_cast<int>(secondary));
		if (!child) {
			child = pci_add_new_bus(bus, dev, static_cast<int>(secondary));
			if (!child)
				return max;
			child->primary = static_cast<u8>(primary);
			pci_bus_insert_busn_res(child, static_cast<int>(secondary), static_cast<int>(subordinate));
			child->bridge_ctl = bctl;
		}
		const unsigned int cmax = pci_scan_child_bus(child);
		if (cmax > subordinate)
			dev_warn(&dev->dev, "bridge has subordinate %02x but max busn %02x\n", subordinate, cmax);
		if (static_cast<int>(subordinate) > max)
			max = static_cast<int>(subordinate);
	} else {
		if (!pass) {
			// Forward nothing until pass 1 gives the numbers.
			if (assign_all || broken || is_cardbus)
				pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & ~0xffffffu);
			return max;
		}
		pci_write_config_word(dev, PCI_STATUS, 0xffff);
		child = pci_find_bus(pci_domain_nr(bus), max + 1);
		if (!child) {
			child = pci_add_new_bus(bus, dev, max + 1);
			if (!child)
				return max;
			pci_bus_insert_busn_res(child, max + 1, 0xff);
		}
		max++;
		buses = (buses & 0xff000000u) | static_cast<u32>(child->primary) |
			(static_cast<u32>(child->busn_res.start) << 8) | (static_cast<u32>(child->busn_res.end) << 16);
		if (is_cardbus)
			buses = (buses & ~0xff000000u) | (static_cast<u32>(PCI_CB_LATENCY_TIMER_DEFAULT) << 24);
		pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);

		if (!is_cardbus) {
			child->bridge_ctl = bctl;
			max = static_cast<int>(pci_scan_child_bus(child));
		} else {
			const int domain = pci_domain_nr(bus);
			auto used = [domain](unsigned int n) { return pci_find_bus(domain, static_cast<int>(n)) != nullptr; };
			auto ancestor_end_in = [bus, assign_all](unsigned int lo, unsigned int hi) {
				if (assign_all)
					return false;
				for (const struct pci_bus *p = bus; p->parent; p = p->parent)
					if (p->busn_res.end > lo && p->busn_res.end <= hi)
						return true;
				return false;
			};
			max += static_cast<int>(pci_cardbus_reserve(static_cast<unsigned int>(max), used, ancestor_end_in));
		}
		pci_bus_update_busn_res_end(child, max);
		pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, static_cast<u8>(max));
	}

	snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
		 pci_domain_nr(bus), child->number);

	const auto cstart = static_cast<unsigned int>(child->number);
	const auto cend = static_cast<unsigned int>(child->busn_res.end);
	for (struct pci_bus *a = bus; a->parent; a = a->parent) {
		const auto astart = static_cast<unsigned int>(a->number);
		const auto aend = static_cast<unsigned int>(a->busn_res.end);
		if (pci_busn_hidden(cstart, cend, astart, aend))
			dev_info(&child->dev, "%pR %s hidden behind%s bridge %s %pR\n", &child->busn_res,
				 pci_busn_wholly_hidden(cstart, cend, astart, aend) ? "wholly" : "partially",
				 a->self && a->self->transparent ? " transparent" : "", a->name, &a->busn_res);
	}
	return max;
}
EXPORT_SYMBOL(pci_scan_bridge);

unsigned int pci_scan_child_bus(struct pci_bus *bus)
{
	unsigned int max = static_cast<unsigned int>(bus->busn_res.start);
	dev_printk(KERN_DEBUG, &bus->dev, "scanning bus\n");
	for (int devfn = 0; devfn < 0x100; devfn += 8)
		pci_scan_slot(bus, devfn);
	max += static_cast<unsigned int>(pci_iov_bus_range(bus));
	if (!bus->is_added) {
		dev_printk(KERN_DEBUG, &bus->dev, "fixups for bus\n");
		pcibios_fixup_bus(bus);
		bus->is_added = 1;
	}
	for (int pass = 0; pass < 2; pass++) {
		struct pci_dev *dev;
		list_for_each_entry(dev, &bus->devices, bus_list)
			if (pci_dev_is_bridge(dev))
				max = static_cast<unsigned int>(pci_scan_bridge(bus, dev, static_cast<int>(max), pass));
	}
	dev_printk(KERN_DEBUG, &bus->dev, "bus scan returning with max=%02x\n", max);
	return max;
}
EXPORT_SYMBOL_GPL(pci_scan_child_bus);

void pci_read_bridge_bases(struct pci_bus *child)
{
	struct pci_dev *dev = child->self;
	if (pci_bus_is_root(child))
		return;
	dev_info(&dev->dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->transparent ? " (subtractive decode)" : "");
	pci_bus_remove_resources(child);
	for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
		child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];

	auto set_window = [&](struct resource *res, const pci_bridge_window &w) {
		if (!w.present)
			return;
		res->flags = w.flags;
		struct pci_bus_region region = {w.start, w.end};
		pcibios_bus_to_resource(dev->bus, res, &region);
		dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
	};
	u8 io_base_lo = 0, io_limit_lo = 0;
	u16 io_base_hi = 0, io_limit_hi = 0;
	pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
	pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
	if ((io_base_lo & PCI_IO_RANGE_TYPE_MASK) == PCI_IO_RANGE_TYPE_32) {
		pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
		pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
	}
	set_window(child->resource[0],
		   pci_bridge_io_window(io_base_lo, io_limit_lo, io_base_hi, io_limit_hi, dev->io_window_1k));

	u16 mem_base_lo = 0, mem_limit_lo = 0;
	pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
	pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
	set_window(child->resource[1], pci_bridge_mem_window(mem_base_lo, mem_limit_lo));

	u16 pref_base_lo = 0, pref_limit_lo = 0;
	u32 pref_base_hi = 0, pref_limit_hi = 0;
	pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &pref_base_lo);
	pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &pref_limit_lo);
	if ((pref_base_lo & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
		pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &pref_base_hi);
		pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &pref_limit_hi);
	}
	set_window(child->resource[2], pci_bridge_pref_window(pref_base_lo, pref_limit_lo, pref_base_hi, pref_limit_hi));

	if (dev->transparent) {
		// A subtractive-decode bridge forwards whatever its parent
		// bus does.
		for (int i = 0;; i++) {
			struct resource *res = pci_bus_resource_n(child->parent, i);
			if (!res && i >= PCI_BUS_NUM_RESOURCES)
				break;
			if (res && res->flags) {
				pci_bus_add_resource(child, res, PCI_SUBTRACTIVE_DECODE);
				dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR (subtractive decode)\n", res);
			}
		}
	}
}

struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				    struct list_head *resources)
{
	struct pci_bus *b = pci_alloc_bus();
	if (!b)
		return nullptr;
	b->sysdata = sysdata;
	b->ops = ops;
	b->number = static_cast<u8>(bus);
	b->busn_res.start = static_cast<resource_size_t>(bus);
	if (struct pci_bus *b2 = pci_find_bus(pci_domain_nr(b), bus)) {
		dev_printk(KERN_DEBUG, &b2->dev, "bus already known\n");
		kfree(b);
		return nullptr;
	}

	auto *bridge = static_cast<struct pci_host_bridge *>(kzalloc(sizeof(struct pci_host_bridge), GFP_KERNEL));
	if (!bridge) {
		kfree(b);
		return nullptr;
	}
	INIT_LIST_HEAD(&bridge->windows);
	bridge->bus = b;
	bridge->dev.parent = parent;
	bridge->dev.release = pci_release_host_bridge_dev;
	dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), bus);
	if (pcibios_root_bridge_prepare(bridge)) {
		// Never registered: its name is all it owns.
		kfree(bridge->dev.kobj.name);
		kfree(bridge);
		kfree(b);
		return nullptr;
	}
	if (device_register(&bridge->dev)) {
		put_device(&bridge->dev);
		kfree(b);
		return nullptr;
	}
	b->bridge = get_device(&bridge->dev);
	b->bridge->power.async_suspend = true;
	if (!parent)
		b->bridge->numa_node = pcibus_to_node(b);

	b->dev.class_ = &pcibus_class;
	b->dev.parent = b->bridge;
	dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), bus);
	if (device_register(&b->dev)) {
		// The bus's release drops its reference on the host bridge.
		put_device(&b->dev);
		device_unregister(&bridge->dev);
		return nullptr;
	}
	pcibios_add_bus(b);

	if (parent)
		dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&b->dev));
	else
		printk(KERN_INFO "PCI host bridge to bus %s\n", dev_name(&b->dev));

	struct pci_host_bridge_window *window, *n;
	list_for_each_entry_safe(window, n, resources, list) {
		list_move_tail(&window->list, &bridge->windows);
		struct resource *res = window->res;
		const resource_size_t offset = window->offset;
		if (res->flags & RESF_BUS)
			pci_bus_insert_busn_res(b, bus, static_cast<int>(res->end));
		else
			pci_bus_add_resource(b, res, 0);
		char bus_addr[64] = "";
		if (offset) {
			const auto start = static_cast<unsigned long long>(res->start - offset);
			const auto end = static_cast<unsigned long long>(res->end - offset);
			if (resource_type(res) == RESF_IO)
				snprintf(bus_addr, sizeof(bus_addr), " (bus address [%#06llx-%#06llx])", start, end);
			else
				snprintf(bus_addr, sizeof(bus_addr), " (bus address [%#010llx-%#010llx])", start, end);
		}
		dev_info(&b->dev, "root bus resource %pR%s\n", res, bus_addr);
	}

	WriteSemGuard guard(pci_bus_sem);
	list_add_tail(&b->node, &pci_root_buses);
	return b;
}
EXPORT_SYMBOL_GPL(pci_create_root_bus);

struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				  struct list_head *resources)
{
	const bool found = has_busn_window(resources);
	struct pci_bus *b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
	if (!b)
		return nullptr;
	if (!found) {
		dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
		pci_bus_insert_busn_res(b, bus, 255);
	}
	const unsigned int max = pci_scan_child_bus(b);
	if (!found)
		pci_bus_update_busn_res_end(b, static_cast<int>(max));
	pci_bus_add_devices(b);
	return b;
}
EXPORT_SYMBOL(pci_scan_root_bus);

struct pci_bus *pci_scan_bus_parented(struct device *parent, int bus, struct pci_ops *ops, void *sysdata)
{
	LIST_HEAD(resources);
	pci_default_windows(&resources);
	struct pci_bus *b = pci_create_root_bus(parent, bus, ops, sysdata, &resources);
	if (!b) {
		pci_free_resource_list(&resources);
		return nullptr;
	}
	pci_scan_child_bus(b);
	return b;
}

struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata)
{
	struct pci_bus *b = pci_scan_bus_parented(nullptr, bus, ops, sysdata);
	if (b)
		pci_bus_add_devices(b);
	return b;
}
EXPORT_SYMBOL(pci_scan_bus);

unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge)
{
	struct pci_bus *bus = bridge->subordinate;
	const unsigned int max = pci_scan_child_bus(bus);
	pci_assign_unassigned_bridge_resources(bridge);
	pci_bus_add_devices(bus);
	return max;
}

unsigned int pci_rescan_bus(struct pci_bus *bus)
{
	const unsigned int max = pci_scan_child_bus(bus);
	pci_assign_unassigned_bus_resources(bus);
	pci_bus_add_devices(bus);
	return max;
}
EXPORT_SYMBOL_GPL(pci_rescan_bus);

void pcie_bus_configure_settings(struct pci_bus *bus)
{
	if (!bus->self || !bus->self->pcie_cap)
		return;
	u8 smpss = 0;
	if (pcie_bus_config == PCIE_BUS_SAFE) {
		smpss = bus->self->pcie_mpss;
		pcie_find_smpss(bus->self, &smpss);
		pci_walk_bus(bus, pcie_find_smpss, &smpss);
	}
	pcie_bus_configure_set(bus->self, &smpss);
	pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}
EXPORT_SYMBOL_GPL(pcie_bus_configure_settings);

int pci_sort_bf_cmp(const struct device *d_a, const struct device *d_b)
{
	const struct pci_dev *a = to_pci_dev(const_cast<struct device *>(d_a));
	const struct pci_dev *b = to_pci_dev(const_cast<struct device *>(d_b));
	const int da = pci_domain_nr(a->bus), db = pci_domain_nr(b->bus);
	if (da != db)
		return da < db ? -1 : 1;
	if (a->bus->number != b->bus->number)
		return a->bus->number < b->bus->number ? -1 : 1;
	if (a->devfn != b->devfn)
		return a->devfn < b->devfn ? -1 : 1;
	return 0;
}

void pci_sort_breadthfirst(void) { bus_sort_breadthfirst(&pci_bus_type, &pci_sort_bf_cmp); }

bool no_pci_devices(void)
{
	struct device *dev = bus_find_device(&pci_bus_type, nullptr, nullptr, pci_dev_no_match);
	put_device(dev);
	return dev == nullptr;
}
EXPORT_SYMBOL(no_pci_devices);

} // extern "C"

static int __init pcibus_class_init(void)
{
	pcibus_class.dev_groups = pcibus_groups;
	return class_register(&pcibus_class);
}
postcore_initcall(pcibus_class_init);
