// A function's saved configuration state and its resets.
//
// The saved state is the 64-byte header, the PCI Express and PCI-X
// control registers and the virtual-channel registers with their
// arbitration tables; the capability buffers are allocated once at set-up
// and live until the device is released. Resets of a function, of a slot
// and of the bus below a bridge are offered with a probe mode that only
// tells whether a method exists.
//
// Lock order of a reset: the device's configuration access lock (user
// accesses wait on it), then its device-model mutex; a tree is locked
// parent device first, then its subordinate bus, and unlocked in the
// reverse order. Resets sleep (up to over a second).
#include "core.h"

#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/module.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/pci_pm_rules.h>
#include <varno/slab.h>
#include <varno/string.h>

using pci_core::is_bridge;
using pci_core::is_root_bus;

namespace {

// The PCI Express registers saved, in save and restore order.
constexpr int pcie_saved_regs[] = {PCI_EXP_DEVCTL, PCI_EXP_LNKCTL,  PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
				   PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2};
constexpr unsigned int PCI_EXP_SAVE_REGS = sizeof(pcie_saved_regs) / sizeof(pcie_saved_regs[0]);
static_assert(PCI_EXP_SAVE_REGS * sizeof(u16) == 14);

struct pci_cap_saved_state *find_saved_cap(struct pci_dev *dev, u16 cap, bool extended)
{
	struct pci_cap_saved_state *tmp;
	hlist_for_each_entry(tmp, &dev->saved_cap_space, next)
	{
		if (tmp->cap.cap_extended == extended && tmp->cap.cap_nr == cap)
			return tmp;
	}
	return nullptr;
}

u16 *saved_words(struct pci_cap_saved_state *s) { return reinterpret_cast<u16 *>(&s->cap.data[0]); }

int save_pcie_state(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return 0;
	struct pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
	if (!save_state) {
		dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcie_state");
		return -ENOMEM;
	}
	u16 *cap = saved_words(save_state);
	for (unsigned int i = 0; i < PCI_EXP_SAVE_REGS; i++)
		pcie_capability_read_word(dev, pcie_saved_regs[i], &cap[i]);
	return 0;
}

void restore_pcie_state(struct pci_dev *dev)
{
	struct pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
	if (!save_state)
		return;
	const u16 *cap = saved_words(save_state);
	for (unsigned int i = 0; i < PCI_EXP_SAVE_REGS; i++)
		pcie_capability_write_word(dev, pcie_saved_regs[i], cap[i]);
}

int save_pcix_state(struct pci_dev *dev)
{
	const int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!pos)
		return 0;
	struct pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
	if (!save_state) {
		dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcix_state");
		return -ENOMEM;
	}
	pci_read_config_word(dev, pos + PCI_X_CMD, saved_words(save_state));
	return 0;
}

void restore_pcix_state(struct pci_dev *dev)
{
	struct pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
	const int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!save_state || !pos)
		return;
	pci_write_config_word(dev, pos + PCI_X_CMD, saved_words(save_state)[0]);
}

// One dword of the header written back when it differs; BARs that do not
// take the value are retried with a millisecond between writes.
void restore_config_dword(struct pci_dev *pdev, int offset, u32 saved_val, int retry)
{
	u32 val = 0;
	pci_read_config_dword(pdev, offset, &val);
	if (val == saved_val)
		return;
	for (;;) {
		dev_dbg(&pdev->dev, "restoring config space at offset %#x (was %#x, writing %#x)\n", offset, val,
			saved_val);
		pci_write_config_dword(pdev, offset, saved_val);
		if (retry-- <= 0)
			return;
		pci_read_config_dword(pdev, offset, &val);
		if (val == saved_val)
			return;
		mdelay(1);
	}
}

void restore_config_space_range(struct pci_dev *pdev, int start, int end, int retry)
{
	for (int index = end; index >= start; index--)
		restore_config_dword(pdev, 4 * index, pdev->saved_config_space[index], retry);
}

void restore_config_space(struct pci_dev *pdev)
{
	if (pdev->hdr_type == PCI_HEADER_TYPE_NORMAL) {
		restore_config_space_range(pdev, 10, 15, 0);
		// The BARs before the command register that enables them.
		restore_config_space_range(pdev, 4, 9, 10);
		restore_config_space_range(pdev, 0, 3, 0);
	} else {
		restore_config_space_range(pdev, 0, 15, 0);
	}
}

