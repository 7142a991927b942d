// The basic services drivers and the rest of the core call on a function:
// capability search, enabling with a count and with the bridges above,
// bus mastering, memory-write-invalidate, INTx control, BAR regions (also
// managed), the PCI Express and PCI-X transfer sizes, ARI forwarding,
// interrupt-pin swizzling, VGA routing and a few queries.
//
// Enabling counts: the hardware is enabled when the count goes 0 -> 1 and
// disabled when it goes 1 -> 0. A bridge enabled on behalf of a device
// below takes one count then and only then.
#include "core.h"

#include <varno/pci_acs.h>

#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/devres.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/iomap.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/pci_pm_rules.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

using pci_core::upstream_bridge;

extern "C" {
unsigned int pcibios_max_latency = 255;
bool pcie_ari_disabled = false;
enum pcie_bus_config_types pcie_bus_config = PCIE_BUS_TUNE_OFF;
}

namespace {

// Walk budget of the standard list: 48 capabilities of 4 bytes fill the
// 192 bytes after the header, so a longer walk is a loop.
constexpr int PCI_FIND_CAP_TTL = 48;
// Extended headers that fit in 4096 - 256 bytes.
constexpr int PCI_EXT_CAP_TTL = (4096 - 256) / 8;

int find_next_cap_ttl(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap, int *ttl)
{
	u8 p = 0;
	pci_bus_read_config_byte(bus, devfn, pos, &p);
	while ((*ttl)-- > 0) {
		if (p < 0x40)
			break;
		p &= ~3;
		u8 id = 0;
		pci_bus_read_config_byte(bus, devfn, p + PCI_CAP_LIST_ID, &id);
		if (id == 0xff)
			break;
		if (id == cap)
			return p;
		pci_bus_read_config_byte(bus, devfn, p + PCI_CAP_LIST_NEXT, &p);
	}
	return 0;
}

int find_next_cap(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap)
{
	int ttl = PCI_FIND_CAP_TTL;
	return find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

// The register holding the head of the list, 0 when there is none.
int find_cap_start(struct pci_bus *bus, unsigned int devfn, u8 hdr_type)
{
	u16 status = 0;
	pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
	if (!(status & PCI_STATUS_CAP_LIST))
		return 0;
	switch (hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
	case PCI_HEADER_TYPE_BRIDGE:
		return PCI_CAPABILITY_LIST;
	case PCI_HEADER_TYPE_CARDBUS:
		return PCI_CB_CAPABILITY_LIST;
	default:
		return 0;
	}
}

int find_next_ht_cap(struct pci_dev *dev, int pos, int ht_cap)
{
	int ttl = PCI_FIND_CAP_TTL;
	if (pos)
		pos = find_next_cap_ttl(dev->bus, dev->devfn, static_cast<u8>(pos + PCI_CAP_LIST_NEXT), PCI_CAP_ID_HT,
					&ttl);
	while (pos) {
		u8 type = 0;
		if (pci_read_config_byte(dev, pos + 3, &type) != PCIBIOS_SUCCESSFUL)
			break;
		if (pci_pm_rules::ht_type_matches(type, static_cast<u8>(ht_cap)))
			return pos;
		pos = find_next_cap_ttl(dev->bus, dev->devfn, static_cast<u8>(pos + PCI_CAP_LIST_NEXT), PCI_CAP_ID_HT,
					&ttl);
	}
	return 0;
}

} // namespace

extern "C" {

int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap)
{
	return find_next_cap(dev->bus, dev->devfn, static_cast<u8>(pos + PCI_CAP_LIST_NEXT), cap);
}
EXPORT_SYMBOL_GPL(pci_find_next_capability);

int pci_find_capability(struct pci_dev *dev, int cap)
{
	const int pos = find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
	return pos ? find_next_cap(dev->bus, dev->devfn, static_cast<u8>(pos), cap) : 0;
}
EXPORT_SYMBOL(pci_find_capability);

int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap)
{
	u8 hdr_type = 0;
	pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
	const int pos = find_cap_start(bus, devfn, hdr_type & 0x7f);
	return pos ? find_next_cap(bus, devfn, static_cast<u8>(pos), cap) : 0;
}
EXPORT_SYMBOL(pci_bus_find_capability);

