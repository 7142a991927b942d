// The "netdev=" boot option: up to four numbers then a name, eight
// entries at most, and a driver finding its device's settings by name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "netdev_boot_kernel.h"

// The device lookup behind netdev_boot_base: "eth0" exists.
struct net init_net;
static struct net_device existing;
extern "C" struct net_device *dev_get_by_name_rcu(struct net *, const char *name)
{
	return std::strcmp(name, "eth0") ? nullptr : &existing;
}

namespace {

struct Settings {
	int irq;
	unsigned long base_addr, mem_start, mem_end;
};

Settings settings_of(const char *name)
{
	struct net_device dev;
	std::memset(&dev, 0, sizeof(dev));
	std::strncpy(dev.name, name, sizeof(dev.name) - 1);
	dev.irq = -1;
	if (!netdev_boot_setup_check(&dev))
		return {-1, 0, 0, 0};
	return {dev.irq, dev.base_addr, dev.mem_start, dev.mem_end};
}

int setup(const char *option)
{
	std::string copy(option);
	return netdev_boot_setup(copy.data());
}

// The table is the kernel's one static table: the cases run in order and
// fill it.
TEST(NetdevBootTest, OptionsFillTheTableInOrder)
{
	const struct {
		const char *option;
		int stored;
		const char *name;
		Settings want;
	} cases[] = {
		{"5,0x300,eth1", 1, "eth1", {5, 0x300, 0, 0}},
		{"9,0x280,0xd0000,0xd4000,eth2", 1, "eth2", {9, 0x280, 0xd0000, 0xd4000}},
		{"eth3", 1, "eth3", {0, 0, 0, 0}},
		{"11,tr0", 1, "tr0", {11, 0, 0, 0}},
		// No name: nothing stored.
		{"5,0x300", 0, nullptr, {}},
		{"", 0, nullptr, {}},
		// Each number keeps its field's width: irq 8 bits, base 16.
		{"300,0x12345,wide0", 1, "wide0", {300 & 0xff, 0x2345, 0, 0}},
		// A name past 15 characters is cut.
		{"1,averyverylongname0", 1, "averyverylongna", {1, 0, 0, 0}},
		// A fifth number is no number: it starts the name.
		{"1,2,3,4,5,eth9", 1, "5,eth9", {1, 2, 3, 4}},
		{"12,0x360,eth4", 1, "eth4", {12, 0x360, 0, 0}},
		// The table holds eight: the ninth is refused.
		{"7,0x340,eth8", 0, "eth8", {-1, 0, 0, 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.option);
		EXPECT_EQ(setup(c.option), c.stored);
		if (!c.name)
			continue;
		const Settings got = settings_of(c.name);
		EXPECT_EQ(got.irq, c.want.irq);
		EXPECT_EQ(got.base_addr, c.want.base_addr);
		EXPECT_EQ(got.mem_start, c.want.mem_start);
		EXPECT_EQ(got.mem_end, c.want.mem_end);
	}
	// Devices without an entry are left alone.
	EXPECT_EQ(settings_of("eth7").irq, -1);

	// The probe's view: an existing device answers 1, a boot entry its
	// I/O base, anything else 0.
	EXPECT_EQ(netdev_boot_base("eth", 0), 1UL);
	EXPECT_EQ(netdev_boot_base("eth", 1), 0x300UL);
	EXPECT_EQ(netdev_boot_base("eth", 3), 0UL);
	EXPECT_EQ(netdev_boot_base("eth", 6), 0UL);
}

} // namespace