// --- Virtual channels -------------------------------------------------

constexpr int PCI_VC_PORT_CAP1 = 0x04, PCI_VC_PORT_CAP2 = 0x08, PCI_VC_PORT_CTRL = 0x0C, PCI_VC_PORT_STATUS = 0x0E;
constexpr int PCI_VC_RES_CAP = 0x10, PCI_VC_RES_CTRL = 0x14, PCI_VC_RES_STATUS = 0x1A;
constexpr int PCI_CAP_VC_PER_VC_SIZEOF = 12;
constexpr u32 PCI_VC_RES_CTRL_ENABLE = 0x80000000u, PCI_VC_RES_CTRL_ID = 0x07000000u;
constexpr u32 PCI_VC_RES_CTRL_ARB_SELECT = 0x000E0000u, PCI_VC_RES_CTRL_LOAD_TABLE = 0x00010000u;
constexpr u16 PCI_VC_RES_STATUS_TABLE = 0x1, PCI_VC_RES_STATUS_NEGO = 0x2;
constexpr u16 PCI_VC_PORT_CTRL_LOAD_TABLE = 0x1, PCI_VC_PORT_STATUS_TABLE = 0x1;

struct vc_cap_kind {
	u16 id;
	const char *name;
};
constexpr vc_cap_kind vc_caps[] = {{PCI_EXT_CAP_ID_MFVC, "MFVC"}, {PCI_EXT_CAP_ID_VC, "VC"}, {PCI_EXT_CAP_ID_VC9, "VC9"}};

void vc_load_arb_table(struct pci_dev *dev, int pos)
{
	u16 ctrl = 0;
	pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
	pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl | PCI_VC_PORT_CTRL_LOAD_TABLE);
	if (pci_wait_for_pending(dev, pos + PCI_VC_PORT_STATUS, PCI_VC_PORT_STATUS_TABLE))
		return;
	dev_err(&dev->dev, "VC arbitration table failed to load\n");
}

void vc_load_port_arb_table(struct pci_dev *dev, int pos, int res)
{
	const int ctrl_pos = pos + PCI_VC_RES_CTRL + res * PCI_CAP_VC_PER_VC_SIZEOF;
	const int status_pos = pos + PCI_VC_RES_STATUS + res * PCI_CAP_VC_PER_VC_SIZEOF;
	u32 ctrl = 0;
	pci_read_config_dword(dev, ctrl_pos, &ctrl);
	pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_LOAD_TABLE);
	if (pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_TABLE))
		return;
	dev_err(&dev->dev, "VC%d port arbitration table failed to load\n", res);
}

// Enables a VC from the downstream end: the matching VC of the upstream
// bridge is cycled first so that both ends negotiate.
void vc_enable(struct pci_dev *dev, int pos, int res)
{
	const int ctrl_pos = pos + PCI_VC_RES_CTRL + res * PCI_CAP_VC_PER_VC_SIZEOF;
	const int status_pos = pos + PCI_VC_RES_STATUS + res * PCI_CAP_VC_PER_VC_SIZEOF;
	const int type = pci_pcie_type(dev);
	if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM)
		return;
	u32 ctrl = 0;
	pci_read_config_dword(dev, ctrl_pos, &ctrl);
	const u8 id = static_cast<u8>((ctrl & PCI_VC_RES_CTRL_ID) >> 24);
	struct pci_dev *link = nullptr;
	int status_pos2 = 0;
	u16 cap_id = 0;
	{
		u32 header = 0;
		pci_read_config_dword(dev, pos, &header);
		cap_id = static_cast<u16>(header & 0xffff);
	}
	if (cap_id != PCI_EXT_CAP_ID_VC9 && !is_root_bus(dev->bus)) {
		link = dev->bus->self;
		const int pos2 = pci_find_ext_capability(link, PCI_EXT_CAP_ID_VC);
		if (pos2) {
			u32 cap1 = 0;
			pci_read_config_dword(link, pos2 + PCI_VC_PORT_CAP1, &cap1);
			const int evcc = cap1 & 0x7;
			for (int i = 1; i <= evcc; i++) {
				const int cpos = pos2 + PCI_VC_RES_CTRL + i * PCI_CAP_VC_PER_VC_SIZEOF;
				u32 ctrl2 = 0;
				pci_read_config_dword(link, cpos, &ctrl2);
				if (static_cast<u8>((ctrl2 & PCI_VC_RES_CTRL_ID) >> 24) == id) {
					status_pos2 = pos2 + PCI_VC_RES_STATUS + i * PCI_CAP_VC_PER_VC_SIZEOF;
					if (ctrl2 & PCI_VC_RES_CTRL_ENABLE)
						pci_write_config_dword(link, cpos, ctrl2 & ~PCI_VC_RES_CTRL_ENABLE);
					pci_write_config_dword(link, cpos, ctrl2 | PCI_VC_RES_CTRL_ENABLE);
					break;
				}
			}
		}
	}
	pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_ENABLE);
	if (!pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_NEGO))
		dev_err(&dev->dev, "VC%d negotiation stuck pending\n", id);
	if (link && status_pos2 && !pci_wait_for_pending(link, status_pos2, PCI_VC_RES_STATUS_NEGO))
		dev_err(&link->dev, "VC%d negotiation stuck pending\n", id);
}