int pci_find_next_ext_capability(struct pci_dev *dev, int start, int cap)
{
	if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
		return 0;
	int pos = start ? start : PCI_CFG_SPACE_SIZE;
	u32 header = 0;
	if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL || header == 0)
		return 0;
	for (int ttl = PCI_EXT_CAP_TTL; ttl > 0; ttl--) {
		if (static_cast<int>(header & 0xffff) == cap && pos != start)
			return pos;
		pos = static_cast<int>((header >> 20) & ~3u);
		if (pos < PCI_CFG_SPACE_SIZE)
			break;
		if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
			break;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(pci_find_next_ext_capability);

int pci_find_ext_capability(struct pci_dev *dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }
EXPORT_SYMBOL_GPL(pci_find_ext_capability);

int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap)
{
	return find_next_ht_cap(dev, pos, ht_cap);
}
EXPORT_SYMBOL_GPL(pci_find_next_ht_capability);

int pci_find_ht_capability(struct pci_dev *dev, int ht_cap)
{
	const int start = find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
	if (!start)
		return 0;
	const int pos = find_next_cap(dev->bus, dev->devfn, static_cast<u8>(start), PCI_CAP_ID_HT);
	if (!pos)
		return 0;
	u8 type = 0;
	if (pci_read_config_byte(dev, pos + 3, &type) == PCIBIOS_SUCCESSFUL &&
	    pci_pm_rules::ht_type_matches(type, static_cast<u8>(ht_cap)))
		return pos;
	return find_next_ht_cap(dev, pos, ht_cap);
}
EXPORT_SYMBOL_GPL(pci_find_ht_capability);

struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res)
{
	struct pci_bus *bus = dev->bus;
	auto try_window = [res](struct resource *r) -> struct resource * {
		if (!r || !res->start || resource_type(r) != resource_type(res))
			return nullptr;
		if (!resource_contains(r, res))
			return nullptr;
		// A prefetchable window holds no non-prefetchable BAR.
		if ((r->flags & RESF_PREFETCH) && !(res->flags & RESF_PREFETCH))
			return reinterpret_cast<struct resource *>(-1);
		return r;
	};
	for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++) {
		if (struct resource *r = try_window(bus->resource[i]))
			return r == reinterpret_cast<struct resource *>(-1) ? nullptr : r;
	}
	struct pci_bus_resource *bus_res;
	list_for_each_entry(bus_res, &bus->resources, list)
	{
		if (struct resource *r = try_window(bus_res->res))
			return r == reinterpret_cast<struct resource *>(-1) ? nullptr : r;
	}
	return nullptr;
}
EXPORT_SYMBOL(pci_find_parent_resource);

int pci_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type)
{
	if (resno >= 0 && resno <= PCI_STD_RESOURCE_END) {
		*type = pci_bar_unknown;
		return PCI_BASE_ADDRESS_0 + 4 * resno;
	}
	if (resno == PCI_ROM_RESOURCE) {
		*type = pci_bar_mem32;
		return dev->rom_base_reg;
	}
	if (resno >= PCI_IOV_RESOURCES && resno <= PCI_IOV_RESOURCE_END)
		return pci_iov_resource_bar(dev, resno, type);
	dev_err(&dev->dev, "BAR %d: invalid resource\n", resno);
	return 0;
}

int pci_select_bars(struct pci_dev *dev, unsigned long flags)
{
	int bars = 0;
	for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++)
		if (pci_resource_flags(dev, i) & flags)
			bars |= 1 << i;
	return bars;
}
EXPORT_SYMBOL(pci_select_bars);

} // extern "C"

// Managed devices: one record per device, released with the binding.
namespace {

void pcim_release(struct device *gendev, void *res);

struct pci_devres *find_pci_dr(struct pci_dev *pdev)
{
	if (!pdev->is_managed)
		return nullptr;
	return static_cast<struct pci_devres *>(devres_find(&pdev->dev, pcim_release, nullptr, nullptr));
}

struct pci_devres *get_pci_dr(struct pci_dev *pdev)
{
	if (struct pci_devres *dr = static_cast<struct pci_devres *>(devres_find(&pdev->dev, pcim_release, nullptr, nullptr)))
		return dr;
	auto *new_dr = static_cast<struct pci_devres *>(devres_alloc(pcim_release, sizeof(struct pci_devres), GFP_KERNEL));
	if (!new_dr)
		return nullptr;
	devres_add(&pdev->dev, new_dr);
	return new_dr;
}

void pcim_release(struct device *gendev, void *res)
{
	struct pci_dev *dev = to_pci_dev(gendev);
	auto *this_dr = static_cast<struct pci_devres *>(res);
	if (dev->msi_enabled)
		pci_disable_msi(dev);
	if (dev->msix_enabled)
		pci_disable_msix(dev);
	for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++)
		if (this_dr->region_mask & (1u << i))
			pci_release_region(dev, i);
	if (this_dr->restore_intx)
		pci_intx(dev, !this_dr->orig_intx);
	if (this_dr->enabled && !this_dr->pinned)
		pci_disable_device(dev);
}

