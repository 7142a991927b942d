// The port services over stand-in functions, for what no QEMU device
// shows: error status bits set by the test decide which devices the AER
// service takes for an error's sources, a PME that names the root port
// itself is traced to the conventional device below it, and a link whose
// training never ends makes ASPM give up on the common clock and put
// Link Control back.
#include <varno/aer.h>
#include <varno/atomic.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pci_aspm.h>
#include <varno/printk.h>
#include <varno/string.h>

#include "../standin_ktest.h"
#include "aer/aerdrv.h"
#include "pme.h"

namespace {

using pci_standin::Function;
using pci_standin::STANDIN_BUS;

constexpr int EXP_POS = 0x40;
constexpr int AER_POS = 0x100;

// Gives the function a PCI Express capability of `type` (version 2) and,
// when asked, the AER extended capability.
void make_pcie(const Function &f, int type, bool with_aer)
{
	pci_standin::add_capability(f.devfn(), EXP_POS, PCI_CAP_ID_EXP);
	const u16 flags = static_cast<u16>(2 | (type << 4));
	f.set_config(EXP_POS + PCI_EXP_FLAGS, 2, flags);
	f.dev()->pcie_cap = EXP_POS;
	f.dev()->pcie_flags_reg = flags;
	if (with_aer)
		pci_standin::add_ext_capability(f.devfn(), AER_POS, PCI_EXT_CAP_ID_ERR);
}

// The stand-in bus as the secondary bus of `port`, holding `devs` in
// order, for one scope: the bus is left empty and without a bridge.
class BusBelow {
public:
	BusBelow(struct pci_dev *port, struct pci_dev *const *devs, int n)
	{
		port->subordinate = &pci_standin::bus;
		for (int i = 0; i < n; i++)
			list_add_tail(&devs[i]->bus_list, &pci_standin::bus.devices);
	}
	~BusBelow()
	{
		INIT_LIST_HEAD(&pci_standin::bus.devices);
		pci_standin::bus.self = nullptr;
	}
	BusBelow(const BusBelow &) = delete;
	BusBelow &operator=(const BusBelow &) = delete;
};

// Leaves "aerdriver.nosourceid" as the test found it.
struct NoSourceId {
	bool saved = pcie_aer_nosourceid;
	~NoSourceId() { pcie_aer_nosourceid = saved; }
};

constexpr int ENDPOINTS = 6;

} // namespace

