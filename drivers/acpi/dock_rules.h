// The flags of a docking station, the name of its kind and whether a dock
// attempt is still in progress. Freestanding, so that the host tests run
// the routines the kernel runs.
#pragma once

namespace acpi_dock_rules {

constexpr unsigned int DOCK_DOCKING = 0x01;
constexpr unsigned int DOCK_UNDOCKING = 0x02;
constexpr unsigned int DOCK_IS_DOCK = 0x10;
constexpr unsigned int DOCK_IS_ATA = 0x20;
constexpr unsigned int DOCK_IS_BAT = 0x40;

// The "type" file: tested in this order.
constexpr const char *type_name(unsigned int flags)
{
	if (flags & DOCK_IS_DOCK)
		return "dock_station";
	if (flags & DOCK_IS_ATA)
		return "ata_bay";
	if (flags & DOCK_IS_BAT)
		return "battery_bay";
	return "unknown";
}

// Docking, or within `window` ticks after the last attempt ended (the
// difference of tick counts is taken modulo their width, so a wrap of the
// counter does not matter).
constexpr bool in_progress(unsigned int flags, unsigned long now, unsigned long last_dock_time, unsigned long window)
{
	if (flags & DOCK_DOCKING)
		return true;
	return now - last_dock_time < window;
}

} // namespace acpi_dock_rules
