// Rules of processor objects: the local APIC id a MADT or "_MAT"
// subtable gives a processor declaration, and the "_PDC" capabilities
// the system offers. Freestanding, so that the host tests run the
// routines the kernel runs.
#pragma once

namespace acpi_processor_rules {

constexpr unsigned char madt_local_apic = 0;
constexpr unsigned char madt_local_sapic = 7;
constexpr unsigned char madt_local_x2apic = 9;
constexpr unsigned int madt_enabled = 0x1;
// The MADT's subtables follow its header.
constexpr unsigned int madt_header_length = 44;

constexpr unsigned int read32(const unsigned char *p)
{
	return static_cast<unsigned int>(p[0]) | static_cast<unsigned int>(p[1]) << 8 |
	       static_cast<unsigned int>(p[2]) << 16 | static_cast<unsigned int>(p[3]) << 24;
}

// The APIC id one subtable (of length bytes, at least its 2-byte header)
// gives the declaration, or -1: a local APIC by processor id; a local
// SAPIC by processor id, or for a device declaration by the UID of an
// entry of 16 bytes or more; an x2APIC (when allowed) only for a device
// declaration, by UID. A disabled entry never matches.
constexpr int subtable_apic_id(const unsigned char *entry, unsigned int length, bool device_declaration,
			       unsigned int acpi_id, bool allow_x2apic)
{
	if (length < 2 || entry[1] > length)
		return -1;
	const unsigned int entry_length = entry[1];
	switch (entry[0]) {
	case madt_local_apic:
		if (entry_length < 8 || !(read32(entry + 4) & madt_enabled) || entry[2] != acpi_id)
			return -1;
		return entry[3];
	case madt_local_sapic:
		if (entry_length < 12 || !(read32(entry + 8) & madt_enabled))
			return -1;
		if (device_declaration) {
			if (entry_length < 16 || read32(entry + 12) != acpi_id)
				return -1;
		} else if (entry[2] != acpi_id) {
			return -1;
		}
		return entry[3] << 8 | entry[4];
	case madt_local_x2apic:
		if (!allow_x2apic || !device_declaration || entry_length < 16 || !(read32(entry + 8) & madt_enabled) ||
		    read32(entry + 12) != acpi_id)
			return -1;
		return static_cast<int>(read32(entry + 4));
	default:
		return -1;
	}
}

// The first matching subtable of a whole MADT of table_length bytes, or
// -1. The walk stops where fewer than 2 bytes remain, at a subtable that
// runs past the end, and at one of length 0 (it would not advance).
constexpr int madt_apic_id(const unsigned char *table, unsigned int table_length, bool device_declaration,
			   unsigned int acpi_id)
{
	unsigned int offset = madt_header_length;
	while (offset + 2 <= table_length) {
		const unsigned char *entry = table + offset;
		const unsigned int entry_length = entry[1];
		if (!entry_length || offset + entry_length > table_length)
			return -1;
		const int id = subtable_apic_id(entry, entry_length, device_declaration, acpi_id, true);
		if (id >= 0)
			return id;
		offset += entry_length;
	}
	return -1;
}

// "_PDC" capability bits.
constexpr unsigned int pdc_p_ffh = 0x001;
constexpr unsigned int pdc_c_c1_halt = 0x002;
constexpr unsigned int pdc_t_ffh = 0x004;
constexpr unsigned int pdc_smp_c1pt = 0x008;
constexpr unsigned int pdc_smp_c2c3 = 0x010;
constexpr unsigned int pdc_smp_p_swcoord = 0x020;
constexpr unsigned int pdc_smp_t_swcoord = 0x080;
constexpr unsigned int pdc_c_c1_ffh = 0x100;
constexpr unsigned int pdc_c_c2c3_ffh = 0x200;
constexpr unsigned int pdc_smp_p_hwcoord = 0x800;

constexpr unsigned int pdc_est_capability_swsmp = pdc_smp_c1pt | pdc_smp_p_swcoord | pdc_smp_p_hwcoord | pdc_p_ffh;
constexpr unsigned int pdc_c_capability_smp = pdc_smp_c2c3 | pdc_smp_c1pt | pdc_c_c1_halt | pdc_c_c1_ffh | pdc_c_c2c3_ffh;

// The capabilities of CPU 0: Enhanced SpeedStep, the thermal monitor and
// clock control, MONITOR/MWAIT, and whether "idle=nomwait" was given.
constexpr unsigned int pdc_capabilities(bool est, bool acpi_thermal, bool mwait, bool idle_nomwait)
{
	unsigned int caps = pdc_smp_t_swcoord | pdc_c_capability_smp;
	if (est)
		caps |= pdc_est_capability_swsmp;
	if (acpi_thermal)
		caps |= pdc_t_ffh;
	if (!mwait)
		caps &= ~pdc_c_c2c3_ffh;
	if (idle_nomwait)
		caps &= ~(pdc_c_c1_ffh | pdc_c_c2c3_ffh);
	return caps;
}

} // namespace acpi_processor_rules