// The resources 0-6 and 13-16 (not the SR-IOV BARs) of the given kinds.
int enable_mask(struct pci_dev *dev, unsigned long flags)
{
	int bars = 0;
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	for (int i = PCI_BRIDGE_RESOURCES; i < DEVICE_COUNT_RESOURCE; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	return bars;
}

int do_pci_enable_device(struct pci_dev *dev, int bars)
{
	const int err = pci_set_power_state(dev, PCI_D0);
	if (err < 0 && err != -EIO)
		return err;
	if (struct pci_dev *bridge = upstream_bridge(dev))
		pcie_aspm_powersave_config_link(bridge);
	if (const int rc = pcibios_enable_device(dev, bars); rc < 0)
		return rc;
	pci_fixup_device(pci_fixup_enable, dev);
	if (dev->msi_enabled || dev->msix_enabled)
		return 0;
	u8 pin = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (pin) {
		u16 cmd = 0;
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & PCI_COMMAND_INTX_DISABLE)
			pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INTX_DISABLE);
	}
	return 0;
}

void enable_bridge(struct pci_dev *dev)
{
	if (struct pci_dev *bridge = upstream_bridge(dev))
		enable_bridge(bridge);
	if (atomic_read(&dev->enable_cnt) > 0) {
		if (!dev->is_busmaster)
			pci_set_master(dev);
		return;
	}
	if (const int retval = pci_enable_device(dev))
		dev_err(&dev->dev, "Error enabling bridge (%d), continuing\n", retval);
	pci_set_master(dev);
}

int pci_enable_device_flags(struct pci_dev *dev, unsigned long flags)
{
	// The power state is read first: firmware may have left the
	// function in a low-power state.
	if (dev->pm_cap) {
		u16 pmcsr = 0;
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
		dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	}
	if (atomic_inc_return(&dev->enable_cnt) > 1)
		return 0;
	if (struct pci_dev *bridge = upstream_bridge(dev))
		enable_bridge(bridge);
	const int err = do_pci_enable_device(dev, enable_mask(dev, flags));
	if (err < 0)
		atomic_dec(&dev->enable_cnt);
	return err;
}

void set_bus_master(struct pci_dev *dev, bool enable)
{
	u16 old_cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
	const u16 cmd = enable ? (old_cmd | PCI_COMMAND_MASTER) : (old_cmd & ~PCI_COMMAND_MASTER);
	if (cmd != old_cmd) {
		dev_dbg(&dev->dev, "%s bus mastering\n", enable ? "enabling" : "disabling");
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	dev->is_busmaster = enable;
}

void pcibios_set_master(struct pci_dev *dev)
{
	if (pci_is_pcie(dev))
		return;
	u8 lat = 0;
	pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
	const u8 want = pci_pm_rules::master_latency(lat, pcibios_max_latency);
	if (want != lat)
		pci_write_config_byte(dev, PCI_LATENCY_TIMER, want);
}

} // namespace

extern "C" {

int pci_enable_device_io(struct pci_dev *dev) { return pci_enable_device_flags(dev, RESF_IO); }
EXPORT_SYMBOL(pci_enable_device_io);

int pci_enable_device_mem(struct pci_dev *dev) { return pci_enable_device_flags(dev, RESF_MEM); }
EXPORT_SYMBOL(pci_enable_device_mem);

int pci_enable_device(struct pci_dev *dev) { return pci_enable_device_flags(dev, RESF_MEM | RESF_IO); }
EXPORT_SYMBOL(pci_enable_device);

// After resume: the enable again for all resources, without counting.
int pci_reenable_device(struct pci_dev *dev)
{
	if (atomic_read(&dev->enable_cnt) > 0)
		return do_pci_enable_device(dev, (1 << DEVICE_COUNT_RESOURCE) - 1);
	return 0;
}
EXPORT_SYMBOL(pci_reenable_device);

int pcim_enable_device(struct pci_dev *pdev)
{
	struct pci_devres *dr = get_pci_dr(pdev);
	if (!dr)
		return -ENOMEM;
	if (dr->enabled)
		return 0;
	const int rc = pci_enable_device(pdev);
	if (!rc) {
		pdev->is_managed = 1;
		dr->enabled = 1;
	}
	return rc;
}
EXPORT_SYMBOL(pcim_enable_device);

void pcim_pin_device(struct pci_dev *pdev)
{
	struct pci_devres *dr = find_pci_dr(pdev);
	WARN_ON(!dr || !dr->enabled);
	if (dr)
		dr->pinned = 1;
}
EXPORT_SYMBOL(pcim_pin_device);

bool pci_command_master_off(struct pci_dev *dev)
{
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_MASTER))
		return false;
	pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
	return true;
}

