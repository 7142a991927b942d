// Stand-ins for the firmware map and early-ioremap tests: the set-up
// variables, warnings as messages, and a recording fixmap.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "memory_map_support.h"

// Fixmap slots as the early-ioremap code set them: index -> entry (physical
// address | protection), through the early setter before paging is set up
// and through __set_fixmap after; a cleared slot is erased.
extern std::map<unsigned int, unsigned long> early_fixmap;
extern std::map<unsigned int, unsigned long> late_fixmap;

// The entries handed to the firmware memory map: start, exclusive end and
// type, in order.
struct FirmwareMapEntry {
	unsigned long long start, end;
	std::string type;
	bool operator==(const FirmwareMapEntry &) const = default;
};
extern std::vector<FirmwareMapEntry> firmware_map_entries;

// The page ranges [start, end) registered as not to be saved by
// hibernation, in order.
extern std::vector<std::pair<unsigned long, unsigned long>> nosave_regions;

// Where the kernel image lies for the code under test.
constexpr unsigned long E820_HOST_IMAGE_START = 32UL << 20, E820_HOST_IMAGE_END = 40UL << 20;

extern "C" {
// Set-up variables the code under test reads.
extern unsigned long max_pfn;
}
