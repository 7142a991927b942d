// PCIe Active State Power Management: one record per link (a root or
// downstream port and the devices on its secondary bus) with what both
// ends support, the common clock, the exit latencies checked against what
// the endpoints accept, and the Link Control registers programmed for the
// system-wide policy. Without OS control the firmware's settings stay.
//
// Lock order: pci_bus_sem (read) outside aspm_lock; every record change
// runs under aspm_lock.
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_aspm.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "portdrv.h"
#include "aspm.h"
#include "aspm_rules.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pcie_aspm."

namespace rules = aspm_rules;

extern "C" {
constinit int aspm_policy = rules::POLICY_DEFAULT;
}

namespace {

constinit int aspm_disabled = 0; // the OS has no ASPM control
constinit int aspm_force = 0;
constinit bool aspm_support_enabled = true;
constinit DEFINE_MUTEX(aspm_lock); // every record; inside pci_bus_sem
constinit LIST_HEAD(link_list);	   // every record, newest first; under aspm_lock

// What one end's registers say.
struct aspm_register_info {
	u32 support : 2;
	u32 enabled : 2;
	u32 latency_encoding_l0s;
	u32 latency_encoding_l1;
};

void pcie_get_aspm_reg(struct pci_dev *pdev, struct aspm_register_info *info)
{
	u32 reg32 = 0;
	u16 reg16 = 0;
	pcie_capability_read_dword(pdev, PCI_EXP_LNKCAP, &reg32);
	info->support = (reg32 & PCI_EXP_LNKCAP_ASPMS) >> 10;
	info->latency_encoding_l0s = (reg32 & PCI_EXP_LNKCAP_L0SEL) >> 12;
	info->latency_encoding_l1 = (reg32 & PCI_EXP_LNKCAP_L1EL) >> 15;
	pcie_capability_read_word(pdev, PCI_EXP_LNKCTL, &reg16);
	info->enabled = reg16 & PCI_EXP_LNKCTL_ASPMC;
}

struct pci_dev *first_child(struct pcie_link_state *link)
{
	return list_first_entry(&link->pdev->subordinate->devices, struct pci_dev, bus_list);
}

u32 policy_to_aspm_state(struct pcie_link_state *link)
{
	return rules::policy_to_aspm_state(aspm_policy, link->aspm_default);
}

bool policy_to_clkpm_state(struct pcie_link_state *link)
{
	return rules::policy_to_clkpm_state(aspm_policy, link->clkpm_default);
}

// ---- Clock power management --------------------------------------------------

void pcie_set_clkpm_nocheck(struct pcie_link_state *link, bool enable)
{
	struct pci_dev *child;
	list_for_each_entry(child, &link->pdev->subordinate->devices, bus_list) {
		if (enable)
			pcie_capability_clear_and_set_word(child, PCI_EXP_LNKCTL, 0, PCI_EXP_LNKCTL_CLKREQ_EN);
		else
			pcie_capability_clear_and_set_word(child, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CLKREQ_EN, 0);
	}
	link->clkpm_enabled = enable;
}

void pcie_set_clkpm(struct pcie_link_state *link, bool enable)
{
	// A link that cannot stop its clock is only ever switched off.
	if (!link->clkpm_capable)
		enable = false;
	if (link->clkpm_enabled == enable)
		return;
	pcie_set_clkpm_nocheck(link, enable);
}

void pcie_clkpm_cap_init(struct pcie_link_state *link, bool blacklist)
{
	bool capable = true, enabled = true;
	struct pci_dev *child;
	list_for_each_entry(child, &link->pdev->subordinate->devices, bus_list) {
		u32 reg32 = 0;
		u16 reg16 = 0;
		pcie_capability_read_dword(child, PCI_EXP_LNKCAP, &reg32);
		if (!(reg32 & PCI_EXP_LNKCAP_CLKPM)) {
			capable = false;
			enabled = false;
			break;
		}
		pcie_capability_read_word(child, PCI_EXP_LNKCTL, &reg16);
		if (!(reg16 & PCI_EXP_LNKCTL_CLKREQ_EN))
			enabled = false;
	}
	link->clkpm_enabled = enabled;
	link->clkpm_default = enabled;
	link->clkpm_capable = blacklist ? false : capable;
}

// ---- Common clock -------------------------------------------------------------

constexpr unsigned long LINK_RETRAIN_TIMEOUT_MS = 1000;

void pcie_aspm_configure_common_clock(struct pcie_link_state *link)
{
	struct pci_dev *parent = link->pdev;
	struct pci_dev *child = first_child(link);
	u16 child_reg[8] = {};
	u16 parent_reg = 0, reg16 = 0;

	// Both ends on the slot's reference clock: they may run in common
	// clock mode, which lowers the exit latencies read below.
	bool same_clock = true;
	pcie_capability_read_word(child, PCI_EXP_LNKSTA, &reg16);
	if (!(reg16 & PCI_EXP_LNKSTA_SLC))
		same_clock = false;
	pcie_capability_read_word(parent, PCI_EXP_LNKSTA, &reg16);
	if (!(reg16 & PCI_EXP_LNKSTA_SLC))
		same_clock = false;

	struct pci_dev *dev;
	list_for_each_entry(dev, &link->pdev->subordinate->devices, bus_list) {
		pcie_capability_read_word(dev, PCI_EXP_LNKCTL, &reg16);
		child_reg[PCI_FUNC(dev->devfn)] = reg16;
		reg16 = same_clock ? reg16 | PCI_EXP_LNKCTL_CCC : reg16 & ~PCI_EXP_LNKCTL_CCC;
		pcie_capability_write_word(dev, PCI_EXP_LNKCTL, reg16);
	}
	pcie_capability_read_word(parent, PCI_EXP_LNKCTL, &reg16);
	parent_reg = reg16;
	reg16 = same_clock ? reg16 | PCI_EXP_LNKCTL_CCC : reg16 & ~PCI_EXP_LNKCTL_CCC;
	pcie_capability_write_word(parent, PCI_EXP_LNKCTL, reg16);

	// The new clock mode takes effect when the link retrains.
	reg16 |= PCI_EXP_LNKCTL_RL;
	pcie_capability_write_word(parent, PCI_EXP_LNKCTL, reg16);

	const unsigned long end = jiffies + msecs_to_jiffies(LINK_RETRAIN_TIMEOUT_MS);
	for (;;) {
		pcie_capability_read_word(parent, PCI_EXP_LNKSTA, &reg16);
		if (!(reg16 & PCI_EXP_LNKSTA_LT))
			return;
		if (!time_before(jiffies, end))
			break;
		msleep(1);
	}

	dev_err(&parent->dev, "ASPM: Could not configure common clock\n");
	list_for_each_entry(dev, &link->pdev->subordinate->devices, bus_list)
		pcie_capability_write_word(dev, PCI_EXP_LNKCTL, child_reg[PCI_FUNC(dev->devfn)]);
	pcie_capability_write_word(parent, PCI_EXP_LNKCTL, parent_reg);
}

// ---- Latencies -------------------------------------------------------------------

bool pcie_is_endpoint(struct pci_dev *dev)
{
	const int type = pcie_port_type(dev);
	return dev->pcie_cap && (type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END);
}

// Drops from each link above the endpoint the states whose exit latency
// it would not accept; every link is held to this one endpoint's limits.
void pcie_aspm_check_latency(struct pci_dev *endpoint)
{
	// A device in a low-power state reports nothing useful.
	if (endpoint->current_state != PCI_D0 && endpoint->current_state != PCI_UNKNOWN)
		return;
	struct pcie_link_state *link = endpoint->bus->self->link_state;
	const struct aspm_latency acceptable = link->acceptable[PCI_FUNC(endpoint->devfn)];
	u32 l1_switch_latency = 0;
	for (; link; link = link->parent) {
		const rules::aspm_path_link path = {link->latency_up.l0s, link->latency_up.l1, link->latency_dw.l0s,
						    link->latency_dw.l1, link->aspm_capable};
		link->aspm_capable = rules::aspm_check_link_latency(path, acceptable.l0s, acceptable.l1, l1_switch_latency);
		l1_switch_latency += rules::ASPM_L1_SWITCH_LATENCY;
	}
}

void pcie_aspm_cap_init(struct pcie_link_state *link, bool blacklist)
{
	struct pci_dev *parent = link->pdev;
	struct pci_bus *linkbus = parent->subordinate;
	if (blacklist) {
		// Treated as enabled, so that nothing is programmed and the
		// firmware's setting stays.
		link->aspm_enabled = rules::ASPM_STATE_ALL;
		link->aspm_disable = rules::ASPM_STATE_ALL;
		return;
	}
	pcie_aspm_configure_common_clock(link);

	struct aspm_register_info upreg, dwreg;
	pcie_get_aspm_reg(parent, &upreg);
	pcie_get_aspm_reg(first_child(link), &dwreg);
	const rules::aspm_link_bits bits =
		rules::aspm_link_states({upreg.support, upreg.enabled}, {dwreg.support, dwreg.enabled});
	link->aspm_support = bits.support;
	link->aspm_enabled = bits.enabled;
	link->latency_up.l0s = rules::calc_l0s_latency(upreg.latency_encoding_l0s);
	link->latency_up.l1 = rules::calc_l1_latency(upreg.latency_encoding_l1);
	link->latency_dw.l0s = rules::calc_l0s_latency(dwreg.latency_encoding_l0s);
	link->latency_dw.l1 = rules::calc_l1_latency(dwreg.latency_encoding_l1);
	link->aspm_default = link->aspm_enabled;
	link->aspm_capable = link->aspm_support;

	// A PCIe-to-PCI bridge below cannot take part in ASPM.
	struct pci_dev *child;
	list_for_each_entry(child, &linkbus->devices, bus_list) {
		if (child->pcie_cap && pcie_port_type(child) == PCI_EXP_TYPE_PCI_BRIDGE) {
			link->aspm_disable = rules::ASPM_STATE_ALL;
			break;
		}
	}

	list_for_each_entry(child, &linkbus->devices, bus_list) {
		if (!pcie_is_endpoint(child))
			continue;
		u32 reg32 = 0;
		pcie_capability_read_dword(child, PCI_EXP_DEVCAP, &reg32);
		struct aspm_latency &acceptable = link->acceptable[PCI_FUNC(child->devfn)];
		acceptable.l0s = rules::calc_l0s_acceptable((reg32 & PCI_EXP_DEVCAP_L0S) >> 6);
		acceptable.l1 = rules::calc_l1_acceptable((reg32 & PCI_EXP_DEVCAP_L1) >> 9);
		pcie_aspm_check_latency(child);
	}
}

// ---- Programming ---------------------------------------------------------------

void pcie_config_aspm_dev(struct pci_dev *pdev, u16 val)
{
	pcie_capability_clear_and_set_word(pdev, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPMC, val);
}

void pcie_config_aspm_link(struct pcie_link_state *link, u32 state)
{
	state &= link->aspm_capable & ~link->aspm_disable;
	if (link->aspm_enabled == state)
		return;
	struct pci_dev *parent = link->pdev;
	const u16 upstream = rules::aspm_upstream_control(state);
	const u16 dwstream = rules::aspm_downstream_control(state);
	// L1 is entered only when both ends allow it: switch the upstream end
	// first when enabling, last when disabling.
	if (state & rules::ASPM_STATE_L1)
		pcie_config_aspm_dev(parent, upstream);
	struct pci_dev *child;
	list_for_each_entry(child, &parent->subordinate->devices, bus_list)
		pcie_config_aspm_dev(child, dwstream);
	if (!(state & rules::ASPM_STATE_L1))
		pcie_config_aspm_dev(parent, upstream);
	link->aspm_enabled = state;
}

void pcie_config_aspm_path(struct pcie_link_state *link)
{
	for (; link; link = link->parent)
		pcie_config_aspm_link(link, policy_to_aspm_state(link));
}

void pcie_update_aspm_capable(struct pcie_link_state *root)
{
	struct pcie_link_state *link;
	list_for_each_entry(link, &link_list, link) {
		if (link->root == root)
			link->aspm_capable = link->aspm_support;
	}
	list_for_each_entry(link, &link_list, link) {
		if (link->root != root)
			continue;
		struct pci_dev *child;
		list_for_each_entry(child, &link->pdev->subordinate->devices, bus_list)
			if (pcie_is_endpoint(child))
				pcie_aspm_check_latency(child);
	}
}

// ---- Records ------------------------------------------------------------------------

// A link whose devices cannot all do ASPM: every state stays as the
// firmware left it.
bool pcie_aspm_blacklisted(struct pci_dev *pdev)
{
	struct pci_dev *child;
	list_for_each_entry(child, &pdev->subordinate->devices, bus_list) {
		if (!child->pcie_cap)
			return true;
		if (aspm_disabled)
			continue;
		// Role-based error reporting came with revision 1.1; older
		// devices mishandle ASPM.
		u32 reg32 = 0;
		pcie_capability_read_dword(child, PCI_EXP_DEVCAP, &reg32);
		if (!(reg32 & PCI_EXP_DEVCAP_RBER) && !aspm_force) {
			dev_info(&child->dev,
				 "disabling ASPM on pre-1.1 PCIe device.  You can enable it with 'pcie_aspm=force'\n");
			return true;
		}
	}
	return false;
}

struct pcie_link_state *alloc_pcie_link_state(struct pci_dev *pdev)
{
	auto *link = static_cast<struct pcie_link_state *>(kzalloc(sizeof(struct pcie_link_state), GFP_KERNEL));
	if (!link)
		return nullptr;
	INIT_LIST_HEAD(&link->sibling);
	INIT_LIST_HEAD(&link->children);
	INIT_LIST_HEAD(&link->link);
	link->pdev = pdev;
	if (pcie_port_type(pdev) == PCI_EXP_TYPE_DOWNSTREAM) {
		// The link above: the one whose devices include the switch's
		// upstream port.
		struct pci_dev *upstream = pdev->bus->self;
		struct pci_dev *above = upstream && upstream->bus ? upstream->bus->self : nullptr;
		struct pcie_link_state *parent = above ? above->link_state : nullptr;
		if (!parent) {
			kfree(link);
			return nullptr;
		}
		link->parent = parent;
		list_add(&link->sibling, &parent->children);
	}
	link->root = link->parent ? link->parent->root : link;
	list_add(&link->link, &link_list);
	pdev->link_state = link;
	return link;
}

bool is_link_port(struct pci_dev *pdev)
{
	const int type = pcie_port_type(pdev);
	return pdev->pcie_cap && (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM);
}

void __pci_disable_link_state(struct pci_dev *pdev, int state, bool sem, bool force)
{
	if (!pdev->pcie_cap)
		return;
	struct pci_dev *parent = is_link_port(pdev) ? pdev : pdev->bus->self;
	if (!parent || !parent->link_state)
		return;
	// Without OS control the firmware owns the registers; only the
	// platform's own decision (force) may still forbid states.
	if (aspm_disabled && !force) {
		dev_warn(&pdev->dev, "can't disable ASPM; OS doesn't have ASPM control\n");
		return;
	}
	auto disable = [parent, state] {
		MutexGuard guard(aspm_lock);
		struct pcie_link_state *link = parent->link_state;
		if (!link)
			return;
		link->aspm_disable |= rules::aspm_disable_bits(state);
		pcie_config_aspm_link(link, policy_to_aspm_state(link));
		if (state & PCIE_LINK_STATE_CLKPM) {
			link->clkpm_capable = false;
			pcie_set_clkpm(link, false);
		}
	};
	if (sem) {
		ReadSemGuard sem_guard(pci_bus_sem);
		disable();
	} else {
		disable();
	}
}

// ---- Options --------------------------------------------------------------------------

int pcie_aspm_set_policy(const char *val, const struct kernel_param *)
{
	if (aspm_disabled)
		return -EPERM;
	const int policy = val ? rules::policy_from_text(val, strlen(val)) : -1;
	if (policy < 0)
		return -EINVAL;
	if (policy == aspm_policy)
		return 0;
	ReadSemGuard sem(pci_bus_sem);
	MutexGuard guard(aspm_lock);
	aspm_policy = policy;
	struct pcie_link_state *link;
	list_for_each_entry(link, &link_list, link) {
		pcie_config_aspm_link(link, policy_to_aspm_state(link));
		pcie_set_clkpm(link, policy_to_clkpm_state(link));
	}
	return 0;
}

int pcie_aspm_get_policy(char *buffer, const struct kernel_param *)
{
	return static_cast<int>(rules::policy_show(buffer, 4096, aspm_policy));
}

constexpr struct kernel_param_ops pcie_aspm_policy_ops = {
	.flags = 0,
	.set = pcie_aspm_set_policy,
	.get = pcie_aspm_get_policy,
	.free = nullptr,
};

int __init pcie_aspm_disable(char *str)
{
	switch (rules::pcie_aspm_option(str)) {
	case rules::AspmOption::off:
		aspm_policy = rules::POLICY_DEFAULT;
		aspm_disabled = 1;
		aspm_support_enabled = false;
		pr_info("PCIe ASPM is disabled\n");
		break;
	case rules::AspmOption::force:
		aspm_force = 1;
		pr_info("PCIe ASPM is forcibly enabled\n");
		break;
	case rules::AspmOption::ignored:
		break;
	}
	return 1;
}

} // namespace