void pci_disable_enabled_device(struct pci_dev *dev)
{
	if (atomic_read(&dev->enable_cnt) <= 0)
		return;
	pci_command_master_off(dev);
	pcibios_disable_device(dev);
}
EXPORT_SYMBOL(pci_disable_enabled_device);

void pci_disable_device(struct pci_dev *dev)
{
	if (struct pci_devres *dr = find_pci_dr(dev))
		dr->enabled = 0;
	WARN_ONCE(atomic_read(&dev->enable_cnt) <= 0, "%s %s: disabling already-disabled device",
		  dev_driver_string(&dev->dev), dev_name(&dev->dev));
	// An unmatched disable must not drive the count below zero: the next
	// enable would then not enable the hardware.
	if (atomic_read(&dev->enable_cnt) <= 0)
		return;
	if (atomic_dec_return(&dev->enable_cnt) != 0)
		return;
	pci_command_master_off(dev);
	pcibios_disable_device(dev);
	dev->is_busmaster = 0;
}
EXPORT_SYMBOL(pci_disable_device);

void pci_set_master(struct pci_dev *dev)
{
	set_bus_master(dev, true);
	pcibios_set_master(dev);
}
EXPORT_SYMBOL(pci_set_master);

void pci_clear_master(struct pci_dev *dev) { set_bus_master(dev, false); }
EXPORT_SYMBOL(pci_clear_master);

int pci_set_cacheline_size(struct pci_dev *dev)
{
	if (!pci_cache_line_size)
		return -EINVAL;
	u8 cacheline_size = 0;
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	if (cacheline_size >= pci_cache_line_size && (cacheline_size % pci_cache_line_size) == 0)
		return 0;
	pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	if (cacheline_size == pci_cache_line_size)
		return 0;
	dev_dbg(&dev->dev, "cache line size of %d is not supported\n", pci_cache_line_size << 2);
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(pci_set_cacheline_size);

int pci_set_mwi(struct pci_dev *dev)
{
	if (const int rc = pci_set_cacheline_size(dev))
		return rc;
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_INVALIDATE)) {
		dev_dbg(&dev->dev, "enabling Mem-Wr-Inval\n");
		pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_INVALIDATE);
	}
	return 0;
}
EXPORT_SYMBOL(pci_set_mwi);

int pci_try_set_mwi(struct pci_dev *dev) { return pci_set_mwi(dev); }
EXPORT_SYMBOL(pci_try_set_mwi);

void pci_clear_mwi(struct pci_dev *dev)
{
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_INVALIDATE)
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INVALIDATE);
}
EXPORT_SYMBOL(pci_clear_mwi);

void pci_intx(struct pci_dev *pdev, int enable)
{
	u16 pci_command = 0;
	pci_read_config_word(pdev, PCI_COMMAND, &pci_command);
	const u16 new_cmd =
		enable ? (pci_command & ~PCI_COMMAND_INTX_DISABLE) : (pci_command | PCI_COMMAND_INTX_DISABLE);
	if (new_cmd == pci_command)
		return;
	pci_write_config_word(pdev, PCI_COMMAND, new_cmd);
	struct pci_devres *dr = find_pci_dr(pdev);
	// The state before the first change: a change that enables INTx
	// found it disabled.
	if (dr && !dr->restore_intx) {
		dr->restore_intx = 1;
		dr->orig_intx = enable ? 1 : 0;
	}
}
EXPORT_SYMBOL_GPL(pci_intx);

