// Emulated-device unplug: the boot option's words, the conversation with
// the device model over the platform device's ports, and the queries the
// front ends ask; the platform PCI device's delivery route and window; the
// sleep-value and segment-merge rules of the small Xen hooks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../../arch/x86/xen/platform_pci_unplug_rules.h"
#include "../../drivers/xen/hooks_rules.h"
#include "../../drivers/xen/platform_pci_rules.h"

using namespace xen_unplug_rules;

namespace {

u32 parse(const char *list, std::vector<std::string> *warned = nullptr)
{
	return parse_emul_unplug(list, [&](const char *rest) {
		if (warned)
			warned->push_back(rest);
	});
}

TEST(XenEmulUnplugOption, TokensMatchTheFirstWordTheyBegin)
{
	struct {
		const char *list;
		u32 expect;
	} cases[] = {
		{"all", XEN_UNPLUG_ALL},
		{"a", XEN_UNPLUG_ALL},
		{"ide-disks", XEN_UNPLUG_ALL_IDE_DISKS},
		{"ide", XEN_UNPLUG_ALL_IDE_DISKS},
		{"aux-ide-disks", XEN_UNPLUG_AUX_IDE_DISKS},
		{"aux", XEN_UNPLUG_AUX_IDE_DISKS},
		{"nics", XEN_UNPLUG_ALL_NICS},
		{"n", XEN_UNPLUG_ALL_NICS},
		{"unnecessary", XEN_UNPLUG_UNNECESSARY},
		{"u", XEN_UNPLUG_UNNECESSARY},
		{"never", XEN_UNPLUG_NEVER},
		{"ne", XEN_UNPLUG_NEVER},
		{"nics,never", XEN_UNPLUG_ALL_NICS | XEN_UNPLUG_NEVER},
		{"ide-disks,nics", XEN_UNPLUG_ALL_IDE_DISKS | XEN_UNPLUG_ALL_NICS},
		// An empty token begins every word, so it takes the first.
		{"", XEN_UNPLUG_ALL},
		{"nics,,never", XEN_UNPLUG_ALL | XEN_UNPLUG_NEVER},
	};
	for (auto &c : cases) {
		std::vector<std::string> warned;
		EXPECT_EQ(parse(c.list, &warned), c.expect) << c.list;
		EXPECT_TRUE(warned.empty()) << c.list;
	}
}

TEST(XenEmulUnplugOption, UnknownTokenWarnsWithTheRestOfTheList)
{
	std::vector<std::string> warned;
	EXPECT_EQ(parse("nics,allx,bogus,never", &warned), XEN_UNPLUG_ALL_NICS | XEN_UNPLUG_NEVER);
	ASSERT_EQ(warned.size(), 2u);
	EXPECT_EQ(warned[0], "allx,bogus,never");
	EXPECT_EQ(warned[1], "bogus,never");
	warned.clear();
	EXPECT_EQ(parse("nicsx", &warned), 0u);
	EXPECT_EQ(warned, std::vector<std::string>{"nicsx"});
}

// A device model behind the platform device's ports.
struct device_model {
	u16 magic = XEN_IOPORT_MAGIC_VALUE;
	u8 protocol = 1;
	bool blacklist = false;
	bool told = false;
	std::vector<std::pair<u16, u32>> writes; // port, value

