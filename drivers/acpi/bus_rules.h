// Rules of the ACPI bus start-up: the UUID text of "_OSC", the reading
// of the first word "_OSC" returns, and how each system notification is
// logged and whether it is a hot-plug event. Freestanding, so that the
// host tests run the routines the kernel runs.
#pragma once

namespace acpi_bus_rules {

constexpr int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// The 16 bytes of a UUID's 36-character text ("-" at 8, 13, 18 and 23,
// hexadecimal digits elsewhere); false for text of another shape. The
// bytes of the first three groups are stored in reverse order.
constexpr bool str_to_uuid(const char *str, unsigned char *uuid)
{
	constexpr int opc_map_to_uuid[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
	if (!str || !uuid)
		return false;
	for (int i = 0; i < 36; i++) {
		if (!str[i])
			return false;
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (str[i] != '-')
				return false;
		} else if (hex_digit(str[i]) < 0) {
			return false;
		}
	}
	if (str[36])
		return false;
	for (int i = 0; i < 16; i++)
		uuid[i] = static_cast<unsigned char>(hex_digit(str[opc_map_to_uuid[i]]) << 4 |
						     hex_digit(str[opc_map_to_uuid[i] + 1]));
	return true;
}

// Bits of the first "_OSC" capability word.
constexpr unsigned int osc_query = 0x1;
constexpr unsigned int osc_request_failed = 0x2;
constexpr unsigned int osc_invalid_uuid = 0x4;
constexpr unsigned int osc_invalid_revision = 0x8;
constexpr unsigned int osc_capabilities_masked = 0x10;

enum class OscResult {
	ok,
	error,	 // AE_ERROR
	support, // AE_SUPPORT: capabilities masked in a real request
};

// What the first returned word says, given the first word sent.
constexpr OscResult osc_result(unsigned int returned, unsigned int sent)
{
	const unsigned int errors = returned & ~osc_query;
	if (!errors)
		return OscResult::ok;
	if (errors & ~osc_capabilities_masked)
		return OscResult::error;
	return (sent & osc_query) ? OscResult::ok : OscResult::support;
}

// How a system notification is logged: at debug or error level, with
// its text; and whether it is a hot-plug event.
struct NotifyRule {
	bool error_level;
	const char *text; // "Unknown event type 0x%x\n" for an unknown value
	bool hotplug;
};

constexpr NotifyRule notify_rule(unsigned int type)
{
	switch (type) {
	case 0:
		return {false, "ACPI_NOTIFY_BUS_CHECK event\n", true};
	case 1:
		return {false, "ACPI_NOTIFY_DEVICE_CHECK event\n", true};
	case 2:
		return {false, "ACPI_NOTIFY_DEVICE_WAKE event\n", false};
	case 3:
		return {false, "ACPI_NOTIFY_EJECT_REQUEST event\n", true};
	case 4:
		return {false, "ACPI_NOTIFY_DEVICE_CHECK_LIGHT event\n", false};
	case 5:
		return {true, "Device cannot be configured due to a frequency mismatch\n", false};
	case 6:
		return {true, "Device cannot be configured due to a bus mode mismatch\n", false};
	case 7:
		return {true, "Device has suffered a power fault\n", false};
	default:
		return {false, "Unknown event type 0x%x\n", false};
	}
}

// The platform "_OSC" capabilities (dword 1): processor aggregator,
// _PPC _OST processing, _PR3 in use, hot-plug _OST processing, and APEI
// unless the generic error source driver is off.
constexpr unsigned int osc_sb_apei_support = 0x10;
constexpr unsigned int osc_sb_capabilities(bool ghes_disabled)
{
	return 0x0F | (ghes_disabled ? 0u : osc_sb_apei_support);
}

// The interrupt models "_PIC" is told about, by number; null for others.
constexpr const char *irq_model_name(int model)
{
	switch (model) {
	case 0:
		return "PIC";
	case 1:
		return "IOAPIC";
	case 2:
		return "IOSAPIC";
	case 3:
		return "platform specific model";
	default:
		return nullptr;
	}
}

} // namespace acpi_bus_rules