bool pci_intx_mask_supported(struct pci_dev *dev)
{
	if (dev->broken_intx_masking)
		return false;
	pci_cfg_access_lock(dev);
	bool mask_supported = false;
	u16 orig = 0, readback = 0;
	pci_read_config_word(dev, PCI_COMMAND, &orig);
	pci_write_config_word(dev, PCI_COMMAND, orig ^ PCI_COMMAND_INTX_DISABLE);
	pci_read_config_word(dev, PCI_COMMAND, &readback);
	if ((orig ^ readback) & ~PCI_COMMAND_INTX_DISABLE) {
		dev_err(&dev->dev, "Command register changed from 0x%x to 0x%x: driver or hardware bug?\n", orig,
			readback);
	} else if ((orig ^ readback) & PCI_COMMAND_INTX_DISABLE) {
		mask_supported = true;
		pci_write_config_word(dev, PCI_COMMAND, orig);
	}
	pci_cfg_access_unlock(dev);
	return mask_supported;
}
EXPORT_SYMBOL_GPL(pci_intx_mask_supported);

} // extern "C"

namespace {

// Masks or unmasks INTx only when the pending bit says the interrupt is
// (mask) or is not (unmask) this device's. One dword read gives command
// and status together; pci_lock keeps another access out between the
// read and the write.
bool check_and_set_intx_mask(struct pci_dev *dev, bool mask)
{
	RawSpinLockIrqSaveGuard guard(pci_lock);
	struct pci_bus *bus = dev->bus;
	u32 cmd_status_dword = 0;
	bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status_dword);
	const bool irq_pending = (cmd_status_dword >> 16) & PCI_STATUS_INTERRUPT;
	if (mask != irq_pending)
		return false;
	const u16 origcmd = static_cast<u16>(cmd_status_dword);
	u16 newcmd = origcmd & ~PCI_COMMAND_INTX_DISABLE;
	if (mask)
		newcmd |= PCI_COMMAND_INTX_DISABLE;
	if (newcmd != origcmd)
		bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, newcmd);
	return true;
}

int request_region_flags(struct pci_dev *pdev, int bar, const char *res_name, int exclusive)
{
	if (pci_resource_len(pdev, bar) == 0 ||
	    (pci_resource_start(pdev, bar) == 0 && pdev->resource[bar].end == 0))
		return 0;
	const resource_size_t start = pci_resource_start(pdev, bar), len = pci_resource_len(pdev, bar);
	bool claimed = true;
	if (pci_resource_flags(pdev, bar) & RESF_IO)
		claimed = request_region(start, len, res_name) != nullptr;
	else if (pci_resource_flags(pdev, bar) & RESF_MEM)
		claimed = __request_region(&iomem_resource, start, len, res_name, exclusive) != nullptr;
	if (!claimed) {
		dev_warn(&pdev->dev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
		return -EBUSY;
	}
	if (struct pci_devres *dr = find_pci_dr(pdev))
		dr->region_mask |= 1u << bar;
	return 0;
}

int request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name, int excl)
{
	for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
		if (!(bars & (1 << i)))
			continue;
		if (request_region_flags(pdev, i, res_name, excl)) {
			while (--i >= 0)
				if (bars & (1 << i))
					pci_release_region(pdev, i);
			return -EBUSY;
		}
	}
	return 0;
}

} // namespace

extern "C" {

bool pci_check_and_mask_intx(struct pci_dev *dev) { return check_and_set_intx_mask(dev, true); }
EXPORT_SYMBOL_GPL(pci_check_and_mask_intx);

bool pci_check_and_unmask_intx(struct pci_dev *dev) { return check_and_set_intx_mask(dev, false); }
EXPORT_SYMBOL_GPL(pci_check_and_unmask_intx);

void pci_msi_off(struct pci_dev *dev)
{
	u16 control = 0;
	if (const int pos = pci_find_capability(dev, PCI_CAP_ID_MSI)) {
		pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
		pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control & ~PCI_MSI_FLAGS_ENABLE);
	}
	if (const int pos = pci_find_capability(dev, PCI_CAP_ID_MSIX)) {
		pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
		pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control & ~PCI_MSIX_FLAGS_ENABLE);
	}
}
EXPORT_SYMBOL_GPL(pci_msi_off);

void pci_release_region(struct pci_dev *pdev, int bar)
{
	if (pci_resource_len(pdev, bar) == 0)
		return;
	if (pci_resource_flags(pdev, bar) & RESF_IO)
		release_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	else if (pci_resource_flags(pdev, bar) & RESF_MEM)
		release_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	if (struct pci_devres *dr = find_pci_dr(pdev))
		dr->region_mask &= ~(1u << bar);
}
EXPORT_SYMBOL(pci_release_region);

int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name)
{
	return request_region_flags(pdev, bar, res_name, 0);
}
EXPORT_SYMBOL(pci_request_region);

