// The bus scan: a root bus per host bridge, every slot of a bus probed
// for functions, each function's header read and its BARs sized, the
// buses behind bridges that firmware numbered scanned in turn, and at the
// end every function added to the device model (bridges before the
// functions behind them).
//
// Buses are made only at start-up and never removed; pci_bus_sem guards
// pci_root_buses and every bus's children and devices lists.
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/pci_rules.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

extern "C" {
constinit DECLARE_RWSEM(pci_bus_sem);
constinit LIST_HEAD(pci_root_buses);
EXPORT_SYMBOL(pci_root_buses);
}

namespace {


void release_host_bridge(struct device *dev) { kfree(container_of(dev, struct pci_host_bridge, dev)); }
void release_pci_dev(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	kfree(pci_dev->driver_override);
	kfree(pci_dev);
}

struct pci_bus *pci_alloc_bus(struct pci_bus *parent, int number)
{
	auto *b = static_cast<struct pci_bus *>(kzalloc(sizeof(struct pci_bus), GFP_KERNEL));
	if (!b)
		return nullptr;
	INIT_LIST_HEAD(&b->node);
	INIT_LIST_HEAD(&b->children);
	INIT_LIST_HEAD(&b->devices);
	b->parent = parent;
	b->number = static_cast<u8>(number);
	if (parent) {
		b->ops = parent->ops;
		b->sysdata = parent->sysdata;
		b->primary = parent->number;
	}
	return b;
}

// Sizes one BAR at `reg` with decoding off; returns the register after it.
int pci_read_base(struct pci_dev *dev, struct resource *res, int reg)
{
	u32 l = 0, sz = 0;
	pci_read_config_dword(dev, reg, &l);
	pci_write_config_dword(dev, reg, ~0u);
	pci_read_config_dword(dev, reg, &sz);
	pci_write_config_dword(dev, reg, l);
	if (sz == 0xffffffffu && l == 0xffffffffu)
		return reg + 4;
	if (l & PCI_BASE_ADDRESS_SPACE_IO) {
		const pci_bar_size bar = pci_bar_decode(l, sz & 0xffff, PCI_BASE_ADDRESS_IO_MASK & 0xffff);
		if (bar.size) {
			res->start = bar.start;
			res->end = bar.start + bar.size - 1;
			res->flags = RESF_IO;
		}
		return reg + 4;
	}
	u64 value = l, readback = sz;
	u64 mask = PCI_BASE_ADDRESS_MEM_MASK;
	int next = reg + 4;
	unsigned long flags = RESF_MEM;
	if (l & PCI_BASE_ADDRESS_MEM_PREFETCH)
		flags |= RESF_PREFETCH;
	if (l & PCI_BASE_ADDRESS_MEM_TYPE_64) {
		u32 lh = 0, szh = 0;
		pci_read_config_dword(dev, next, &lh);
		pci_write_config_dword(dev, next, ~0u);
		pci_read_config_dword(dev, next, &szh);
		pci_write_config_dword(dev, next, lh);
		value |= static_cast<u64>(lh) << 32;
		readback |= static_cast<u64>(szh) << 32;
		mask |= 0xffffffff00000000ULL;
		flags |= RESF_MEM_64;
		next += 4;
	}
	const pci_bar_size bar = pci_bar_decode(value, readback, mask);
	if (bar.size) {
		res->start = bar.start;
		res->end = bar.start + bar.size - 1;
		res->flags = flags;
	}
	return next;
}

void pci_read_bases(struct pci_dev *dev, int howmany)
{
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
		pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
	int reg = PCI_BASE_ADDRESS_0;
	for (int i = 0; i < howmany && reg < PCI_BASE_ADDRESS_0 + 4 * howmany; i++) {
		struct resource *res = &dev->resource[i];
		res->name = dev_name(&dev->dev);
		const int next = pci_read_base(dev, res, reg);
		if (next - reg == 8)
			i++;
		reg = next;
	}
	if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
		pci_write_config_word(dev, PCI_COMMAND, cmd);
}

} // namespace
extern "C" {
// Reads the header of a function that answered; false for a header type
// this core does not know.
int pci_setup_device(struct pci_dev *dev)
{
	u8 hdr_type = 0;
	pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type);
	dev->hdr_type = hdr_type & 0x7f;
	dev->multifunction = (hdr_type & PCI_HEADER_TYPE_MULTIFUNCTION) ? 1 : 0;
	u32 class_rev = 0;
	pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_rev);
	dev->revision = static_cast<u8>(class_rev);
	dev->class_ = class_rev >> 8;
	dev->cfg_size = 256;
	dev->dma_mask = 0xffffffffULL;
	dev->d3cold_allowed = true;
	pci_update_current_state(dev, PCI_D0);
	dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number,
		     PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
	u8 line = 0, pin = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
	dev->pin = pin;
	dev->irq = line;
	// Early fix-ups may correct the class or the header before the BARs
	// are sized; what follows reads them from the record again.
	pci_fixup_device(pci_fixup_early, dev);
	switch (dev->hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
		pci_read_bases(dev, 6);
		pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
		return 0;
	case PCI_HEADER_TYPE_BRIDGE:
		pci_read_bases(dev, 2);
		return 0;
	default:
		printk(KERN_ERR "pci %s: unknown header type %02x, ignoring device\n", dev_name(&dev->dev),
		       dev->hdr_type);
		return -EIO;
	}
}
}
namespace {

struct pci_dev *pci_scan_device(struct pci_bus *bus, unsigned int devfn)
{
	u32 l = 0;
	if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, &l))
		return nullptr;
	// All ones or zeros in either half: nothing answers there.
	if (l == 0xffffffffu || l == 0 || l == 0x0000ffffu || l == 0xffff0000u)
		return nullptr;
	auto *dev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;
	INIT_LIST_HEAD(&dev->bus_list);
	dev->bus = bus;
	dev->sysdata = bus->sysdata;
	dev->devfn = devfn;
	dev->vendor = static_cast<u16>(l);
	dev->device = static_cast<u16>(l >> 16);
	device_initialize(&dev->dev);
	dev->dev.release = release_pci_dev;
	dev->dev.bus = &pci_bus_type;
	dev->dev.parent = bus->bridge;
	dev->dev.dma_mask = &dev->dma_mask;
	if (pci_setup_device(dev)) {
		put_device(&dev->dev);
		return nullptr;
	}
	pci_fixup_device(pci_fixup_header, dev);
	WriteSemGuard guard(pci_bus_sem);
	list_add_tail(&dev->bus_list, &bus->devices);
	return dev;
}

} // namespace
extern "C" {
// The functions of the slot whose function 0 is devfn; how many answered.
int pci_scan_slot(struct pci_bus *bus, int devfn)
{
	struct pci_dev *dev = pci_scan_device(bus, devfn);
	if (!dev)
		return 0;
	int found = 1;
	if (dev->multifunction)
		for (unsigned int fn = 1; fn < 8; fn++)
			found += pci_scan_device(bus, devfn + fn) != nullptr;
	return found;
}

// A bridge whose secondary bus firmware numbered above this bus gets its
// bus scanned (bridges left unnumbered are not numbered here); the
// highest bus number found behind it, or `max`.
int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass)
{
	if (pass)
		return max;
	u32 buses = 0;
	pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
	const unsigned int secondary = (buses >> 8) & 0xff;
	if (secondary <= bus->number || pci_find_bus(pci_domain_nr(bus), static_cast<int>(secondary)))
		return max;
	struct pci_bus *child = pci_alloc_bus(bus, static_cast<int>(secondary));
	if (!child)
		return max;
	child->self = dev;
	child->bridge = &dev->dev;
	snprintf(child->name, sizeof(child->name), "PCI Bus %04x:%02x", pci_domain_nr(child), child->number);
	dev->subordinate = child;
	{
		WriteSemGuard guard(pci_bus_sem);
		list_add_tail(&child->node, &bus->children);
	}
	const int highest = static_cast<int>(pci_scan_child_bus(child));
	return highest > max ? highest : max;
}

