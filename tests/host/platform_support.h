// Support for the firmware-table and interrupt-controller tests: a pretend
// physical memory that early mappings copy out of (exactly the mapped
// length, so a read past a mapping is caught), the messages printed, and
// records of what the parsers handed to the local-APIC and IO-APIC code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform_host {

constexpr std::uint64_t phys_size = 4 << 20;

// Pretend physical memory, zeroed by reset().
std::uint8_t *phys(std::uint64_t address);
// Mappings made and not yet released.
int open_mappings();
// Page frames that count as ordinary RAM (page_is_ram); none after reset().
std::vector<std::uint64_t> &ram_pfns();
std::string &log();
void reset();

struct lapic_registration {
	int apicid;
	int version;
};
struct ioapic_registration {
	int id;
	std::uint32_t address;
	std::uint32_t gsi_base;
};
extern std::vector<lapic_registration> lapics;
extern std::vector<ioapic_registration> ioapics;
extern std::vector<unsigned long> lapic_addresses;

// Writes bytes into pretend memory and fixes the table's checksum at
// checksum_offset (the byte sum of length bytes becomes 0).
void put(std::uint64_t address, const void *data, std::size_t length);
void fix_checksum(std::uint64_t address, std::size_t length, std::size_t checksum_offset);

} // namespace platform_host