enum class VcPass { size, save, restore };

// One walk sizes, saves or restores a VC capability at pos: the length
// when sizing, else 0.
int vc_do_save_buffer(struct pci_dev *dev, int pos, struct pci_cap_saved_state *save_state, VcPass pass)
{
	u8 *buf = save_state ? reinterpret_cast<u8 *>(save_state->cap.data) : nullptr;
	int len = 0;
	u32 cap1 = 0, cap2 = 0;
	pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP1, &cap1);
	const int evcc = cap1 & 0x7;
	const int lpevcc = (cap1 >> 4) & 0x7;
	if (buf) {
		const int size = vc_do_save_buffer(dev, pos, nullptr, VcPass::size);
		if (static_cast<unsigned int>(size) != save_state->cap.size) {
			dev_err(&dev->dev, "VC save buffer size does not match @0x%x\n", pos);
			return -ENOMEM;
		}
	}
	auto dwords = [&](int where, int bytes) {
		for (int i = 0; i < bytes / 4; i++) {
			if (pass == VcPass::save)
				pci_read_config_dword(dev, where + i * 4, reinterpret_cast<u32 *>(buf + len) + i);
			else if (pass == VcPass::restore)
				pci_write_config_dword(dev, where + i * 4, reinterpret_cast<u32 *>(buf + len)[i]);
		}
	};
	// Port control first.
	if (pass == VcPass::save)
		pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, reinterpret_cast<u16 *>(buf));
	else if (pass == VcPass::restore)
		pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, *reinterpret_cast<u16 *>(buf));
	len += 2;
	pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP2, &cap2);
	const int vcarb_offset = static_cast<int>(((cap2 >> 24) & 0xff) * 16);
	if (lpevcc && vcarb_offset) {
		const int size = static_cast<int>(pci_pm_rules::vc_arb_table_bytes(cap2, static_cast<unsigned int>(lpevcc)));
		if (size && pass != VcPass::size) {
			dwords(pos + vcarb_offset, size);
			if (pass == VcPass::restore)
				vc_load_arb_table(dev, pos);
		}
		len += size;
	}
	for (int i = 0; i < evcc + 1; i++) {
		u32 cap = 0;
		pci_read_config_dword(dev, pos + PCI_VC_RES_CAP + i * PCI_CAP_VC_PER_VC_SIZEOF, &cap);
		const int parb_offset = static_cast<int>(((cap >> 24) & 0xff) * 16);
		if (parb_offset) {
			const int parb_size = static_cast<int>(pci_pm_rules::vc_port_arb_table_bytes(cap, cap1));
			if (parb_size && pass != VcPass::size)
				dwords(pos + parb_offset, parb_size);
			len += parb_size;
		}
		const int ctrl_pos = pos + PCI_VC_RES_CTRL + i * PCI_CAP_VC_PER_VC_SIZEOF;
		if (pass == VcPass::save) {
			pci_read_config_dword(dev, ctrl_pos, reinterpret_cast<u32 *>(buf + len));
		} else if (pass == VcPass::restore) {
			u32 ctrl = 0;
			pci_read_config_dword(dev, ctrl_pos, &ctrl);
			u32 tmp = 0;
			memcpy(&tmp, buf + len, 4);
			// The enable bit stays as the hardware has it until the VC
			// is enabled below.
			const u32 tmp_keep = (tmp & ~PCI_VC_RES_CTRL_ENABLE) | (ctrl & PCI_VC_RES_CTRL_ENABLE);
			pci_write_config_dword(dev, ctrl_pos, tmp_keep);
			if (tmp & PCI_VC_RES_CTRL_ARB_SELECT)
				vc_load_port_arb_table(dev, pos, i);
			if ((tmp ^ ctrl) & PCI_VC_RES_CTRL_ENABLE)
				vc_enable(dev, pos, i);
		}
		len += 4;
	}
	return pass == VcPass::size ? len : 0;
}

} // namespace