// Scans a bus and everything behind it; the highest bus number used.
unsigned int pci_scan_child_bus(struct pci_bus *bus)
{
	for (unsigned int devfn = 0; devfn < 0x100; devfn += 8)
		pci_scan_slot(bus, devfn);
	int max = bus->number;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
		if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE)
			max = pci_scan_bridge(bus, dev, max, 0);
	return max;
}

// Makes the bus's functions visible to drivers, then those behind its
// bridges.
void pci_bus_add_devices(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->is_added)
			continue;
		// Before drivers may bind; skipped until the start-up pass has
		// begun, which gives them to every device found before it.
		pci_fixup_device(pci_fixup_final, dev);
		dev->match_driver = true;
		// Added whatever the outcome: a later walk of the bus must not
		// give it its final fix-ups again.
		dev->is_added = 1;
		if (device_add(&dev->dev))
			printk(KERN_WARNING "pci %s: not added to the device model\n", dev_name(&dev->dev));
	}
	list_for_each_entry(dev, &bus->devices, bus_list)
		if (dev->subordinate)
			pci_bus_add_devices(dev->subordinate);
}

} // extern "C"
namespace {
struct pci_bus *find_bus_in(struct pci_bus *bus, int busnr)
{
	if (bus->number == busnr)
		return bus;
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node) {
		struct pci_bus *found = find_bus_in(child, busnr);
		if (found)
			return found;
	}
	return nullptr;
}

} // namespace

