// Enabling, power states, wake-up, saved state and resets over the fake
// hierarchy of fake_config_ktest.h (a bridge and the bus behind it), where
// each register's behaviour is the test's to choose: devices without PM,
// with D1/D2 barred, whose PME is never signalled, whose BARs do not
// stick. The same services on QEMU's real PCI Express devices are in
// pci-pm_q35_ktest.cpp.
#include "fake_config_ktest.h"

#include <acpi/acnamesp.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/msi.h>
#include <varno/devres.h>
#include <varno/pci-acpi.h>
#include <varno/pci_acs.h>
#include <varno/pci_hotplug.h>
#include <varno/pm_qos.h>
#include <varno/pci.h>
#include <varno/pm_wakeup.h>
#include <varno/slab.h>

using pci_fake::Function;
using pci_fake::get;
using pci_fake::Hierarchy;
using pci_fake::make_function;
using pci_fake::PCIE_POS;
using pci_fake::PM_POS;
using pci_fake::put;

namespace {

constexpr u32 CLASS_BRIDGE = 0x060400;
constexpr u32 CLASS_NET = 0x020000;
// PMC: version 3, D1 and D2, PME from D0 and D3hot.
constexpr u16 PMC_FULL = 3 | PCI_PM_CAP_D1 | PCI_PM_CAP_D2 | (1u << 11) | (1u << 14);
constexpr u16 PMC_D3_ONLY = 3;

// A bridge with a single endpoint below it.
void make_pair(Hierarchy &h, u16 endpoint_pmc, int endpoint_pcie_type = -1)
{
	if (!h.ok())
		return;
	make_function(h.root_fn(0), 0x0b01, CLASS_BRIDGE, PCI_HEADER_TYPE_BRIDGE, PMC_D3_ONLY, PCI_EXP_TYPE_ROOT_PORT);
	make_function(h.child_fn(0), 0x0e01, CLASS_NET, PCI_HEADER_TYPE_NORMAL, endpoint_pmc, endpoint_pcie_type);
}

int power_state_in(Function &f) { return static_cast<int>(get(f, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_STATE_MASK); }

// make_pair with a second polled function beside the endpoint: armed
// first, this sentinel is polled last, so its cleared status shows that a
// full poll pass has run.
void make_pair_with_sentinel(Hierarchy &h)
{
	make_pair(h, PMC_FULL);
	if (h.ok())
		make_function(h.child_fn(1), 0x0e02, CLASS_NET, PCI_HEADER_TYPE_NORMAL, PMC_FULL, -1);
}

// Sets the function's PME status and waits (bounded) for a poll pass to
// clear it: false when no pass did.
bool poll_clears_pme_status(Function &f)
{
	put(f, PM_POS + PCI_PM_CTRL, 2, get(f, PM_POS + PCI_PM_CTRL, 2) | PCI_PM_CTRL_PME_STATUS);
	return ktest_wait_bounded([&] { return !(get(f, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_PME_STATUS); });
}

} // namespace

// --- Enabling -----------------------------------------------------------

// Enabling a device below the bridge enables the bridge first and gives it
// bus mastering; a second enable only counts, and only the last disable
// turns bus mastering off. The bridge keeps its one count.
KTEST(pci_enable, counts_and_bridges_upward)
{
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	KT_ASSERT_EQ(pci_enable_device(dev), 0);
	KT_EXPECT_EQ(atomic_read(&h.bridge()->enable_cnt), 1);
	KT_EXPECT(get(h.root_fn(0), PCI_COMMAND, 2) & PCI_COMMAND_MASTER);
	KT_EXPECT(h.bridge()->is_busmaster);
	KT_ASSERT_EQ(pci_enable_device(dev), 0);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 2);
	pci_set_master(dev);
	pci_disable_device(dev);
	KT_EXPECT(get(h.child_fn(0), PCI_COMMAND, 2) & PCI_COMMAND_MASTER);
	pci_disable_device(dev);
	KT_EXPECT_EQ(get(h.child_fn(0), PCI_COMMAND, 2) & PCI_COMMAND_MASTER, 0u);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 0);
	KT_EXPECT_EQ(atomic_read(&h.bridge()->enable_cnt), 1);
	// An unmatched disable warns and leaves the count at zero.
	pci_disable_device(dev);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 0);
	pci_disable_device(h.bridge());
}

// Enabling clears a stale INTx disable of a device with an interrupt pin.
KTEST(pci_enable, enable_clears_intx_disable)
{
	Hierarchy h;
	make_pair(h, 0);
	put(h.child_fn(0), PCI_COMMAND, 2, PCI_COMMAND_INTX_DISABLE);
	KT_ASSERT(h.add_devices());
	KT_ASSERT_EQ(pci_enable_device(h.child(0)), 0);
	KT_EXPECT_EQ(get(h.child_fn(0), PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE, 0u);
	pci_disable_device(h.child(0));
	pci_disable_device(h.bridge());
}

// A looping capability list ends after the walk budget: absent.
KTEST(pci_enable, looping_capability_list_counts_as_absent)
{
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY);
	KT_ASSERT(h.add_devices());
	Function &f = h.child_fn(0);
	KT_EXPECT_EQ(pci_find_capability(h.child(0), PCI_CAP_ID_PM), PM_POS);
	put(f, PM_POS + PCI_CAP_LIST_NEXT, 1, PM_POS); // the PM capability points at itself
	KT_EXPECT_EQ(pci_find_capability(h.child(0), PCI_CAP_ID_EXP), 0);
	KT_EXPECT_EQ(pci_bus_find_capability(h.child_bus(), 0, PCI_CAP_ID_MSI), 0);
	// The extended list: one header at 0x100, then a loop back to itself.
	put(f, 0x100, 4, 0x0e | (1u << 16) | (0x100u << 20));
	KT_EXPECT_EQ(pci_find_ext_capability(h.child(0), 0x0e), 0x100);
	KT_EXPECT_EQ(pci_find_ext_capability(h.child(0), 0x0d), 0);
	// HyperTransport: a host/secondary type matches under 0xE0 only.
	put(f, PM_POS + PCI_CAP_LIST_NEXT, 1, 0x60);
	put(f, 0x60, 1, PCI_CAP_ID_HT);
	put(f, 0x63, 1, 0x3f);
	KT_EXPECT_EQ(pci_find_ht_capability(h.child(0), 0x20), 0x60);
	KT_EXPECT_EQ(pci_find_ht_capability(h.child(0), 0x38), 0x60); // other types under 0xF8
	KT_EXPECT_EQ(pci_find_ht_capability(h.child(0), 0x30), 0);
}