extern "C" {

struct pci_cap_saved_state *pci_find_saved_cap(struct pci_dev *dev, char cap)
{
	return find_saved_cap(dev, static_cast<u8>(cap), false);
}

struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap)
{
	return find_saved_cap(dev, cap, true);
}

} // extern "C"

namespace {

int save_vc_state(struct pci_dev *dev)
{
	for (const vc_cap_kind &kind : vc_caps) {
		const int pos = pci_find_ext_capability(dev, kind.id);
		if (!pos)
			continue;
		struct pci_cap_saved_state *save_state = pci_find_saved_ext_cap(dev, kind.id);
		if (!save_state) {
			dev_err(&dev->dev, "%s buffer not found in %s\n", kind.name, "pci_save_vc_state");
			return -ENOMEM;
		}
		if (const int ret = vc_do_save_buffer(dev, pos, save_state, VcPass::save)) {
			dev_err(&dev->dev, "%s save unsuccessful %s\n", kind.name, "pci_save_vc_state");
			return ret;
		}
	}
	return 0;
}

} // namespace

extern "C" {

void pci_save_vc_state(struct pci_dev *dev) { save_vc_state(dev); }

void pci_restore_vc_state(struct pci_dev *dev)
{
	for (const vc_cap_kind &kind : vc_caps) {
		const int pos = pci_find_ext_capability(dev, kind.id);
		struct pci_cap_saved_state *save_state = pci_find_saved_ext_cap(dev, kind.id);
		if (!save_state || !pos)
			continue;
		vc_do_save_buffer(dev, pos, save_state, VcPass::restore);
	}
}

void pci_allocate_vc_save_buffers(struct pci_dev *dev)
{
	for (const vc_cap_kind &kind : vc_caps) {
		const int pos = pci_find_ext_capability(dev, kind.id);
		if (!pos)
			continue;
		const int len = vc_do_save_buffer(dev, pos, nullptr, VcPass::size);
		if (pci_add_ext_cap_save_buffer(dev, kind.id, static_cast<unsigned int>(len)))
			dev_err(&dev->dev, "unable to preallocate %s save buffer\n", kind.name);
	}
}

int pci_save_state(struct pci_dev *dev)
{
	for (int i = 0; i < 16; i++)
		pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
	dev->state_saved = 1;
	if (const int i = save_pcie_state(dev))
		return i;
	if (const int i = save_pcix_state(dev))
		return i;
	return save_vc_state(dev);
}
EXPORT_SYMBOL(pci_save_state);

void pci_restore_state(struct pci_dev *dev)
{
	if (!dev->state_saved)
		return;
	// PCI Express state first: it may decide how the rest is decoded.
	restore_pcie_state(dev);
	pci_restore_ats_state(dev);
	pci_restore_vc_state(dev);
	restore_config_space(dev);
	restore_pcix_state(dev);
	pci_restore_msi_state(dev);
	pci_restore_iov_state(dev);
	dev->state_saved = 0;
}
EXPORT_SYMBOL(pci_restore_state);

struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev)
{
	if (!dev->state_saved)
		return nullptr;
	size_t size = sizeof(struct pci_saved_state) + sizeof(struct pci_cap_saved_data);
	struct pci_cap_saved_state *tmp;
	hlist_for_each_entry(tmp, &dev->saved_cap_space, next) size += sizeof(struct pci_cap_saved_data) + tmp->cap.size;
	auto *state = static_cast<struct pci_saved_state *>(kzalloc(size, GFP_KERNEL));
	if (!state)
		return nullptr;
	memcpy(state->config_space, dev->saved_config_space, sizeof(state->config_space));
	auto *cap = state->cap;
	hlist_for_each_entry(tmp, &dev->saved_cap_space, next)
	{
		const size_t len = sizeof(struct pci_cap_saved_data) + tmp->cap.size;
		memcpy(cap, &tmp->cap, len);
		cap = reinterpret_cast<struct pci_cap_saved_data *>(reinterpret_cast<u8 *>(cap) + len);
	}
	// The terminating record is the zeroed tail.
	return state;
}
EXPORT_SYMBOL_GPL(pci_store_saved_state);