	u16 inw(u16 port)
	{
		EXPECT_EQ(port, XEN_IOPORT_MAGIC);
		return blacklist && told ? 0xffff : magic;
	}
	u8 inb(u16 port)
	{
		EXPECT_EQ(port, XEN_IOPORT_PROTOVER);
		return protocol;
	}
	void outw(u16 value, u16 port)
	{
		writes.push_back({port, value});
		if (port == XEN_IOPORT_PRODNUM)
			told = true;
	}
	void outl(u32 value, u16 port) { writes.push_back({port, value}); }
};

struct run {
	u32 value;
	std::vector<unplug_event> events;
};

run unplug(u32 option, device_model &dm)
{
	run r{};
	r.value = unplug_emulated_devices(option, dm, [&](unplug_event e, u32) { r.events.push_back(e); });
	return r;
}

TEST(XenUnplug, NeverDoesNothing)
{
	device_model dm;
	run r = unplug(XEN_UNPLUG_ALL_NICS | XEN_UNPLUG_NEVER, dm);
	EXPECT_EQ(r.value, 0u);
	EXPECT_TRUE(r.events.empty());
	EXPECT_TRUE(dm.writes.empty());
	EXPECT_FALSE(has_pv_devices(guest::hvm, XEN_UNPLUG_ALL_NICS | XEN_UNPLUG_NEVER));
	EXPECT_FALSE(has_pv_devices(guest::hvm, r.value));
}

TEST(XenUnplug, NoOptionUnplugsNicsAndIdeDisksAfterIntroducingTheDriver)
{
	device_model dm;
	run r = unplug(0, dm);
	EXPECT_EQ(r.value, XEN_UNPLUG_ALL_NICS | XEN_UNPLUG_ALL_IDE_DISKS);
	EXPECT_EQ(r.events, (std::vector<unplug_event>{unplug_event::protocol_version, unplug_event::default_nics,
							unplug_event::default_disks}));
	std::vector<std::pair<u16, u32>> expect = {{XEN_IOPORT_PRODNUM, 3}, {XEN_IOPORT_DRVVER, 1}, {XEN_IOPORT_UNPLUG, 3}};
	EXPECT_EQ(dm.writes, expect);
}

TEST(XenUnplug, GivenBitsAreWrittenAsTheMask)
{
	device_model dm;
	run r = unplug(XEN_UNPLUG_AUX_IDE_DISKS, dm);
	EXPECT_EQ(r.value, XEN_UNPLUG_AUX_IDE_DISKS);
	ASSERT_EQ(dm.writes.size(), 3u);
	EXPECT_EQ(dm.writes[2], (std::pair<u16, u32>{XEN_IOPORT_UNPLUG, XEN_UNPLUG_AUX_IDE_DISKS}));
}

TEST(XenUnplug, WrongMagicStopsUnlessUnnecessary)
{
	device_model dm;
	dm.magic = 0xffff;
	run r = unplug(XEN_UNPLUG_ALL, dm);
	EXPECT_EQ(r.value, 0u);
	EXPECT_EQ(r.events, std::vector<unplug_event>{unplug_event::bad_magic});
	EXPECT_TRUE(dm.writes.empty());

	device_model dm2;
	dm2.magic = 0xffff;
	r = unplug(XEN_UNPLUG_UNNECESSARY | XEN_UNPLUG_ALL_IDE_DISKS, dm2);
	EXPECT_EQ(r.value, XEN_UNPLUG_UNNECESSARY | XEN_UNPLUG_ALL_IDE_DISKS);
	EXPECT_TRUE(dm2.writes.empty());
	// Paravirtual and emulated disks are both used.
	EXPECT_TRUE(has_pv_and_legacy_disk_devices(guest::hvm, r.value));
	EXPECT_TRUE(has_pv_devices(guest::hvm, r.value));
	EXPECT_TRUE(has_pv_nic_or_disk_devices(guest::hvm, r.value));
}

TEST(XenUnplug, UnknownProtocolStops)
{
	device_model dm;
	dm.protocol = 2;
	run r = unplug(XEN_UNPLUG_ALL, dm);
	EXPECT_EQ(r.value, 0u);
	EXPECT_EQ(r.events, (std::vector<unplug_event>{unplug_event::protocol_version, unplug_event::unknown_protocol}));
	EXPECT_TRUE(dm.writes.empty());
}

TEST(XenUnplug, BlacklistedGuestUnplugsNothingAndHasNoPvDevices)
{
	device_model dm;
	dm.blacklist = true;
	run r = unplug(XEN_UNPLUG_ALL, dm);
	EXPECT_EQ(r.value, 0u);
	EXPECT_EQ(r.events.back(), unplug_event::blacklisted);
	ASSERT_EQ(dm.writes.size(), 2u); // product and driver version, no mask
	EXPECT_FALSE(has_pv_devices(guest::hvm, r.value));
}

TEST(XenUnplug, Queries)
{
	struct {
		guest kind;
		u32 value;
		bool pv, nic_or_disk, both_disks;
	} cases[] = {
		{guest::none, XEN_UNPLUG_ALL, false, false, false},
		{guest::pv, 0, true, true, false},
		{guest::hvm, 0, false, false, false},
		{guest::hvm, XEN_UNPLUG_ALL_NICS, true, true, false},
		{guest::hvm, XEN_UNPLUG_AUX_IDE_DISKS, true, true, false},
		{guest::hvm, XEN_UNPLUG_UNNECESSARY, true, true, true},
		{guest::hvm, XEN_UNPLUG_NEVER, false, false, false},
		// "never" with unplug bits: the bits still say the emulated
		// class is absent, though no device counts as paravirtual.
		{guest::hvm, XEN_UNPLUG_NEVER | XEN_UNPLUG_ALL_NICS, false, true, false},
	};
	for (auto &c : cases) {
		EXPECT_EQ(has_pv_devices(c.kind, c.value), c.pv) << c.value;
		EXPECT_EQ(has_pv_nic_or_disk_devices(c.kind, c.value), c.nic_or_disk) << c.value;
		EXPECT_EQ(has_pv_and_legacy_disk_devices(c.kind, c.value), c.both_disks) << c.value;
	}
}

TEST(XenPlatformPci, CallbackRouteIsTheLegacyIrqOrThePciIntxRoute)
{
	using xen_platform_pci_rules::callback_via;
	EXPECT_EQ(callback_via(11, 0, 0, 0x18, 1), 11u);
	EXPECT_EQ(callback_via(28, 0, 0, 0x18, 1), (1ull << 56) | (0x18ull << 8));
	EXPECT_EQ(callback_via(28, 2, 3, 0x18, 4), (1ull << 56) | (2ull << 32) | (3ull << 16) | (0x18ull << 8) | 3);
}

TEST(XenPlatformPci, WindowAllocationRefusesToRunPastTheEnd)
{
	using xen_platform_pci_rules::alloc_window;
	u64 used = 0, addr = 0;
	EXPECT_TRUE(alloc_window(0xf0000000, 0x10000, &used, 0x8000, &addr));
	EXPECT_EQ(addr, 0xf0000000u);
	EXPECT_TRUE(alloc_window(0xf0000000, 0x10000, &used, 0x8000, &addr));
	EXPECT_EQ(addr, 0xf0008000u);
	EXPECT_FALSE(alloc_window(0xf0000000, 0x10000, &used, 1, &addr));
	EXPECT_EQ(used, 0x10000u);
	u64 small = 0;
	EXPECT_FALSE(alloc_window(0xf0000000, 0x1000, &small, ~0ull, &addr));
	EXPECT_EQ(small, 0u);
}

TEST(XenHooks, SleepValuesFitSixteenBitsOrEightExtended)
{
	using namespace xen_hooks_rules;
	EXPECT_TRUE(sleep_values_fit(0x1234, 0, false));
	EXPECT_TRUE(sleep_values_fit(0xffff, 0xffff, false));
	EXPECT_FALSE(sleep_values_fit(0x10000, 0, false));
	EXPECT_FALSE(sleep_values_fit(0, 0x10000, false));
	EXPECT_TRUE(sleep_values_fit(0xff, 0xff, true));
	EXPECT_FALSE(sleep_values_fit(0x100, 0, true));
	EXPECT_EQ(sleep_value_bits(false), 16u);
	EXPECT_EQ(sleep_value_bits(true), 8u);
}

TEST(XenHooks, SegmentsMergeOnlyOverContiguousMachineFrames)
{
	using namespace xen_hooks_rules;
	EXPECT_TRUE(biovec_mergeable(0x2000, 0x2000, 500, 501));
	EXPECT_TRUE(biovec_mergeable(0x1800, 0x1800, 500, 500));
	EXPECT_FALSE(biovec_mergeable(0x2000, 0x2000, 500, 502));
	EXPECT_FALSE(biovec_mergeable(0x2000, 0x2200, 500, 501));
}

} // namespace
