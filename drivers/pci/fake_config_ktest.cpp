// The fake hierarchy's bus operations and set-up (see fake_config_ktest.h).
#include "fake_config_ktest.h"

#include <varno/device.h>
#include <varno/string.h>

namespace pci_fake {

namespace {

// The hierarchy in use; one test at a time makes one.
constinit Bus *buses[2] = {};

Bus *bus_of(struct pci_bus *bus)
{
	for (Bus *b : buses)
		if (b && &b->bus == bus)
			return b;
	return nullptr;
}

void reset_function(Function &f) { f.cfg = f.power_on; }

int fake_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	Bus *b = bus_of(bus);
	if (!b || devfn >= MAX_FUNCS || !b->funcs[devfn].present ||
	    !pci_standin::config_space::in_range(where, size)) {
		*val = ~0u;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	*val = get(b->funcs[devfn], where, size);
	return PCIBIOS_SUCCESSFUL;
}

bool overlaps(int where, int size, int reg, int reg_size) { return where < reg + reg_size && reg < where + size; }

int fake_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	Bus *b = bus_of(bus);
	if (!b || devfn >= MAX_FUNCS || !b->funcs[devfn].present ||
	    !pci_standin::config_space::in_range(where, size))
		return PCIBIOS_DEVICE_NOT_FOUND;
	Function &f = b->funcs[devfn];
	if (where < PCI_COMMAND)
		return PCIBIOS_SUCCESSFUL;
	if (f.bars_stuck && overlaps(where, size, PCI_BASE_ADDRESS_0, 24))
		return PCIBIOS_SUCCESSFUL;
	if (f.cacheline_ro && overlaps(where, size, PCI_CACHE_LINE_SIZE, 1))
		return PCIBIOS_SUCCESSFUL;
	const bool has_pm = get(f, PM_POS, 1) == PCI_CAP_ID_PM;
	if (has_pm && where == PM_POS + PCI_PM_CTRL && size == 2) {
		const u16 old = static_cast<u16>(get(f, where, 2));
		u16 now = static_cast<u16>((val & 0x7fff) | (old & PCI_PM_CTRL_PME_STATUS));
		if (val & PCI_PM_CTRL_PME_STATUS)
			now &= ~PCI_PM_CTRL_PME_STATUS;
		now = static_cast<u16>((now & ~PCI_PM_CTRL_NO_SOFT_RESET) | (old & PCI_PM_CTRL_NO_SOFT_RESET));
		put(f, where, 2, now);
		// Out of D3hot without No_Soft_Reset: the function was reset.
		if ((old & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && (now & PCI_PM_CTRL_STATE_MASK) == PCI_D0 &&
		    !(old & PCI_PM_CTRL_NO_SOFT_RESET)) {
			for (int bar = 0; bar < 6; bar++)
				put(f, PCI_BASE_ADDRESS_0 + 4 * bar, 4, 0);
		}
		return PCIBIOS_SUCCESSFUL;
	}
	const bool has_pcie = get(f, PCIE_POS, 1) == PCI_CAP_ID_EXP;
	if (has_pcie && where == PCIE_POS + PCI_EXP_DEVCTL && size == 2 && (val & PCI_EXP_DEVCTL_BCR_FLR)) {
		f.flr_count++;
		reset_function(f);
		return PCIBIOS_SUCCESSFUL;
	}
	put(f, where, size, val);
	if (where == PCI_BRIDGE_CONTROL && (val & PCI_BRIDGE_CTL_BUS_RESET)) {
		f.sbr_count++;
		Bus *below = b == buses[0] ? buses[1] : nullptr;
		if (below)
			for (Function &c : below->funcs)
				if (c.present)
					reset_function(c);
	}
	return PCIBIOS_SUCCESSFUL;
}

constinit struct pci_ops fake_ops = {fake_read, fake_write};

void init_bus(Bus &b, u8 number, struct pci_bus *parent)
{
	pci_standin::init_bus(&b.bus, &fake_ops, number, nullptr);
	b.bus.parent = parent;
	INIT_LIST_HEAD(&b.bus.resources);
	b.bus.busn_res.start = number;
	b.bus.busn_res.end = number;
}

void release_fake(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	pci_free_cap_save_buffers(pdev);
	kfree(pdev);
}

} // namespace

void make_function(Function &f, u16 device, u32 class_, u8 hdr_type, u16 pmc, int pcie_type)
{
	memset(&f.cfg, 0, sizeof(f.cfg));
	put(f, PCI_VENDOR_ID, 2, VENDOR);
	put(f, PCI_DEVICE_ID, 2, device);
	put(f, PCI_CLASS_REVISION, 4, class_ << 8);
	put(f, PCI_HEADER_TYPE, 1, hdr_type);
	put(f, PCI_INTERRUPT_PIN, 1, 1);
	if (pmc) {
		f.cfg.add_capability(PM_POS, PCI_CAP_ID_PM);
		put(f, PM_POS + PCI_PM_PMC, 2, pmc);
	}
	if (pcie_type >= 0) {
		f.cfg.add_capability(PCIE_POS, PCI_CAP_ID_EXP);
		put(f, PCIE_POS + PCI_EXP_FLAGS, 2, static_cast<u32>(2 | (pcie_type << 4)));
		// FLR, 256-byte payload supported.
		put(f, PCIE_POS + PCI_EXP_DEVCAP, 4, PCI_EXP_DEVCAP_FLR | 1);
		put(f, PCIE_POS + PCI_EXP_DEVCTL, 2, 0x2810); // 128-byte payload, 512-byte read request
	}
	f.power_on = f.cfg;
	f.present = true;
	f.bars_stuck = false;
	f.cacheline_ro = false;
	f.flr_count = 0;
	f.sbr_count = 0;
	f.dev = nullptr;
}

Hierarchy::Hierarchy()
{
	root_ = static_cast<Bus *>(kzalloc(sizeof(Bus), GFP_KERNEL));
	child_ = static_cast<Bus *>(kzalloc(sizeof(Bus), GFP_KERNEL));
	if (!ok())
		return;
	init_bus(*root_, 0x7d, nullptr);
	init_bus(*child_, 0x7c, &root_->bus);
	buses[0] = root_;
	buses[1] = child_;
}

Hierarchy::~Hierarchy()
{
	Bus *const order[] = {child_, root_};
	for (Bus *b : order) {
		if (!b)
			continue;
		for (Function &f : b->funcs)
			if (f.dev) {
				list_del(&f.dev->bus_list);
				put_device(&f.dev->dev);
				f.dev = nullptr;
			}
	}
	buses[0] = buses[1] = nullptr;
	kfree(child_);
	kfree(root_);
}

bool Hierarchy::add_devices()
{
	if (!ok())
		return false;
	Bus *const order[] = {root_, child_};
	for (Bus *b : order) {
		for (unsigned int fn = 0; fn < MAX_FUNCS; fn++) {
			Function &f = b->funcs[fn];
			if (!f.present)
				continue;
			auto *dev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
			if (!dev)
				return false;
			INIT_LIST_HEAD(&dev->bus_list);
			dev->bus = &b->bus;
			dev->devfn = fn;
			dev->vendor = VENDOR;
			dev->device = static_cast<u16>(get(f, PCI_DEVICE_ID, 2));
			dev->class_ = get(f, PCI_CLASS_REVISION, 4) >> 8;
			dev->hdr_type = static_cast<u8>(get(f, PCI_HEADER_TYPE, 1) & 0x7f);
			dev->multifunction = fn > 0 || b->funcs[1].present;
			dev->pin = static_cast<u8>(get(f, PCI_INTERRUPT_PIN, 1));
			dev->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
			dev->current_state = PCI_UNKNOWN;
			dev->rom_base_reg = dev->hdr_type == PCI_HEADER_TYPE_BRIDGE ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS;
			device_initialize(&dev->dev);
			dev->dev.release = release_fake;
			dev_set_name(&dev->dev, "0000:%02x:00.%u", b->bus.number, fn);
			if (get(f, PCIE_POS, 1) == PCI_CAP_ID_EXP) {
				dev->pcie_cap = PCIE_POS;
				dev->pcie_flags_reg = static_cast<u16>(get(f, PCIE_POS + PCI_EXP_FLAGS, 2));
				dev->pcie_mpss = get(f, PCIE_POS + PCI_EXP_DEVCAP, 1) & 7;
			}
			pci_allocate_cap_save_buffers(dev);
			pci_pm_init(dev);
			pci_update_current_state(dev, PCI_D0);
			list_add_tail(&dev->bus_list, &b->bus.devices);
			f.dev = dev;
		}
	}
	if (root_->funcs[0].dev && root_->funcs[0].dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
		root_->funcs[0].dev->subordinate = &child_->bus;
		child_->bus.self = root_->funcs[0].dev;
	}
	return true;
}

} // namespace pci_fake