extern "C" {

struct pci_bus *pci_find_bus(int domain, int busnr)
{
	ReadSemGuard guard(pci_bus_sem);
	struct pci_bus *root;
	list_for_each_entry(root, &pci_root_buses, node) {
		if (pci_domain_nr(root) != domain)
			continue;
		struct pci_bus *found = find_bus_in(root, busnr);
		if (found)
			return found;
	}
	return nullptr;
}
EXPORT_SYMBOL(pci_find_bus);

struct pci_bus *pci_scan_bus(int busnr, struct pci_ops *ops, void *sysdata)
{
	struct pci_bus *b = pci_alloc_bus(nullptr, busnr);
	if (!b)
		return nullptr;
	b->ops = ops;
	b->sysdata = sysdata;
	if (pci_find_bus(pci_domain_nr(b), busnr)) {
		printk(KERN_DEBUG "pci_bus %04x:%02x: bus already known\n", pci_domain_nr(b), busnr);
		kfree(b);
		return nullptr;
	}
	auto *bridge = static_cast<struct pci_host_bridge *>(kzalloc(sizeof(struct pci_host_bridge), GFP_KERNEL));
	if (!bridge) {
		kfree(b);
		return nullptr;
	}
	bridge->bus = b;
	device_initialize(&bridge->dev);
	bridge->dev.release = release_host_bridge;
	INIT_LIST_HEAD(&bridge->windows);
	dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), busnr);
	if (device_add(&bridge->dev)) {
		put_device(&bridge->dev);
		kfree(b);
		return nullptr;
	}
	b->bridge = &bridge->dev;
	snprintf(b->name, sizeof(b->name), "PCI Bus %04x:%02x", pci_domain_nr(b), busnr);
	printk(KERN_INFO "PCI host bridge to bus %04x:%02x\n", pci_domain_nr(b), busnr);
	{
		WriteSemGuard guard(pci_bus_sem);
		list_add_tail(&b->node, &pci_root_buses);
	}
	pci_scan_child_bus(b);
	pci_bus_add_devices(b);
	return b;
}
EXPORT_SYMBOL(pci_scan_bus);

} // extern "C"