int pci_request_region_exclusive(struct pci_dev *pdev, int bar, const char *res_name)
{
	return request_region_flags(pdev, bar, res_name, static_cast<int>(RESF_EXCLUSIVE));
}
EXPORT_SYMBOL(pci_request_region_exclusive);

void pci_release_selected_regions(struct pci_dev *pdev, int bars)
{
	for (int i = 0; i <= PCI_STD_RESOURCE_END; i++)
		if (bars & (1 << i))
			pci_release_region(pdev, i);
}
EXPORT_SYMBOL(pci_release_selected_regions);

int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name)
{
	return request_selected_regions(pdev, bars, res_name, 0);
}
EXPORT_SYMBOL(pci_request_selected_regions);

int pci_request_selected_regions_exclusive(struct pci_dev *pdev, int bars, const char *res_name)
{
	return request_selected_regions(pdev, bars, res_name, static_cast<int>(RESF_EXCLUSIVE));
}
EXPORT_SYMBOL(pci_request_selected_regions_exclusive);

void pci_release_regions(struct pci_dev *pdev) { pci_release_selected_regions(pdev, (1 << 6) - 1); }
EXPORT_SYMBOL(pci_release_regions);

int pci_request_regions(struct pci_dev *pdev, const char *res_name)
{
	return pci_request_selected_regions(pdev, (1 << 6) - 1, res_name);
}
EXPORT_SYMBOL(pci_request_regions);

int pci_request_regions_exclusive(struct pci_dev *pdev, const char *res_name)
{
	return pci_request_selected_regions_exclusive(pdev, (1 << 6) - 1, res_name);
}
EXPORT_SYMBOL(pci_request_regions_exclusive);

void __iomem *pci_ioremap_bar(struct pci_dev *pdev, int bar)
{
	if (WARN_ON(bar < 0 || bar > PCI_STD_RESOURCE_END || !(pci_resource_flags(pdev, bar) & RESF_MEM)))
		return nullptr;
	return ioremap_nocache(pci_resource_start(pdev, bar), static_cast<unsigned long>(pci_resource_len(pdev, bar)));
}
EXPORT_SYMBOL_GPL(pci_ioremap_bar);

int pcie_get_mps(struct pci_dev *dev)
{
	u16 ctl = 0;
	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}
EXPORT_SYMBOL(pcie_get_mps);

int pcie_set_mps(struct pci_dev *dev, int mps)
{
	const int v = pci_pm_rules::size_code(mps, pci_pm_rules::PCIE_SIZE_MIN);
	if (v < 0 || v > dev->pcie_mpss)
		return -EINVAL;
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD,
						  static_cast<u16>(v << 5));
}
EXPORT_SYMBOL(pcie_set_mps);

int pcie_get_readrq(struct pci_dev *dev)
{
	u16 ctl = 0;
	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}
EXPORT_SYMBOL(pcie_get_readrq);

int pcie_set_readrq(struct pci_dev *dev, int rq)
{
	if (pci_pm_rules::size_code(rq, pci_pm_rules::PCIE_SIZE_MIN) < 0)
		return -EINVAL;
	// Under the performance setting a read request may not exceed the
	// payload size the device sends.
	if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
		const int mps = pcie_get_mps(dev);
		if (mps < rq)
			rq = mps;
	}
	const int v = pci_pm_rules::size_code(rq, pci_pm_rules::PCIE_SIZE_MIN);
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ,
						  static_cast<u16>(v << 12));
}
EXPORT_SYMBOL(pcie_set_readrq);

int pcie_get_minimum_link(struct pci_dev *dev, unsigned char *speed, unsigned char *width)
{
	*speed = PCI_SPEED_UNKNOWN;
	*width = 0xff;
	while (dev) {
		u16 lnksta = 0;
		if (const int ret = pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta))
			return ret;
		unsigned char next_speed = PCI_SPEED_UNKNOWN;
		switch (lnksta & PCI_EXP_LNKSTA_CLS) {
		case 1:
			next_speed = PCIE_SPEED_2_5GT;
			break;
		case 2:
			next_speed = PCIE_SPEED_5_0GT;
			break;
		case 3:
			next_speed = PCIE_SPEED_8_0GT;
			break;
		default:
			break;
		}
		const unsigned char next_width = static_cast<unsigned char>((lnksta & PCI_EXP_LNKSTA_NLW) >> 4);
		if (next_speed < *speed)
			*speed = next_speed;
		if (next_width < *width)
			*width = next_width;
		dev = dev->bus->self;
	}
	return 0;
}
EXPORT_SYMBOL(pcie_get_minimum_link);

} // extern "C"