module_param_cb(policy, &pcie_aspm_policy_ops, nullptr, 0644);

extern "C" {

void pcie_aspm_init_link_state(struct pci_dev *pdev)
{
	if (!aspm_support_enabled || !pdev->pcie_cap || pdev->link_state || !pdev->subordinate)
		return;
	if (!is_link_port(pdev))
		return;
	// A root port below another bridge is not the top of its hierarchy.
	if (pcie_port_type(pdev) == PCI_EXP_TYPE_ROOT_PORT && pdev->bus->self)
		return;

	ReadSemGuard sem(pci_bus_sem);
	if (list_empty(&pdev->subordinate->devices))
		return;
	const bool blacklist = pcie_aspm_blacklisted(pdev);
	MutexGuard guard(aspm_lock);
	struct pcie_link_state *link = alloc_pcie_link_state(pdev);
	if (!link)
		return;
	pcie_aspm_cap_init(link, blacklist);
	pcie_clkpm_cap_init(link, blacklist);
	// With powersave, a link is programmed when a device below it is
	// enabled (pcie_aspm_powersave_config_link).
	if (aspm_policy != rules::POLICY_POWERSAVE) {
		pcie_config_aspm_path(link);
		pcie_set_clkpm(link, policy_to_clkpm_state(link));
	}
}

void pcie_aspm_exit_link_state(struct pci_dev *pdev)
{
	struct pci_dev *parent = pdev->bus->self;
	if (!parent || !parent->link_state)
		return;
	ReadSemGuard sem(pci_bus_sem);
	MutexGuard guard(aspm_lock);
	// A slot goes as a whole: the record is freed with its last device.
	if (!list_is_last(&pdev->bus_list, &parent->subordinate->devices))
		return;
	struct pcie_link_state *link = parent->link_state;
	struct pcie_link_state *root = link->root;
	struct pcie_link_state *parent_link = link->parent;
	pcie_config_aspm_link(link, 0);
	list_del(&link->sibling);
	list_del(&link->link);
	kfree(link);
	parent->link_state = nullptr;
	if (parent_link) {
		pcie_update_aspm_capable(root);
		pcie_config_aspm_path(parent_link);
	}
}

void pcie_aspm_pm_state_change(struct pci_dev *pdev)
{
	struct pcie_link_state *link = pdev->link_state;
	if (aspm_disabled || !link || !is_link_port(pdev))
		return;
	ReadSemGuard sem(pci_bus_sem);
	MutexGuard guard(aspm_lock);
	pcie_update_aspm_capable(link->root);
	pcie_config_aspm_path(link);
}

void pcie_aspm_powersave_config_link(struct pci_dev *pdev)
{
	struct pcie_link_state *link = pdev->link_state;
	if (aspm_disabled || !link || !is_link_port(pdev))
		return;
	if (aspm_policy != rules::POLICY_POWERSAVE)
		return;
	ReadSemGuard sem(pci_bus_sem);
	MutexGuard guard(aspm_lock);
	pcie_config_aspm_path(link);
	pcie_set_clkpm(link, policy_to_clkpm_state(link));
}

void pci_disable_link_state_locked(struct pci_dev *pdev, int state) { __pci_disable_link_state(pdev, state, false, false); }
EXPORT_SYMBOL(pci_disable_link_state_locked);

void pci_disable_link_state(struct pci_dev *pdev, int state) { __pci_disable_link_state(pdev, state, true, false); }
EXPORT_SYMBOL(pci_disable_link_state);

void pcie_clear_aspm(struct pci_bus *bus)
{
	if (aspm_force)
		return;
	struct pci_dev *child;
	list_for_each_entry(child, &bus->devices, bus_list)
		__pci_disable_link_state(child, PCIE_LINK_STATE_L0S | PCIE_LINK_STATE_L1 | PCIE_LINK_STATE_CLKPM, false,
					 true);
}

void pcie_no_aspm(void)
{
	if (!aspm_force) {
		aspm_policy = rules::POLICY_DEFAULT;
		aspm_disabled = 1;
	}
}

bool pcie_aspm_support_enabled(void) { return aspm_support_enabled; }
EXPORT_SYMBOL(pcie_aspm_support_enabled);

} // extern "C"

__setup("pcie_aspm=", pcie_aspm_disable);
