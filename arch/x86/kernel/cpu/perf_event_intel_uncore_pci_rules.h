// The package map of the server uncores' PCI buses, over plain values:
// which package a UBOX's node id names in the node id map, and the
// packages of the buses without a UBOX. The framework applies them; the
// host tests check them as tables.
#pragma once

#include <varno/types.h>

// The UBOX registers: this package's node id, and the node id map of
// eight 3-bit fields, field i holding the node id of package i.
inline constexpr int SNBEP_CPUNODEID = 0x40;
inline constexpr int SNBEP_GIDNIDMAP = 0x54;
inline constexpr int SNBEP_GIDNIDMAP_FIELDS = 8;

// The package whose field equals the node id, or -1.
constexpr int uncore_node_package(u32 nodeid, u32 node_map)
{
	for (int i = 0; i < SNBEP_GIDNIDMAP_FIELDS; i++)
		if (((node_map >> (3 * i)) & 0x7) == nodeid)
			return i;
	return -1;
}

// Buses without a UBOX take the package of the next higher bus that has
// one; buses above the highest stay -1.
template <int Buses>
constexpr void uncore_fill_bus_packages(int (&map)[Buses])
{
	int package = -1;
	for (int bus = Buses - 1; bus >= 0; bus--) {
		if (map[bus] >= 0)
			package = map[bus];
		else
			map[bus] = package;
	}
}