namespace {

// 512 << the two-bit size field at `shift` of the PCI-X register at
// `where` (the status dword or the command word); -EINVAL without the
// capability or when the read fails.
template <typename T>
int pcix_mmrbc_field(struct pci_dev *dev, int where, int shift)
{
	const int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	T value = 0;
	int err;
	if constexpr (sizeof(T) == 4)
		err = pci_read_config_dword(dev, cap + where, &value);
	else
		err = pci_read_config_word(dev, cap + where, &value);
	if (err)
		return -EINVAL;
	return 512 << ((value >> shift) & 3);
}

} // namespace

extern "C" {

int pcix_get_max_mmrbc(struct pci_dev *dev) { return pcix_mmrbc_field<u32>(dev, PCI_X_STATUS, 21); }
EXPORT_SYMBOL(pcix_get_max_mmrbc);

int pcix_get_mmrbc(struct pci_dev *dev) { return pcix_mmrbc_field<u16>(dev, PCI_X_CMD, 2); }
EXPORT_SYMBOL(pcix_get_mmrbc);

int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc)
{
	const int v = pci_pm_rules::size_code(mmrbc, pci_pm_rules::PCIX_MMRBC_MIN);
	if (v < 0)
		return -EINVAL;
	const int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	u32 stat = 0;
	if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	if (v > static_cast<int>((stat >> 21) & 3))
		return -E2BIG;
	u16 cmd = 0;
	if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;
	const int o = (cmd >> 2) & 3;
	if (o == v)
		return 0;
	if (v > o && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC))
		return -EIO;
	cmd = static_cast<u16>((cmd & ~(3u << 2)) | (static_cast<u16>(v) << 2));
	if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd))
		return -EIO;
	return 0;
}
EXPORT_SYMBOL(pcix_set_mmrbc);

void pci_configure_ari(struct pci_dev *dev)
{
	if (pcie_ari_disabled || !pci_is_pcie(dev) || dev->devfn)
		return;
	struct pci_dev *bridge = upstream_bridge(dev);
	if (!bridge)
		return;
	u32 cap = 0;
	pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
	if (!(cap & PCI_EXP_DEVCAP2_ARI))
		return;
	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
		pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ARI);
		bridge->ari_enabled = 1;
	} else {
		pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI, 0);
		bridge->ari_enabled = 0;
	}
}

u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin)
{
	const bool ari = dev->bus->self && dev->bus->self->ari_enabled;
	return pci_pm_rules::swizzle_pin(pin, ari ? 0 : PCI_SLOT(dev->devfn));
}

int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge)
{
	u8 pin = dev->pin;
	if (pin == 0)
		return -1;
	while (!pci_core::is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->self;
	}
	*bridge = dev;
	return pin;
}

u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp)
{
	u8 pin = *pinp;
	while (!pci_core::is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->self;
	}
	*pinp = pin;
	return static_cast<u8>(PCI_SLOT(dev->devfn));
}
EXPORT_SYMBOL_GPL(pci_common_swizzle);

int pci_set_dma_max_seg_size(struct pci_dev *dev, unsigned int size)
{
	dev->dma_parms.max_segment_size = size;
	return 0;
}
EXPORT_SYMBOL(pci_set_dma_max_seg_size);

int pci_set_dma_seg_boundary(struct pci_dev *dev, unsigned long mask)
{
	dev->dma_parms.segment_boundary_mask = mask;
	return 0;
}
EXPORT_SYMBOL(pci_set_dma_seg_boundary);

bool pci_device_is_present(struct pci_dev *pdev)
{
	u16 v = 0;
	return pci_read_config_word(pdev, PCI_VENDOR_ID, &v) == PCIBIOS_SUCCESSFUL && v != 0xffff && v != 0;
}
EXPORT_SYMBOL_GPL(pci_device_is_present);

unsigned char pci_bus_max_busnr(struct pci_bus *bus)
{
	unsigned char max = static_cast<unsigned char>(bus->busn_res.end);
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node)
	{
		const unsigned char n = pci_bus_max_busnr(child);
		if (n > max)
			max = n;
	}
	return max;
}
EXPORT_SYMBOL_GPL(pci_bus_max_busnr);

// This platform has no PCI Express reset line of its own to drive.
int pcibios_set_pcie_reset_state(struct pci_dev *, int) { return -EINVAL; }

