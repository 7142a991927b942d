// The server uncores' package map: which field of the node id map names
// a UBOX's package, and the packages of the buses between the UBOX buses.
#include <gtest/gtest.h>

#include "../../arch/x86/kernel/cpu/perf_event_intel_uncore_pci_rules.h"

namespace {

constexpr u32 node_map(const int (&fields)[8])
{
	u32 map = 0;
	for (int i = 0; i < 8; i++)
		map |= static_cast<u32>(fields[i]) << (3 * i);
	return map;
}

TEST(UncorePackageMap, NodeIdFieldTable)
{
	struct row {
		const char *name;
		u32 nodeid;
		int fields[8];
		int package;
	};
	const row rows[] = {
		{"identity, node 0", 0, {0, 1, 2, 3, 4, 5, 6, 7}, 0},
		{"identity, node 5", 5, {0, 1, 2, 3, 4, 5, 6, 7}, 5},
		{"package is the field, not the node", 7, {7, 6, 0, 1, 2, 3, 4, 5}, 0},
		{"second package", 6, {7, 6, 0, 1, 2, 3, 4, 5}, 1},
		{"first equal field wins", 2, {1, 2, 2, 3, 4, 5, 6, 7}, 1},
		{"no field holds the node", 9, {0, 1, 2, 3, 4, 5, 6, 7}, -1},
	};
	for (const row &r : rows)
		EXPECT_EQ(uncore_node_package(r.nodeid, node_map(r.fields)), r.package) << r.name;
}

TEST(UncorePackageMap, BusesTakeTheNextHigherUbox)
{
	int map[256];
	for (int &m : map)
		m = -1;
	map[0x3f] = 0;
	map[0x7f] = 1;
	uncore_fill_bus_packages(map);
	EXPECT_EQ(map[0x00], 0);
	EXPECT_EQ(map[0x3f], 0);
	EXPECT_EQ(map[0x40], 1);
	EXPECT_EQ(map[0x7f], 1);
	EXPECT_EQ(map[0x80], -1);
	EXPECT_EQ(map[0xff], -1);
}

TEST(UncorePackageMap, NoUboxLeavesEveryBusUnknown)
{
	int map[256];
	for (int &m : map)
		m = -1;
	uncore_fill_bus_packages(map);
	for (int bus = 0; bus < 256; bus++)
		EXPECT_EQ(map[bus], -1) << bus;
}

} // namespace