// Memory-write-invalidate needs the cache line size to stick.
KTEST(pci_enable, mwi_needs_a_writable_cache_line_size)
{
	Hierarchy h;
	make_pair(h, 0);
	KT_ASSERT(h.add_devices());
	const u8 saved = pci_cache_line_size;
	pci_cache_line_size = 16;
	h.child_fn(0).cacheline_ro = true;
	KT_EXPECT_EQ(pci_set_mwi(h.child(0)), -EINVAL);
	KT_EXPECT_EQ(get(h.child_fn(0), PCI_COMMAND, 2) & PCI_COMMAND_INVALIDATE, 0u);
	h.child_fn(0).cacheline_ro = false;
	KT_EXPECT_EQ(pci_set_mwi(h.child(0)), 0);
	KT_EXPECT_EQ(get(h.child_fn(0), PCI_CACHE_LINE_SIZE, 1), 16u);
	KT_EXPECT(get(h.child_fn(0), PCI_COMMAND, 2) & PCI_COMMAND_INVALIDATE);
	pci_clear_mwi(h.child(0));
	KT_EXPECT_EQ(get(h.child_fn(0), PCI_COMMAND, 2) & PCI_COMMAND_INVALIDATE, 0u);
	pci_cache_line_size = saved;
}

// INTx: masking only with an interrupt pending, unmasking only without.
KTEST(pci_enable, intx_check_and_mask_follows_the_pending_bit)
{
	Hierarchy h;
	make_pair(h, 0);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	Function &f = h.child_fn(0);
	KT_EXPECT(!pci_check_and_mask_intx(dev));
	KT_EXPECT_EQ(get(f, PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE, 0u);
	put(f, PCI_STATUS, 2, get(f, PCI_STATUS, 2) | PCI_STATUS_INTERRUPT);
	KT_EXPECT(pci_check_and_mask_intx(dev));
	KT_EXPECT(get(f, PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE);
	KT_EXPECT(!pci_check_and_unmask_intx(dev));
	put(f, PCI_STATUS, 2, get(f, PCI_STATUS, 2) & ~PCI_STATUS_INTERRUPT);
	KT_EXPECT(pci_check_and_unmask_intx(dev));
	KT_EXPECT_EQ(get(f, PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE, 0u);
	KT_EXPECT(pci_intx_mask_supported(dev));
	dev->broken_intx_masking = 1;
	KT_EXPECT(!pci_intx_mask_supported(dev));
	pci_intx(dev, 0);
	KT_EXPECT(get(f, PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE);
	pci_intx(dev, 1);
	KT_EXPECT_EQ(get(f, PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE, 0u);
}

// Requesting BARs 0-5 with BAR 3 busy releases 0-2 again.
KTEST(pci_enable, selected_regions_roll_back_on_a_busy_bar)
{
	Hierarchy h;
	make_pair(h, 0);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	// Four I/O BARs in a port range nothing uses.
	for (int i = 0; i < 4; i++) {
		dev->resource[i].start = 0xe800 + 0x10 * i;
		dev->resource[i].end = dev->resource[i].start + 0xf;
		dev->resource[i].flags = RESF_IO;
		dev->resource[i].name = "ktest-bar";
	}
	struct resource *busy = request_region(0xe830, 0x10, "ktest-busy");
	KT_ASSERT(busy != nullptr);
	KT_EXPECT_EQ(pci_request_regions(dev, "ktest"), -EBUSY);
	// BARs 0-2 are free again: requesting them alone works.
	KT_EXPECT_EQ(pci_request_selected_regions(dev, 0x7, "ktest"), 0);
	pci_release_selected_regions(dev, 0x7);
	release_region(0xe830, 0x10);
	KT_EXPECT_EQ(pci_request_regions(dev, "ktest"), 0);
	pci_release_regions(dev);
}

// Payload and read-request sizes: the size table and the performance
// clamp.
KTEST(pci_enable, pcie_sizes_are_validated_and_clamped)
{
	Hierarchy h;
	make_pair(h, 0, PCI_EXP_TYPE_ENDPOINT);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	KT_EXPECT_EQ(pcie_get_mps(dev), 128);
	KT_EXPECT_EQ(pcie_get_readrq(dev), 512);
	KT_EXPECT_EQ(pcie_set_mps(dev, 256), 0);
	KT_EXPECT_EQ(pcie_get_mps(dev), 256);
	KT_EXPECT_EQ(pcie_set_mps(dev, 512), -EINVAL); // above what the device supports
	const struct {
		int rq;
		int result;
	} bad[] = {{0, -EINVAL}, {64, -EINVAL}, {384, -EINVAL}, {8192, -EINVAL}};
	for (const auto &c : bad)
		KT_EXPECT_EQ(pcie_set_readrq(dev, c.rq), c.result);
	const enum pcie_bus_config_types saved = pcie_bus_config;
	pcie_bus_config = PCIE_BUS_PERFORMANCE;
	KT_EXPECT_EQ(pcie_set_readrq(dev, 4096), 0);
	KT_EXPECT_EQ(pcie_get_readrq(dev), 256);
	pcie_bus_config = saved;
	KT_EXPECT_EQ(pcie_set_readrq(dev, 4096), 0);
	KT_EXPECT_EQ(pcie_get_readrq(dev), 4096);
	u8 pin = 2;
	KT_EXPECT_EQ(pci_common_swizzle(dev, &pin), 0);
	KT_EXPECT_EQ(pin, 2); // slot 0 keeps the pin
}

// --- Power states -------------------------------------------------------

// PM set-up reads PMC; a bridge with no_d1d2 bars D1 and D2 below it.
KTEST(pci_pm, pm_init_reads_the_capability)
{
	Hierarchy h;
	make_pair(h, PMC_FULL);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	KT_EXPECT_EQ(dev->pm_cap, PM_POS);
	KT_EXPECT(dev->d1_support && dev->d2_support);
	KT_EXPECT_EQ(dev->pme_support, (1u << 0) | (1u << 3));
	KT_EXPECT(dev->pme_poll);
	KT_EXPECT(pci_pme_capable(dev, PCI_D3hot));
	KT_EXPECT(!pci_pme_capable(dev, PCI_D3cold));
	KT_EXPECT_EQ(dev->d3_delay, 10u);
	h.bridge()->no_d1d2 = 1;
	pci_pm_init(dev);
	KT_EXPECT(!dev->d1_support && !dev->d2_support);
	// D1 asked of a barred device is met by doing nothing.
	KT_EXPECT_EQ(pci_set_power_state(dev, PCI_D1), 0);
	KT_EXPECT_EQ(power_state_in(h.child_fn(0)), PCI_D0);
	// A capability of an unknown version is not used.
	put(h.child_fn(0), PM_POS + PCI_PM_PMC, 2, 4);
	pci_pm_init(dev);
	KT_EXPECT_EQ(dev->pm_cap, 0);
}

// The transitions and their answers, on the register itself.
KTEST(pci_pm, set_power_state_moves_and_refuses)
{
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	Function &f = h.child_fn(0);
	KT_EXPECT_EQ(pci_set_power_state(dev, PCI_D1), -EIO); // not supported
	KT_EXPECT_EQ(pci_set_power_state(dev, PCI_D3hot), 0);
	KT_EXPECT_EQ(power_state_in(f), PCI_D3hot);
	KT_EXPECT_EQ(dev->current_state, PCI_D3hot);
	KT_EXPECT_EQ(pci_set_power_state(dev, PCI_D2), -EINVAL); // lighter out of a deeper one
	KT_EXPECT_EQ(pci_set_power_state(dev, PCI_D0), 0);
	KT_EXPECT_EQ(power_state_in(f), PCI_D0);
	KT_EXPECT_EQ(dev->current_state, PCI_D0);
	// Out of range requests are bounded: D3cold without a platform ends
	// in D3hot natively.
	KT_EXPECT_EQ(pci_set_power_state(dev, 9), 0);
	KT_EXPECT_EQ(power_state_in(f), PCI_D3hot);
	KT_EXPECT_EQ(pci_set_power_state(dev, -3), 0);
	KT_EXPECT_EQ(power_state_in(f), PCI_D0);
	// A quirk that forbids D3 makes the request a no-op.
	dev->dev_flags |= PCI_DEV_FLAGS_NO_D3;
	KT_EXPECT_EQ(pci_set_power_state(dev, PCI_D3hot), 0);
	KT_EXPECT_EQ(power_state_in(f), PCI_D0);
}

// Without a PM capability the device stays in D0 and D3hot gives -EIO.
KTEST(pci_pm, device_without_pm_stays_in_d0)
{
	Hierarchy h;
	make_pair(h, 0);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	KT_EXPECT_EQ(dev->pm_cap, 0);
	KT_EXPECT_EQ(pci_set_power_state(dev, PCI_D3hot), -EIO);
	KT_EXPECT_EQ(dev->current_state, PCI_D0);
	KT_EXPECT_EQ(pci_target_state(dev), PCI_D0);
	KT_EXPECT_EQ(pci_choose_state(dev, pm_message_t{PMEV_SUSPEND}), PCI_D0);
	KT_EXPECT(!pci_check_pme_status(dev));
}

// Out of D3hot a device without No_Soft_Reset lost its BARs: they are
// written back from the resource table.
KTEST(pci_pm, d3hot_exit_rewrites_lost_bars)
{
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	Function &f = h.child_fn(0);
	put(f, PCI_BASE_ADDRESS_0, 4, 0xfe000000);
	dev->resource[0].start = 0xfe000000;
	dev->resource[0].end = 0xfe000fff;
	dev->resource[0].flags = RESF_MEM;
	KT_ASSERT_EQ(pci_set_power_state(dev, PCI_D3hot), 0);
	KT_ASSERT_EQ(pci_set_power_state(dev, PCI_D0), 0);
	KT_EXPECT_EQ(get(f, PCI_BASE_ADDRESS_0, 4), 0xfe000000u);
}

// System wake-up: refused when the user has not enabled it; arming twice
// does not touch the hardware again.
KTEST(pci_pm, wake_arming_rules)
{
	Hierarchy h;
	make_pair(h, PMC_FULL);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	Function &f = h.child_fn(0);
	KT_EXPECT_EQ(pci_enable_wake(dev, PCI_D3hot, true), -EINVAL);
	KT_ASSERT_EQ(device_set_wakeup_enable(&dev->dev, true), 0);
	KT_EXPECT_EQ(pci_enable_wake(dev, PCI_D3hot, true), 0);
	KT_EXPECT(get(f, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_PME_ENABLE);
	KT_EXPECT(dev->wakeup_prepared);
	put(f, PM_POS + PCI_PM_CTRL, 2, 0); // PME_En cleared behind the core's back
	KT_EXPECT_EQ(pci_enable_wake(dev, PCI_D3hot, true), 0);
	KT_EXPECT_EQ(get(f, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_PME_ENABLE, 0u);
	KT_EXPECT_EQ(pci_enable_wake(dev, PCI_D3hot, false), 0);
	KT_EXPECT(!dev->wakeup_prepared);
	// The target state is the deepest the device can wake from.
	KT_EXPECT_EQ(pci_target_state(dev), PCI_D3hot);
	KT_EXPECT_EQ(pci_prepare_to_sleep(dev), 0);
	KT_EXPECT_EQ(power_state_in(f), PCI_D3hot);
	KT_EXPECT(get(f, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_PME_ENABLE);
	KT_EXPECT_EQ(pci_back_from_sleep(dev), 0);
	KT_EXPECT_EQ(power_state_in(f), PCI_D0);
	KT_EXPECT(!dev->wakeup_prepared);
	device_set_wakeup_enable(&dev->dev, false);
}

// A device whose PME never arrives as an interrupt is found by the poll:
// its PME status is cleared and PME# disarmed within a poll period.
KTEST(pci_pm, pme_poll_finds_an_unsignalled_pme)
{
	Hierarchy h;
	make_pair(h, PMC_FULL);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	Function &f = h.child_fn(0);
	KT_ASSERT(dev->pme_poll);
	pci_pme_active(dev, true);
	KT_EXPECT(get(f, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_PME_ENABLE);
	KT_EXPECT(poll_clears_pme_status(f));
	KT_EXPECT_EQ(get(f, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_PME_ENABLE, 0u);
	// A PME interrupt clears pme_poll; disarming drops the poll entry
	// before the device goes away.
	pci_pme_active(dev, false);
	// pci_check_pme_status: false when PME was not armed, true when it was.
	put(f, PM_POS + PCI_PM_CTRL, 2, PCI_PM_CTRL_PME_STATUS);
	KT_EXPECT(!pci_check_pme_status(dev));
	put(f, PM_POS + PCI_PM_CTRL, 2, PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE);
	KT_EXPECT(pci_check_pme_status(dev));
	KT_EXPECT_EQ(get(f, PM_POS + PCI_PM_CTRL, 2), 0u);
}

// Arming PME# twice keeps one poll entry: after one disarm the poll no
// longer touches the device (an entry left behind would outlive a removed
// device). A second polled function shows when a full poll pass has run.
KTEST(pci_pm, pme_poll_entry_is_not_doubled)
{
	Hierarchy h;
	make_pair_with_sentinel(h);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0), *sentinel = h.child(1);
	Function &f = h.child_fn(0), &s = h.child_fn(1);
	KT_ASSERT(dev->pme_poll && sentinel->pme_poll);
	// Entries go in at the head: the sentinel, armed first, is polled
	// last, so its cleared status means the pass has seen the device.
	pci_pme_active(sentinel, true);
	pci_pme_active(dev, true);
	pci_pme_active(dev, true);
	pci_pme_active(dev, false);
	put(f, PM_POS + PCI_PM_CTRL, 2, PCI_PM_CTRL_PME_STATUS);
	const bool pass_ran = poll_clears_pme_status(s);
	pci_pme_active(sentinel, false);
	KT_ASSERT(pass_ran);
	KT_EXPECT(get(f, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_PME_STATUS);
}

// A PME interrupt clears pme_poll: the next poll pass drops the device's
// entry, and later passes leave the device alone.
KTEST(pci_pm, pme_interrupt_drops_the_poll_entry)
{
	Hierarchy h;
	make_pair_with_sentinel(h);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0), *sentinel = h.child(1);
	Function &f = h.child_fn(0), &s = h.child_fn(1);
	KT_ASSERT(dev->pme_poll && sentinel->pme_poll);
	// The sentinel, armed first, is polled last in each pass.
	pci_pme_active(sentinel, true);
	pci_pme_active(dev, true);
	dev->pme_poll = 0;
	const bool first = poll_clears_pme_status(s);
	dev->pme_poll = 1;
	put(f, PM_POS + PCI_PM_CTRL, 2, PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE);
	const bool second = first && poll_clears_pme_status(s);
	pci_pme_active(sentinel, false);
	KT_ASSERT(first && second);
	KT_EXPECT_EQ(get(f, PM_POS + PCI_PM_CTRL, 2), static_cast<u32>(PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE));
	pci_pme_active(dev, false);
}

// --- Platform power through ACPI ----------------------------------------

namespace {

constinit int ps0_calls, ps3_calls;

acpi_status count_ps0(struct acpi_namespace_node *, const struct acpi_object_list *, union acpi_object *r)
{
	ps0_calls++;
	r->type = ACPI_TYPE_ANY;
	return AE_OK;
}

acpi_status count_ps3(struct acpi_namespace_node *, const struct acpi_object_list *, union acpi_object *r)
{
	ps3_calls++;
	r->type = ACPI_TYPE_ANY;
	return AE_OK;
}

const struct acpi_node_object power_methods[] = {
	{"_PS0", ACPI_TYPE_ANY, 0, nullptr, 0, count_ps0},
	{"_PS3", ACPI_TYPE_ANY, 0, nullptr, 0, count_ps3},
};
const struct acpi_node_object ejectable_methods[] = {
	{"_PS0", ACPI_TYPE_ANY, 0, nullptr, 0, count_ps0},
	{"_PS3", ACPI_TYPE_ANY, 0, nullptr, 0, count_ps3},
	{"_EJ0", ACPI_TYPE_ANY, 0, nullptr, 0, count_ps3},
};

// A companion object for a fake function: a node with the given
// objects, bound as the device's ACPI companion.
struct Companion {
	struct acpi_namespace_node node{};
	struct acpi_device adev{};
	struct device *dev = nullptr;
	Companion(struct device *d, const struct acpi_node_object *objects, unsigned int count) : dev(d)
	{
		memcpy(node.name, "KTPD", 4);
		node.objects = objects;
		node.object_count = count;
		adev.handle = &node;
		INIT_LIST_HEAD(&adev.children);
		INIT_LIST_HEAD(&adev.node);
		adev.flags.power_manageable = 1;
		adev.power.state = ACPI_STATE_D0;
		acpi_attach_data(&node, acpi_bus_data_handler, &adev);
		d->acpi_node = &adev;
	}
	~Companion()
	{
		dev->acpi_node = nullptr;
		acpi_detach_data(&node, acpi_bus_data_handler);
	}
	Companion(const Companion &) = delete;
	Companion &operator=(const Companion &) = delete;
};

} // namespace

// With a companion the platform finishes a D3cold request after the
// native D3hot: "_PS3" runs and every device below the bridge is marked
// D3cold; D0 comes back through "_PS0" first.
KTEST(pci_pm, d3cold_through_acpi_marks_the_bus_below)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY);
	KT_ASSERT(h.add_devices());
	struct pci_dev *bridge = h.bridge();
	Companion c(&bridge->dev, power_methods, 2);
	ps0_calls = ps3_calls = 0;
	KT_EXPECT_EQ(pci_set_power_state(bridge, PCI_D3cold), 0);
	KT_EXPECT_EQ(ps3_calls, 1);
	KT_EXPECT_EQ(power_state_in(h.root_fn(0)), PCI_D3hot);
	KT_EXPECT_EQ(bridge->current_state, PCI_D3cold);
	KT_EXPECT_EQ(h.child(0)->current_state, PCI_D3cold);
	KT_EXPECT_EQ(pci_set_power_state(bridge, PCI_D0), 0);
	KT_EXPECT_EQ(ps0_calls, 1);
	KT_EXPECT_EQ(power_state_in(h.root_fn(0)), PCI_D0);
	KT_EXPECT_EQ(bridge->current_state, PCI_D0);
	// While every requester forbids power removal the platform refuses
	// D3cold: the bridge stays in D3hot, the devices below keep their
	// state, and the native result (0) is returned.
	struct dev_pm_qos_request req = {};
	KT_ASSERT(dev_pm_qos_add_request(&bridge->dev, &req, DEV_PM_QOS_FLAGS, DEVQOS_FLAG_NO_POWER_OFF) >= 0);
	h.child(0)->current_state = PCI_D0;
	ps3_calls = 0;
	KT_EXPECT_EQ(pci_set_power_state(bridge, PCI_D3cold), 0);
	KT_EXPECT_EQ(ps3_calls, 0);
	KT_EXPECT_EQ(bridge->current_state, PCI_D3hot);
	KT_EXPECT_EQ(h.child(0)->current_state, PCI_D0);
	dev_pm_qos_remove_request(&req);
	KT_EXPECT_EQ(pci_set_power_state(bridge, PCI_D0), 0);
}

// An ejectable device is not power-managed through ACPI: the native
// capability alone moves it.
KTEST(pci_pm, ejectable_device_is_left_to_the_capability)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	Companion c(&dev->dev, ejectable_methods, 3);
	ps0_calls = ps3_calls = 0;
	KT_EXPECT_EQ(pci_set_power_state(dev, PCI_D3hot), 0);
	KT_EXPECT_EQ(ps3_calls, 0);
	KT_EXPECT_EQ(power_state_in(h.child_fn(0)), PCI_D3hot);
	KT_EXPECT_EQ(pci_set_power_state(dev, PCI_D0), 0);
}

// A wake notification clears pme_poll and the PME status; on a device
// in D3cold it only resumes (no configuration access).
KTEST(pci_pm, wake_notification_clears_pme)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	Hierarchy h;
	make_pair(h, PMC_FULL);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	Function &f = h.child_fn(0);
	Companion c(&dev->dev, power_methods, 2);
	KT_ASSERT_EQ(pci_acpi_add_pm_notifier(&c.adev, dev), AE_OK);
	KT_EXPECT_EQ(pci_acpi_add_pm_notifier(&c.adev, dev), AE_ALREADY_EXISTS);
	put(f, PM_POS + PCI_PM_CTRL, 2, PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE);
	KT_EXPECT_EQ(acpi_ev_queue_notify_request(c.adev.handle, ACPI_NOTIFY_DEVICE_WAKE), AE_OK);
	// Notifications are delivered on the notify queue.
	acpi_os_wait_events_complete();
	KT_EXPECT(!dev->pme_poll);
	KT_EXPECT_EQ(get(f, PM_POS + PCI_PM_CTRL, 2), 0u);
	dev->current_state = PCI_D3cold;
	put(f, PM_POS + PCI_PM_CTRL, 2, PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE);
	KT_EXPECT_EQ(acpi_ev_queue_notify_request(c.adev.handle, ACPI_NOTIFY_DEVICE_WAKE), AE_OK);
	acpi_os_wait_events_complete();
	KT_EXPECT_EQ(get(f, PM_POS + PCI_PM_CTRL, 2), static_cast<u32>(PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE));
	KT_EXPECT_EQ(pci_acpi_remove_pm_notifier(&c.adev), AE_OK);
	KT_EXPECT_EQ(pci_acpi_remove_pm_notifier(&c.adev), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_pci_root_get_mcfg_addr(nullptr), 0u);
	KT_EXPECT_EQ(acpi_pci_root_get_mcfg_addr(c.adev.handle), 0u);
}

// --- Saved state and resets ---------------------------------------------

// Save and restore: the header (command register last), the PCI Express
// control registers; a BAR that does not stick is retried and left.
KTEST(pci_reset, save_and_restore_the_header_and_pcie_registers)
{
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY, PCI_EXP_TYPE_ENDPOINT);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	Function &f = h.child_fn(0);
	KT_ASSERT(pci_find_saved_cap(dev, PCI_CAP_ID_EXP) != nullptr);
	put(f, PCI_BASE_ADDRESS_0, 4, 0xfd000000);
	put(f, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
	put(f, PCIE_POS + PCI_EXP_DEVCTL, 2, 0x2030);
	KT_ASSERT_EQ(pci_save_state(dev), 0);
	KT_EXPECT(dev->state_saved);
	put(f, PCI_BASE_ADDRESS_0, 4, 0);
	put(f, PCI_COMMAND, 2, 0);
	put(f, PCIE_POS + PCI_EXP_DEVCTL, 2, 0);
	pci_restore_state(dev);
	KT_EXPECT(!dev->state_saved);
	KT_EXPECT_EQ(get(f, PCI_BASE_ADDRESS_0, 4), 0xfd000000u);
	KT_EXPECT_EQ(get(f, PCI_COMMAND, 2), static_cast<u32>(PCI_COMMAND_MEMORY));
	KT_EXPECT_EQ(get(f, PCIE_POS + PCI_EXP_DEVCTL, 2), 0x2030u);
	// A restore without a save does nothing.
	put(f, PCI_COMMAND, 2, 0);
	pci_restore_state(dev);
	KT_EXPECT_EQ(get(f, PCI_COMMAND, 2), 0u);
	// BARs that do not take the value: retried, then the rest goes on.
	put(f, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
	KT_ASSERT_EQ(pci_save_state(dev), 0);
	put(f, PCI_COMMAND, 2, 0);
	put(f, PCI_BASE_ADDRESS_0, 4, 0);
	f.bars_stuck = true;
	pci_restore_state(dev);
	KT_EXPECT_EQ(get(f, PCI_BASE_ADDRESS_0, 4), 0u);
	KT_EXPECT_EQ(get(f, PCI_COMMAND, 2), static_cast<u32>(PCI_COMMAND_MEMORY));
}

// Detached copies: stored, loaded back, and refused when a capability
// record's size does not match.
KTEST(pci_reset, detached_copy_round_trip_and_mismatch)
{
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY, PCI_EXP_TYPE_ENDPOINT);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	KT_EXPECT(pci_store_saved_state(dev) == nullptr); // nothing saved yet
	put(h.child_fn(0), PCIE_POS + PCI_EXP_DEVCTL, 2, 0x2030);
	KT_ASSERT_EQ(pci_save_state(dev), 0);
	struct pci_saved_state *copy = pci_store_saved_state(dev);
	KT_ASSERT(copy != nullptr);
	KT_EXPECT_EQ(copy->cap[0].cap_nr, PCI_CAP_ID_EXP);
	KT_EXPECT_EQ(copy->cap[0].size, 14u);
	pci_restore_state(dev);
	KT_EXPECT_EQ(pci_load_and_free_saved_state(dev, &copy), 0);
	KT_EXPECT(copy == nullptr);
	KT_EXPECT(dev->state_saved);
	copy = pci_store_saved_state(dev);
	KT_ASSERT(copy != nullptr);
	copy->cap[0].size = 12;
	// The terminator moves with the shorter record: keep it a valid walk.
	memset(reinterpret_cast<u8 *>(copy->cap[0].data) + 12, 0, sizeof(struct pci_cap_saved_data) + 2);
	KT_EXPECT_EQ(pci_load_and_free_saved_state(dev, &copy), -EINVAL);
	KT_EXPECT(copy == nullptr);
	KT_EXPECT(!dev->state_saved);
}

// A function-level reset puts the function back to its power-on state,
// and pci_reset_function restores the header around it.
KTEST(pci_reset, flr_resets_and_the_header_comes_back)
{
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY, PCI_EXP_TYPE_ENDPOINT);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	Function &f = h.child_fn(0);
	put(f, PCI_BASE_ADDRESS_0, 4, 0xfc000000);
	put(f, PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
	KT_EXPECT_EQ(pci_probe_reset_function(dev), 0);
	KT_EXPECT_EQ(f.flr_count, 0);
	KT_ASSERT_EQ(pci_reset_function(dev), 0);
	KT_EXPECT_EQ(f.flr_count, 1);
	KT_EXPECT_EQ(get(f, PCI_BASE_ADDRESS_0, 4), 0xfc000000u);
	KT_EXPECT_EQ(get(f, PCI_COMMAND, 2), static_cast<u32>(PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER));
	// Under the device lock the try form gives -EAGAIN, device restored.
	pci_dev_lock(dev);
	put(f, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
	pci_dev_unlock(dev);
	device_lock(&dev->dev);
	KT_EXPECT_EQ(pci_try_reset_function(dev), -EAGAIN);
	device_unlock(&dev->dev);
	KT_EXPECT_EQ(f.flr_count, 1);
	KT_EXPECT_EQ(get(f, PCI_COMMAND, 2), static_cast<u32>(PCI_COMMAND_MEMORY));
}

// No FLR and No_Soft_Reset set: a device alone on its bus is reset through
// its bridge; with a second function no method is left.
KTEST(pci_reset, lone_device_is_reset_through_its_bridge)
{
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY);
	put(h.child_fn(0), PM_POS + PCI_PM_CTRL, 2, PCI_PM_CTRL_NO_SOFT_RESET);
	h.child_fn(0).power_on = h.child_fn(0).cfg;
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	put(h.child_fn(0), PCI_INTERRUPT_LINE, 1, 11);
	KT_EXPECT_EQ(pci_probe_reset_function(dev), 0);
	KT_ASSERT_EQ(pci_reset_function(dev), 0);
	KT_EXPECT_EQ(h.root_fn(0).sbr_count, 1);
	KT_EXPECT_EQ(get(h.root_fn(0), PCI_BRIDGE_CONTROL, 2) & PCI_BRIDGE_CTL_BUS_RESET, 0u);
	KT_EXPECT_EQ(get(h.child_fn(0), PCI_INTERRUPT_LINE, 1), 11u);
	KT_EXPECT_EQ(pci_probe_reset_bus(h.child_bus()), 0);
	dev->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET;
	KT_EXPECT_EQ(pci_probe_reset_function(dev), -ENOTTY);
	KT_EXPECT_EQ(pci_probe_reset_bus(h.child_bus()), -ENOTTY);
}

KTEST(pci_reset, multifunction_device_without_a_method_cannot_be_reset)
{
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY);
	make_function(h.child_fn(1), 0x0e02, CLASS_NET, PCI_HEADER_TYPE_NORMAL, PMC_D3_ONLY, -1);
	for (int fn = 0; fn < 2; fn++) {
		put(h.child_fn(fn), PM_POS + PCI_PM_CTRL, 2, PCI_PM_CTRL_NO_SOFT_RESET);
		h.child_fn(fn).power_on = h.child_fn(fn).cfg;
	}
	KT_ASSERT(h.add_devices());
	KT_EXPECT_EQ(pci_probe_reset_function(h.child(0)), -ENOTTY);
	KT_EXPECT_EQ(pci_reset_function(h.child(1)), -ENOTTY);
	// The whole bus can still be reset: both come back as saved.
	put(h.child_fn(1), PCI_INTERRUPT_LINE, 1, 5);
	KT_ASSERT_EQ(pci_reset_bus(h.child_bus()), 0);
	KT_EXPECT_EQ(h.root_fn(0).sbr_count, 1);
	KT_EXPECT_EQ(get(h.child_fn(1), PCI_INTERRUPT_LINE, 1), 5u);
	KT_EXPECT_EQ(pci_try_reset_bus(h.child_bus()), 0);
	KT_EXPECT_EQ(h.root_fn(0).sbr_count, 2);
}

// --- More enabling, ACS, slots, virtual channels -----------------------

// A managed enable is undone with the binding: regions released, INTx
// restored, the device disabled.
KTEST(pci_enable, managed_device_is_undone_on_release)
{
	Hierarchy h;
	make_pair(h, 0);
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	dev->resource[0].start = 0xe900;
	dev->resource[0].end = 0xe90f;
	dev->resource[0].flags = RESF_IO;
	dev->resource[0].parent = &ioport_resource; // as if claimed: enabling refuses unclaimed BARs
	KT_ASSERT_EQ(pcim_enable_device(dev), 0);
	KT_EXPECT(dev->is_managed);
	KT_EXPECT_EQ(pcim_enable_device(dev), 0); // already enabled: no second count
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 1);
	KT_ASSERT_EQ(pci_request_region(dev, 0, "ktest"), 0);
	pci_intx(dev, 0);
	KT_EXPECT(get(h.child_fn(0), PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE);
	devres_release_all(&dev->dev);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 0);
	KT_EXPECT_EQ(get(h.child_fn(0), PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE, 0u);
	// The region is free again.
	struct resource *r = request_region(0xe900, 0x10, "ktest-again");
	KT_EXPECT(r != nullptr);
	if (r)
		release_region(0xe900, 0x10);
	dev->is_managed = 0;
	pci_disable_device(h.bridge());
}

// ACS: the port turns on what it offers of the four isolation features;
// egress control offered but off fails a request for it; a single
// function endpoint passes without the capability, and the path up to
// the root passes when every device does.
KTEST(pci_enable, acs_enable_and_path)
{
	Hierarchy h;
	make_pair(h, 0, PCI_EXP_TYPE_ENDPOINT);
	if (!h.ok())
		KT_SKIP("no memory for the fake hierarchy");
	constexpr u16 offered = PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF | PCI_ACS_EC;
	put(h.root_fn(0), 0x100, 4, PCI_EXT_CAP_ID_ACS | (1u << 16));
	put(h.root_fn(0), 0x100 + PCI_ACS_CAP, 2, offered);
	KT_ASSERT(h.add_devices());
	struct pci_dev *port = h.bridge();
	KT_EXPECT(!pci_acs_enabled(port, PCI_ACS_RR | PCI_ACS_CR));
	pci_request_acs();
	pci_enable_acs(port);
	KT_EXPECT_EQ(get(h.root_fn(0), 0x100 + PCI_ACS_CTRL, 2),
		     static_cast<u32>(PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF));
	KT_EXPECT(pci_acs_enabled(port, PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_TB)); // TB not offered: hard-wired
	KT_EXPECT(!pci_acs_enabled(port, PCI_ACS_EC));
	KT_EXPECT(pci_acs_enabled(h.child(0), PCI_ACS_RR));
	KT_EXPECT(pci_acs_path_enabled(h.child(0), nullptr, PCI_ACS_RR | PCI_ACS_CR));
	KT_EXPECT(pci_acs_path_enabled(h.child(0), h.child(0), PCI_ACS_RR));
	// The end may be the root port itself, on the root bus.
	KT_EXPECT(pci_acs_path_enabled(h.child(0), port, PCI_ACS_RR | PCI_ACS_CR));
	KT_EXPECT(!pci_acs_path_enabled(h.child(0), nullptr, PCI_ACS_EC));
	h.child(0)->multifunction = 1;
	KT_EXPECT(!pci_acs_enabled(h.child(0), PCI_ACS_RR));
}

namespace {

constinit int slot_resets, slot_probes;

int stand_in_reset_slot(struct hotplug_slot *, int probe)
{
	if (probe)
		slot_probes++;
	else
		slot_resets++;
	return 0;
}

constinit struct hotplug_slot_ops stand_in_hotplug_ops = {};

} // namespace

// A device in a slot with a hot-plug controller that can reset it, and no
// function-level method, is reset through the controller; the slot
// reset restores every device in it.
KTEST(pci_reset, slot_reset_goes_through_the_controller)
{
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY);
	put(h.child_fn(0), PM_POS + PCI_PM_CTRL, 2, PCI_PM_CTRL_NO_SOFT_RESET);
	KT_ASSERT(h.add_devices());
	stand_in_hotplug_ops.reset_slot = stand_in_reset_slot;
	struct hotplug_slot hotplug = {};
	hotplug.ops = &stand_in_hotplug_ops;
	struct pci_slot slot = {};
	slot.bus = h.child_bus();
	slot.hotplug = &hotplug;
	slot.number = 0;
	struct pci_dev *dev = h.child(0);
	dev->slot = &slot;
	slot_resets = slot_probes = 0;
	KT_ASSERT_EQ(pci_reset_function(dev), 0);
	KT_EXPECT_EQ(slot_resets, 1);
	KT_EXPECT_EQ(h.root_fn(0).sbr_count, 0);
	put(h.child_fn(0), PCI_INTERRUPT_LINE, 1, 9);
	KT_EXPECT_EQ(pci_probe_reset_slot(&slot), 0);
	KT_ASSERT_EQ(pci_reset_slot(&slot), 0);
	KT_EXPECT_EQ(slot_resets, 2);
	KT_EXPECT_EQ(get(h.child_fn(0), PCI_INTERRUPT_LINE, 1), 9u);
	KT_EXPECT_EQ(pci_try_reset_slot(&slot), 0);
	KT_EXPECT_EQ(slot_resets, 3);
	// A device of the slot held by another user: the try form gives
	// -EAGAIN with the slot restored and no reset, and the slot lock
	// forms take and give back every device's lock.
	device_lock(&dev->dev);
	KT_EXPECT_EQ(pci_try_reset_slot(&slot), -EAGAIN);
	KT_EXPECT_EQ(pci_slot_trylock(&slot), 0);
	device_unlock(&dev->dev);
	KT_EXPECT_EQ(slot_resets, 3);
	KT_EXPECT_EQ(get(h.child_fn(0), PCI_INTERRUPT_LINE, 1), 9u);
	KT_ASSERT_EQ(pci_slot_trylock(&slot), 1);
	pci_slot_unlock(&slot);
	pci_slot_lock(&slot);
	KT_EXPECT_EQ(pci_dev_trylock(dev), 0);
	pci_slot_unlock(&slot);
	KT_ASSERT_EQ(pci_dev_trylock(dev), 1);
	pci_dev_unlock(dev);
	// A controller without the operation: nothing resets the slot.
	stand_in_hotplug_ops.reset_slot = nullptr;
	KT_EXPECT_EQ(pci_probe_reset_slot(&slot), -ENOTTY);
	KT_EXPECT_EQ(pci_probe_reset_slot(nullptr), -ENOTTY);
	dev->slot = nullptr;
}

// The virtual-channel registers are saved and restored: the port control
// word, each VC's resource control, and a VC enabled in the copy is
// enabled again from this end.
KTEST(pci_reset, virtual_channel_state_round_trip)
{
	Hierarchy h;
	make_pair(h, PMC_D3_ONLY, PCI_EXP_TYPE_ENDPOINT);
	if (!h.ok())
		KT_SKIP("no memory for the fake hierarchy");
	Function &f = h.child_fn(0);
	put(f, 0x100, 4, PCI_EXT_CAP_ID_VC | (1u << 16));
	put(f, 0x104, 4, 1); // one extended VC: VC0 and VC1
	KT_ASSERT(h.add_devices());
	struct pci_dev *dev = h.child(0);
	struct pci_cap_saved_state *saved = pci_find_saved_ext_cap(dev, PCI_EXT_CAP_ID_VC);
	KT_ASSERT(saved != nullptr);
	KT_EXPECT_EQ(saved->cap.size, 2u + 4u + 4u);
	put(f, 0x10c, 2, 0x0006);
	put(f, 0x114, 4, 0x800000ffu); // VC0 on, every traffic class
	put(f, 0x120, 4, 0x81000002u); // VC1 on, id 1, traffic class 1
	KT_ASSERT_EQ(pci_save_state(dev), 0);
	put(f, 0x10c, 2, 0);
	put(f, 0x114, 4, 0x80000001u);
	put(f, 0x120, 4, 0x01000000u); // VC1 off
	pci_restore_state(dev);
	KT_EXPECT_EQ(get(f, 0x10c, 2), 0x0006u);
	KT_EXPECT_EQ(get(f, 0x114, 4), 0x800000ffu);
	KT_EXPECT_EQ(get(f, 0x120, 4), 0x81000002u);
}