int pci_set_pcie_reset_state(struct pci_dev *dev, int state) { return pcibios_set_pcie_reset_state(dev, state); }
EXPORT_SYMBOL_GPL(pci_set_pcie_reset_state);

void pcibios_release_device(struct pci_dev *) {}
void pci_fixup_cardbus(struct pci_bus *) {}

} // extern "C"

namespace {
// The platform's VGA routing hook; null on this platform unless a
// platform driver installs one.
constinit arch_set_vga_state_t arch_set_vga_state = nullptr;
} // namespace

extern "C" {

void pci_register_set_vga_state(arch_set_vga_state_t func) { arch_set_vga_state = func; }
EXPORT_SYMBOL(pci_register_set_vga_state);

int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, unsigned int flags)
{
	WARN_ON((flags & PCI_VGA_STATE_CHANGE_DECODES) && (command_bits & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
	if (arch_set_vga_state) {
		if (const int rc = arch_set_vga_state(dev, decode, command_bits, flags))
			return rc;
	}
	if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
		u16 cmd = 0;
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		cmd = static_cast<u16>(decode ? cmd | command_bits : cmd & ~command_bits);
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGES))
		return 0;
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (!bridge)
			continue;
		u16 ctl = 0;
		pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
		ctl = static_cast<u16>(decode ? ctl | PCI_BRIDGE_CTL_VGA : ctl & ~PCI_BRIDGE_CTL_VGA);
		pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctl);
	}
	return 0;
}
EXPORT_SYMBOL(pci_set_vga_state);

} // extern "C"

// Access control services: isolation between the functions below a port,
// turned on once an IOMMU driver asks for it.
namespace {

constinit bool pci_acs_enable = false;

// Whether the capability turns on every requested flag it offers; egress
// control is never counted as hard-wired on.
bool acs_flags_enabled(struct pci_dev *pdev, u16 acs_flags)
{
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ACS);
	if (!pos)
		return false;
	u16 cap = 0, ctrl = 0;
	pci_read_config_word(pdev, pos + PCI_ACS_CAP, &cap);
	acs_flags &= static_cast<u16>(cap | PCI_ACS_EC);
	pci_read_config_word(pdev, pos + PCI_ACS_CTRL, &ctrl);
	return (ctrl & acs_flags) == acs_flags;
}

} // namespace

extern "C" {

void pci_request_acs(void) { pci_acs_enable = true; }

void pci_enable_acs(struct pci_dev *dev)
{
	if (!pci_acs_enable)
		return;
	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
	if (!pos) {
		pci_dev_specific_enable_acs(dev);
		return;
	}
	u16 cap = 0, ctrl = 0;
	pci_read_config_word(dev, pos + PCI_ACS_CAP, &cap);
	pci_read_config_word(dev, pos + PCI_ACS_CTRL, &ctrl);
	ctrl |= cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF);
	pci_write_config_word(dev, pos + PCI_ACS_CTRL, ctrl);
}

bool pci_acs_enabled(struct pci_dev *pdev, u16 acs_flags)
{
	const int ret = pci_dev_specific_acs_enabled(pdev, acs_flags);
	if (ret >= 0)
		return ret > 0;
	if (!pci_is_pcie(pdev))
		return false;
	switch (pci_pcie_type(pdev)) {
	case PCI_EXP_TYPE_PCIE_BRIDGE:
	case PCI_EXP_TYPE_PCI_BRIDGE:
	case PCI_EXP_TYPE_RC_EC:
		return false;
	case PCI_EXP_TYPE_DOWNSTREAM:
	case PCI_EXP_TYPE_ROOT_PORT:
		return acs_flags_enabled(pdev, acs_flags);
	case PCI_EXP_TYPE_ENDPOINT:
	case PCI_EXP_TYPE_LEG_END:
	case PCI_EXP_TYPE_UPSTREAM:
	case PCI_EXP_TYPE_RC_END:
		// A single function has no peer to isolate from.
		if (!pdev->multifunction)
			return true;
		return acs_flags_enabled(pdev, acs_flags);
	default:
		return true;
	}
}

bool pci_acs_path_enabled(struct pci_dev *start, struct pci_dev *end, u16 acs_flags)
{
	for (struct pci_dev *pdev = start;; pdev = pdev->bus->self) {
		if (!pci_acs_enabled(pdev, acs_flags))
			return false;
		if (pci_core::is_root_bus(pdev->bus))
			return end == nullptr;
		if (pdev == end)
			return true;
	}
}

} // extern "C"