int pci_load_saved_state(struct pci_dev *dev, struct pci_saved_state *state)
{
	dev->state_saved = 0;
	if (!state)
		return 0;
	memcpy(dev->saved_config_space, state->config_space, sizeof(state->config_space));
	for (struct pci_cap_saved_data *cap = state->cap; cap->size;) {
		struct pci_cap_saved_state *tmp = find_saved_cap(dev, cap->cap_nr, cap->cap_extended);
		if (!tmp || tmp->cap.size != cap->size)
			return -EINVAL;
		memcpy(tmp->cap.data, cap->data, tmp->cap.size);
		cap = reinterpret_cast<struct pci_cap_saved_data *>(reinterpret_cast<u8 *>(cap) +
								    sizeof(struct pci_cap_saved_data) + cap->size);
	}
	dev->state_saved = 1;
	return 0;
}
EXPORT_SYMBOL_GPL(pci_load_saved_state);

int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state)
{
	const int ret = pci_load_saved_state(dev, *state);
	kfree(*state);
	*state = nullptr;
	return ret;
}
EXPORT_SYMBOL_GPL(pci_load_and_free_saved_state);

} // extern "C"

namespace {

int add_cap_save_buffer(struct pci_dev *dev, u16 cap, bool extended, unsigned int size)
{
	const int pos = extended ? pci_find_ext_capability(dev, cap) : pci_find_capability(dev, cap);
	if (!pos)
		return 0;
	auto *save_state = static_cast<struct pci_cap_saved_state *>(
		kzalloc(sizeof(struct pci_cap_saved_state) + size, GFP_KERNEL));
	if (!save_state)
		return -ENOMEM;
	save_state->cap.cap_nr = cap;
	save_state->cap.cap_extended = extended;
	save_state->cap.size = size;
	hlist_add_head(&save_state->next, &dev->saved_cap_space);
	return 0;
}

} // namespace

extern "C" {

int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size)
{
	return add_cap_save_buffer(dev, static_cast<u8>(cap), false, size);
}

int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size)
{
	return add_cap_save_buffer(dev, cap, true, size);
}

void pci_allocate_cap_save_buffers(struct pci_dev *dev)
{
	if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, PCI_EXP_SAVE_REGS * sizeof(u16)))
		dev_err(&dev->dev, "unable to preallocate PCI Express save buffer\n");
	if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, sizeof(u16)))
		dev_err(&dev->dev, "unable to preallocate PCI-X save buffer\n");
	pci_allocate_vc_save_buffers(dev);
}

void pci_free_cap_save_buffers(struct pci_dev *dev)
{
	struct hlist_node *n = dev->saved_cap_space.first;
	while (n) {
		struct hlist_node *next = n->next;
		kfree(hlist_entry(n, struct pci_cap_saved_state, next));
		n = next;
	}
	dev->saved_cap_space.first = nullptr;
}

int pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask)
{
	for (int i = 0; i < 4; i++) {
		if (i)
			msleep((1 << (i - 1)) * 100);
		u16 status = 0;
		pci_read_config_word(dev, pos, &status);
		if (!(status & mask))
			return 1;
	}
	return 0;
}

int pci_wait_for_pending_transaction(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return 1;
	return pci_wait_for_pending(dev, dev->pcie_cap + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}
EXPORT_SYMBOL(pci_wait_for_pending_transaction);

} // extern "C"

// --- Resets -------------------------------------------------------------