KTEST(pcie_standin, error_sources_found_by_id_or_by_status)
{
	// A root port (function 7) above six endpoints (functions 0-5).
	Function port(7), f0(0), f1(1), f2(2), f3(3), f4(4), f5(5);
	const Function *fns[ENDPOINTS] = {&f0, &f1, &f2, &f3, &f4, &f5};
	struct pci_dev *devs[ENDPOINTS];
	KT_ASSERT(port.added());
	make_pcie(port, PCI_EXP_TYPE_ROOT_PORT, true);
	for (int i = 0; i < ENDPOINTS; i++) {
		KT_ASSERT(fns[i]->added());
		make_pcie(*fns[i], PCI_EXP_TYPE_ENDPOINT, true);
		devs[i] = fns[i]->dev();
	}
	KT_ASSERT_EQ(pci_standin::bus.number, STANDIN_BUS);
	BusBelow below(port.dev(), devs, ENDPOINTS);
	NoSourceId restore;

	// Bits of the functions: `unmasked` report an error, `masked` have it
	// masked, `disabled` are not enabled.
	const struct {
		const char *what;
		int severity;
		u8 id_bus, id_devfn;
		bool multiple, nosourceid;
		u8 unmasked, masked, disabled;
		int found;
		u8 first, second; // devfns of the first two found
	} cases[] = {
		{"the id names the source", AER_NONFATAL, STANDIN_BUS, 2, false, false, 0, 0, 0, 1, 2, 0},
		{"an id naming no device finds none", AER_NONFATAL, STANDIN_BUS, 6, false, false, 0x02, 0, 0, 0, 0, 0},
		{"bus 0 in the id: the first with status", AER_NONFATAL, 0, 2, false, false, 0x0a, 0, 0, 1, 1, 0},
		{"a masked error is none", AER_FATAL, 0, 0, false, false, 0x10, 0x02, 0, 1, 4, 0},
		{"a disabled device is no source", AER_NONFATAL, 0, 0, false, false, 0x06, 0, 0x02, 1, 2, 0},
		{"correctable status by bus 0", AER_CORRECTABLE, 0, 0, false, false, 0x20, 0, 0, 1, 5, 0},
		{"nosourceid: status decides", AER_NONFATAL, STANDIN_BUS, 0, false, true, 0x08, 0, 0, 1, 3, 0},
		{"multiple: the id and the status", AER_NONFATAL, STANDIN_BUS, 0, true, false, 0x04, 0, 0, 2, 0, 2},
		{"multiple: five of six", AER_NONFATAL, STANDIN_BUS, 6, true, false, 0x3f, 0, 0, 5, 0, 1},
	};
	for (const auto &c : cases) {
		pcie_aer_nosourceid = c.nosourceid;
		const bool correctable = c.severity == AER_CORRECTABLE;
		for (int i = 0; i < ENDPOINTS; i++) {
			const u32 bit = correctable ? PCI_ERR_COR_BAD_TLP : PCI_ERR_UNC_COMP_TIME;
			const bool has = (c.unmasked | c.masked) & (1u << i);
			fns[i]->set_config(AER_POS + PCI_ERR_UNCOR_STATUS, 4, !correctable && has ? bit : 0);
			fns[i]->set_config(AER_POS + PCI_ERR_COR_STATUS, 4, correctable && has ? bit : 0);
			fns[i]->set_config(AER_POS + PCI_ERR_UNCOR_MASK, 4, c.masked & (1u << i) ? bit : 0);
			fns[i]->set_config(AER_POS + PCI_ERR_COR_MASK, 4, c.masked & (1u << i) ? bit : 0);
			fns[i]->set_config(EXP_POS + PCI_EXP_DEVCTL, 2, 0x000f);
			atomic_set(&devs[i]->enable_cnt, c.disabled & (1u << i) ? 0 : 1);
		}
		struct aer_err_info info = {};
		info.id = static_cast<unsigned int>(c.id_bus) << 8 | c.id_devfn;
		info.severity = static_cast<unsigned int>(c.severity);
		info.multi_error_valid = c.multiple;
		pr_info("pcie_standin: case \"%s\"\n", c.what);
		const bool found = find_source_device(port.dev(), &info);
		KT_EXPECT_EQ(found, c.found > 0);
		KT_EXPECT_EQ(info.error_dev_num, c.found);
		if (c.found >= 1 && info.error_dev_num >= 1)
			KT_EXPECT_EQ(info.dev[0]->devfn, c.first);
		if (c.found >= 2 && info.error_dev_num >= 2)
			KT_EXPECT_EQ(info.dev[1]->devfn, c.second);
	}
	for (struct pci_dev *dev : devs)
		atomic_set(&dev->enable_cnt, 0);
}

namespace {

bool saw_retrain;

// Sees the port's Link Control writes; every write lands.
bool watch_port_lnkctl(unsigned int, int where, int, u32 val)
{
	if (where == EXP_POS + PCI_EXP_LNKCTL && (val & PCI_EXP_LNKCTL_RL) && (val & PCI_EXP_LNKCTL_CCC))
		saw_retrain = true;
	return true;
}

// Removes the link record the test made: the bus gets its bridge back so
// that the removal finds the record through the last device.
struct LinkRecord {
	struct pci_dev *port, *child;
	~LinkRecord()
	{
		pci_standin::bus.self = port;
		if (port->link_state)
			pcie_aspm_exit_link_state(child);
	}
};

} // namespace