namespace {

int pcie_flr(struct pci_dev *dev, int probe)
{
	u32 cap = 0;
	pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap);
	if (!pci_is_pcie(dev) || !(cap & PCI_EXP_DEVCAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	if (!pci_wait_for_pending_transaction(dev))
		dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
	pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
	msleep(100);
	return 0;
}

int pci_af_flr(struct pci_dev *dev, int probe)
{
	const int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
	if (!pos)
		return -ENOTTY;
	u8 cap = 0;
	pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
	if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	// The pending bit is the status byte's, read with the control byte
	// as one word.
	if (!pci_wait_for_pending(dev, pos + PCI_AF_CTRL, PCI_AF_STATUS_TP_WORD))
		dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
	pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
	msleep(100);
	return 0;
}

int pci_pm_reset(struct pci_dev *dev, int probe)
{
	if (!dev->pm_cap)
		return -ENOTTY;
	u16 csr = 0;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
	if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
		return -ENOTTY;
	if (probe)
		return 0;
	if (dev->current_state != PCI_D0)
		return -EINVAL;
	const unsigned int delay = pci_pm_rules::d3_wait_ms(dev->d3_delay, pci_pm_d3_delay);
	csr = static_cast<u16>((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D3hot);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	msleep(delay);
	csr &= ~PCI_PM_CTRL_STATE_MASK;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	msleep(delay);
	return 0;
}

// Whether another function of dev's bus sits in the same slot (or, for
// the bus reset, whether any other function is on the bus at all).
bool bus_has_other(struct pci_dev *dev, bool same_slot_only)
{
	struct pci_dev *pdev;
	list_for_each_entry(pdev, &dev->bus->devices, bus_list)
	{
		if (pdev == dev)
			continue;
		if (!same_slot_only || (pdev->slot && pdev->slot == dev->slot))
			return true;
	}
	return false;
}

int pci_parent_bus_reset(struct pci_dev *dev, int probe)
{
	if (is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self ||
	    (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return -ENOTTY;
	if (bus_has_other(dev, false))
		return -ENOTTY;
	if (probe)
		return 0;
	pci_reset_bridge_secondary_bus(dev->bus->self);
	return 0;
}

int pci_dev_reset_slot_function(struct pci_dev *dev, int probe)
{
	if (dev->subordinate || !dev->slot || (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return -ENOTTY;
	if (bus_has_other(dev, true))
		return -ENOTTY;
	return pci_reset_hotplug_slot(dev->slot, probe);
}

int __pci_dev_reset(struct pci_dev *dev, int probe)
{
	int (*const methods[])(struct pci_dev *, int) = {
		pci_dev_specific_reset, pcie_flr, pci_af_flr, pci_pm_reset, pci_dev_reset_slot_function,
		pci_parent_bus_reset,
	};
	for (auto method : methods) {
		const int rc = method(dev, probe);
		if (rc != -ENOTTY)
			return rc;
	}
	return -ENOTTY;
}

} // namespace

extern "C" {

void pci_reset_bridge_secondary_bus(struct pci_dev *dev) { pcibios_reset_secondary_bus(dev); }
EXPORT_SYMBOL_GPL(pci_reset_bridge_secondary_bus);

void pci_dev_lock(struct pci_dev *dev)
{
	pci_cfg_access_lock(dev);
	device_lock(&dev->dev);
}
EXPORT_SYMBOL_GPL(pci_dev_lock);

int pci_dev_trylock(struct pci_dev *dev)
{
	if (pci_cfg_access_trylock(dev)) {
		if (mutex_trylock(&dev->dev.mutex))
			return 1;
		pci_cfg_access_unlock(dev);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(pci_dev_trylock);

void pci_dev_unlock(struct pci_dev *dev)
{
	device_unlock(&dev->dev);
	pci_cfg_access_unlock(dev);
}
EXPORT_SYMBOL_GPL(pci_dev_unlock);

void pci_dev_save_and_disable(struct pci_dev *dev)
{
	const struct pci_error_handlers *err_handler = dev->driver ? dev->driver->err_handler : nullptr;
	if (err_handler && err_handler->reset_notify)
		err_handler->reset_notify(dev, true);
	// Decoding and bus mastering off: only INTx disable stays set.
	pci_set_power_state(dev, PCI_D0);
	pci_save_state(dev);
	pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

void pci_dev_restore(struct pci_dev *dev)
{
	const struct pci_error_handlers *err_handler = dev->driver ? dev->driver->err_handler : nullptr;
	pci_restore_state(dev);
	if (err_handler && err_handler->reset_notify)
		err_handler->reset_notify(dev, false);
}

int __pci_reset_function(struct pci_dev *dev)
{
	pci_dev_lock(dev);
	const int ret = __pci_dev_reset(dev, 0);
	pci_dev_unlock(dev);
	return ret;
}
EXPORT_SYMBOL_GPL(__pci_reset_function);

int __pci_reset_function_locked(struct pci_dev *dev) { return __pci_dev_reset(dev, 0); }
EXPORT_SYMBOL_GPL(__pci_reset_function_locked);

int pci_probe_reset_function(struct pci_dev *dev) { return __pci_dev_reset(dev, 1); }

int pci_reset_function(struct pci_dev *dev)
{
	if (const int rc = __pci_dev_reset(dev, 1))
		return rc;
	pci_dev_save_and_disable(dev);
	const int rc = __pci_reset_function(dev);
	pci_dev_restore(dev);
	return rc;
}
EXPORT_SYMBOL_GPL(pci_reset_function);

int pci_try_reset_function(struct pci_dev *dev)
{
	if (const int rc = __pci_dev_reset(dev, 1))
		return rc;
	pci_dev_save_and_disable(dev);
	int rc = -EAGAIN;
	if (pci_dev_trylock(dev)) {
		rc = __pci_dev_reset(dev, 0);
		pci_dev_unlock(dev);
	}
	pci_dev_restore(dev);
	return rc;
}
EXPORT_SYMBOL_GPL(pci_try_reset_function);

} // extern "C"

// --- Bus and slot resets --------------------------------------------------

namespace {

bool bus_resetable(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
	{
		if ((dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) || (dev->subordinate && !bus_resetable(dev->subordinate)))
			return false;
	}
	return true;
}

void bus_save_and_disable(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
	{
		pci_dev_save_and_disable(dev);
		if (dev->subordinate)
			bus_save_and_disable(dev->subordinate);
	}
}

void bus_restore(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
	{
		pci_dev_restore(dev);
		if (dev->subordinate)
			bus_restore(dev->subordinate);
	}
}

// Unlocks, in reverse order, the devices of bus locked before `upto`
// (every device when null): `upto` and those after it were not locked.
void bus_unlock_upto(struct pci_bus *bus, struct pci_dev *upto)
{
	bool locked = upto == nullptr;
	struct pci_dev *dev;
	list_for_each_entry_reverse(dev, &bus->devices, bus_list)
	{
		if (!locked) {
			locked = dev == upto;
			continue;
		}
		if (dev->subordinate)
			pci_bus_unlock(dev->subordinate);
		pci_dev_unlock(dev);
	}
}

int probe_reset_bus(struct pci_bus *bus)
{
	if (!bus->self || !bus_resetable(bus))
		return -ENOTTY;
	return 0;
}

} // namespace

extern "C" {

void pci_bus_lock(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
	{
		pci_dev_lock(dev);
		if (dev->subordinate)
			pci_bus_lock(dev->subordinate);
	}
}

void pci_bus_unlock(struct pci_bus *bus) { bus_unlock_upto(bus, nullptr); }

int pci_bus_trylock(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
	{
		if (!pci_dev_trylock(dev)) {
			bus_unlock_upto(bus, dev);
			return 0;
		}
		if (dev->subordinate && !pci_bus_trylock(dev->subordinate)) {
			pci_dev_unlock(dev);
			bus_unlock_upto(bus, dev);
			return 0;
		}
	}
	return 1;
}

// The default pulse on a bridge's secondary bus: 2 ms asserted, then a
// second for the devices below to come back.
void pcibios_reset_secondary_bus(struct pci_dev *dev)
{
	u16 ctrl = 0;
	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctrl);
	ctrl |= PCI_BRIDGE_CTL_BUS_RESET;
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
	msleep(2);
	ctrl &= ~PCI_BRIDGE_CTL_BUS_RESET;
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
	msleep(1000);
}

int pci_probe_reset_bus(struct pci_bus *bus) { return probe_reset_bus(bus); }
EXPORT_SYMBOL_GPL(pci_probe_reset_bus);

int pci_reset_bus(struct pci_bus *bus)
{
	if (const int rc = probe_reset_bus(bus))
		return rc;
	bus_save_and_disable(bus);
	pci_bus_lock(bus);
	pci_reset_bridge_secondary_bus(bus->self);
	pci_bus_unlock(bus);
	bus_restore(bus);
	return 0;
}
EXPORT_SYMBOL_GPL(pci_reset_bus);

int pci_try_reset_bus(struct pci_bus *bus)
{
	if (const int rc = probe_reset_bus(bus))
		return rc;
	bus_save_and_disable(bus);
	int rc = -EAGAIN;
	if (pci_bus_trylock(bus)) {
		pci_reset_bridge_secondary_bus(bus->self);
		pci_bus_unlock(bus);
		rc = 0;
	}
	bus_restore(bus);
	return rc;
}
EXPORT_SYMBOL_GPL(pci_try_reset_bus);

} // extern "C"

// --- Slot resets ----------------------------------------------------------

namespace {

bool in_slot(struct pci_dev *dev, struct pci_slot *slot) { return dev->slot == slot; }

bool slot_resetable(struct pci_slot *slot)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list)
	{
		if (!in_slot(dev, slot))
			continue;
		if ((dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) || (dev->subordinate && !bus_resetable(dev->subordinate)))
			return false;
	}
	return true;
}

int probe_reset_slot(struct pci_slot *slot)
{
	if (!slot || !slot_resetable(slot))
		return -ENOTTY;
	return pci_reset_hotplug_slot(slot, 1);
}

void slot_save_and_disable(struct pci_slot *slot)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list)
	{
		if (!in_slot(dev, slot))
			continue;
		pci_dev_save_and_disable(dev);
		if (dev->subordinate)
			bus_save_and_disable(dev->subordinate);
	}
}

void slot_restore(struct pci_slot *slot)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list)
	{
		if (!in_slot(dev, slot))
			continue;
		pci_dev_restore(dev);
		if (dev->subordinate)
			bus_restore(dev->subordinate);
	}
}

// Unlocks, in reverse order, the slot's devices locked before `upto`
// (every one when null).
void slot_unlock_upto(struct pci_slot *slot, struct pci_dev *upto)
{
	bool locked = upto == nullptr;
	struct pci_dev *dev;
	list_for_each_entry_reverse(dev, &slot->bus->devices, bus_list)
	{
		if (!locked) {
			locked = dev == upto;
			continue;
		}
		if (!in_slot(dev, slot))
			continue;
		if (dev->subordinate)
			pci_bus_unlock(dev->subordinate);
		pci_dev_unlock(dev);
	}
}

void slot_lock(struct pci_slot *slot)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list)
	{
		if (!in_slot(dev, slot))
			continue;
		pci_dev_lock(dev);
		if (dev->subordinate)
			pci_bus_lock(dev->subordinate);
	}
}

bool slot_trylock(struct pci_slot *slot)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list)
	{
		if (!in_slot(dev, slot))
			continue;
		if (!pci_dev_trylock(dev)) {
			slot_unlock_upto(slot, dev);
			return false;
		}
		if (dev->subordinate && !pci_bus_trylock(dev->subordinate)) {
			pci_dev_unlock(dev);
			slot_unlock_upto(slot, dev);
			return false;
		}
	}
	return true;
}

} // namespace

extern "C" {

// The slot's hot-plug controller resets it, its module held meanwhile.
int pci_reset_hotplug_slot(struct pci_slot *slot, int probe)
{
	struct hotplug_slot *hotplug = slot ? slot->hotplug : nullptr;
	if (!hotplug || !hotplug->ops || !hotplug->ops->reset_slot)
		return -ENOTTY;
	struct module *owner = hotplug->ops->owner;
	if (!try_module_get(owner))
		return -ENOTTY;
	const int rc = hotplug->ops->reset_slot(hotplug, probe);
	module_put(owner);
	return rc;
}

int pci_probe_reset_slot(struct pci_slot *slot) { return probe_reset_slot(slot); }
EXPORT_SYMBOL_GPL(pci_probe_reset_slot);

int pci_reset_slot(struct pci_slot *slot)
{
	if (const int rc = probe_reset_slot(slot))
		return rc;
	slot_save_and_disable(slot);
	slot_lock(slot);
	const int rc = pci_reset_hotplug_slot(slot, 0);
	slot_unlock_upto(slot, nullptr);
	slot_restore(slot);
	return rc;
}
EXPORT_SYMBOL_GPL(pci_reset_slot);

int pci_try_reset_slot(struct pci_slot *slot)
{
	if (const int rc = probe_reset_slot(slot))
		return rc;
	slot_save_and_disable(slot);
	int rc = -EAGAIN;
	if (slot_trylock(slot)) {
		rc = pci_reset_hotplug_slot(slot, 0);
		slot_unlock_upto(slot, nullptr);
	}
	slot_restore(slot);
	return rc;
}
EXPORT_SYMBOL_GPL(pci_try_reset_slot);

} // extern "C"