KTEST(pcie_standin, common_clock_retrain_that_never_ends_restores_link_control)
{
	if (!pcie_aspm_support_enabled())
		KT_SKIP("ASPM support is off (pcie_aspm=off)");
	// A root port whose link training never ends, and a switch's upstream
	// port below it; both run on the slot's clock.
	Function port(7), child(0);
	KT_ASSERT(port.added() && child.added());
	make_pcie(port, PCI_EXP_TYPE_ROOT_PORT, false);
	make_pcie(child, PCI_EXP_TYPE_UPSTREAM, false);
	port.set_config(EXP_POS + PCI_EXP_LNKSTA, 2, PCI_EXP_LNKSTA_SLC | PCI_EXP_LNKSTA_LT);
	child.set_config(EXP_POS + PCI_EXP_LNKSTA, 2, PCI_EXP_LNKSTA_SLC);
	// Role-based error reporting: not a device too old for ASPM.
	child.set_config(EXP_POS + PCI_EXP_DEVCAP, 4, PCI_EXP_DEVCAP_RBER);
	constexpr u16 child_lnkctl = PCI_EXP_LNKCTL_CLKREQ_EN;
	child.set_config(EXP_POS + PCI_EXP_LNKCTL, 2, child_lnkctl);
	port.set_config(EXP_POS + PCI_EXP_LNKCTL, 2, 0);
	pci_standin::spaces[port.devfn()].on_write = watch_port_lnkctl;
	saw_retrain = false;

	struct pci_dev *below[] = {child.dev()};
	BusBelow bus(port.dev(), below, 1);
	const LinkRecord record{port.dev(), child.dev()};
	const int reports = ktest_log_count("ASPM: Could not configure common clock");
	const unsigned long start = jiffies;
	pcie_aspm_init_link_state(port.dev());
	const unsigned long waited = jiffies - start;
	KT_ASSERT(port.dev()->link_state != nullptr);
	KT_EXPECT(saw_retrain);
	// About a second of polling before it gives up.
	KT_EXPECT(waited >= msecs_to_jiffies(900));
	KT_EXPECT_EQ(ktest_log_count("ASPM: Could not configure common clock"), reports + 1);
	KT_EXPECT_EQ(child.config(EXP_POS + PCI_EXP_LNKCTL, 2), child_lnkctl);
	KT_EXPECT_EQ(port.config(EXP_POS + PCI_EXP_LNKCTL, 2), 0u);
}

namespace {

constexpr int PM_POS = 0x50;

// PME status is write-1-to-clear, as in the hardware.
bool pmcsr_write(unsigned int devfn, int where, int size, u32 val)
{
	if (where != PM_POS + PCI_PM_CTRL || size != 2)
		return true;
	const u32 old = pci_standin::get(devfn, where, 2);
	const u32 status = old & PCI_PM_CTRL_PME_STATUS & ~val;
	pci_standin::put(devfn, where, 2, (val & ~u32(PCI_PM_CTRL_PME_STATUS)) | status);
	return false;
}

// A power-management capability with PME status and PME enable set: the
// function asked for a wake-up.
void make_pme_pending(const Function &f)
{
	pci_standin::add_capability(f.devfn(), PM_POS, PCI_CAP_ID_PM);
	pci_standin::spaces[f.devfn()].on_write = pmcsr_write;
	f.dev()->pm_cap = PM_POS;
	f.set_config(PM_POS + PCI_PM_CTRL, 2, PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE);
	f.dev()->pme_poll = true;
}

} // namespace

KTEST(pcie_standin, pme_naming_the_port_resumes_the_conventional_device_below)
{
	// The root port's own PME status is clear; below it a conventional
	// function and a PCI Express one both have PME set, but only the
	// conventional one lost its requester id to the port.
	Function port(7), conventional(0), express(1);
	KT_ASSERT(port.added() && conventional.added() && express.added());
	make_pcie(port, PCI_EXP_TYPE_ROOT_PORT, false);
	make_pcie(express, PCI_EXP_TYPE_ENDPOINT, false);
	pci_standin::add_capability(port.devfn(), PM_POS, PCI_CAP_ID_PM);
	port.dev()->pm_cap = PM_POS;
	port.dev()->pme_poll = true;
	make_pme_pending(conventional);
	make_pme_pending(express);
	struct pci_dev *below[] = {conventional.dev(), express.dev()};
	BusBelow bus(port.dev(), below, 2);

	pme_handle_requester(port.dev(), static_cast<u16>(STANDIN_BUS << 8 | port.devfn()));
	KT_EXPECT(!port.dev()->pme_poll);
	// The conventional function's status is cleared and PME disarmed.
	KT_EXPECT_EQ(conventional.config(PM_POS + PCI_PM_CTRL, 2) & (PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE), 0u);
	KT_EXPECT(!conventional.dev()->pme_poll);
	// The PCI Express one sends PMEs of its own: left alone.
	KT_EXPECT_EQ(express.config(PM_POS + PCI_PM_CTRL, 2), static_cast<u32>(PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE));
	KT_EXPECT(express.dev()->pme_poll);
}
