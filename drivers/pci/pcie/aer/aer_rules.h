// Advanced Error Reporting decisions over plain values: the names of
// severities, layers, agents and status bits, the layer and agent an
// error's status points at, the severity of a firmware record, the ring
// positions of queued error sources, the firmware-first decision of one
// error-source table entry, and the text of an "aer_event" record. The
// AER service and its printer call them; the host tests check them as
// tables.
#pragma once

#include <varno/types.h>

namespace aer_rules {

// Severities as the service numbers them.
inline constexpr int AER_NONFATAL = 0;
inline constexpr int AER_FATAL = 1;
inline constexpr int AER_CORRECTABLE = 2;

// Uncorrectable status bits whose TLP header is logged: poisoned TLP,
// completer abort, unexpected completion, malformed TLP, ECRC and
// unsupported request.
inline constexpr u32 AER_LOG_TLP_MASKS = 0x1000 | 0x8000 | 0x10000 | 0x40000 | 0x80000 | 0x100000;
static_assert(AER_LOG_TLP_MASKS == 0x1d9000);

inline constexpr const char *aer_error_severity_string[] = {
	"Uncorrected (Non-Fatal)",
	"Uncorrected (Fatal)",
	"Corrected",
};
inline constexpr const char *aer_error_layer[] = {"Physical Layer", "Data Link Layer", "Transaction Layer"};
inline constexpr const char *aer_agent_string[] = {"Receiver ID", "Requester ID", "Completer ID", "Transmitter ID"};

inline constexpr const char *aer_correctable_error_string[] = {
	"Receiver Error",     // bit 0
	nullptr, nullptr, nullptr, nullptr, nullptr,
	"Bad TLP",	      // bit 6
	"Bad DLLP",	      // bit 7
	"RELAY_NUM Rollover", // bit 8
	nullptr, nullptr, nullptr,
	"Replay Timer Timeout", // bit 12
	"Advisory Non-Fatal",	// bit 13
};
static_assert(sizeof(aer_correctable_error_string) / sizeof(aer_correctable_error_string[0]) == 14);

inline constexpr const char *aer_uncorrectable_error_string[] = {
	nullptr, nullptr, nullptr, nullptr,
	"Data Link Protocol", // bit 4
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	"Poisoned TLP",		 // bit 12
	"Flow Control Protocol", // bit 13
	"Completion Timeout",	 // bit 14
	"Completer Abort",	 // bit 15
	"Unexpected Completion", // bit 16
	"Receiver Overflow",	 // bit 17
	"Malformed TLP",	 // bit 18
	"ECRC",			 // bit 19
	"Unsupported Request",	 // bit 20
};
static_assert(sizeof(aer_uncorrectable_error_string) / sizeof(aer_uncorrectable_error_string[0]) == 21);

constexpr unsigned int array_length(const char *const (&)[14]) { return 14; }
constexpr unsigned int array_length(const char *const (&)[21]) { return 21; }

// A severity's name; anything but 0 and 1 counts as correctable.
constexpr const char *aer_severity_name(int severity)
{
	return severity == AER_NONFATAL || severity == AER_FATAL ? aer_error_severity_string[severity]
								 : aer_error_severity_string[AER_CORRECTABLE];
}

// The name of status bit `bit` for the severity, or null when the bit has
// none (bits beyond the table included).
constexpr const char *aer_status_bit_name(int severity, unsigned int bit)
{
	if (severity == AER_CORRECTABLE)
		return bit < array_length(aer_correctable_error_string) ? aer_correctable_error_string[bit] : nullptr;
	return bit < array_length(aer_uncorrectable_error_string) ? aer_uncorrectable_error_string[bit] : nullptr;
}

// The layer (index of aer_error_layer) that an error's status points at.
constexpr int aer_error_layer_of(int severity, u32 status)
{
	if (severity == AER_CORRECTABLE) {
		if (status & 0x1)
			return 0;
		return status & 0x11c0 ? 1 : 2;
	}
	return status & 0x10 ? 1 : 2;
}

// The agent (index of aer_agent_string) that an error's status points at.
constexpr int aer_error_agent_of(int severity, u32 status)
{
	if (severity == AER_CORRECTABLE)
		return status & 0x1100 ? 3 : 0;
	if (status & 0x8000)
		return 2;
	return status & 0x104000 ? 1 : 0;
}

// A firmware record's severity (0 recoverable, 1 fatal, others) as the
// service numbers severities.
constexpr int cper_severity_to_aer(int cper_severity)
{
	switch (cper_severity) {
	case 0:
		return AER_NONFATAL;
	case 1:
		return AER_FATAL;
	default:
		return AER_CORRECTABLE;
	}
}

// The ring of error sources a root port keeps: the position after `index`
// wraps at the ring's size, and the ring is full when the next producer
// position meets the consumer (so it holds at most size - 1 entries).
inline constexpr unsigned int AER_ERROR_SOURCES_MAX = 100;

constexpr u16 aer_ring_next(u16 index, unsigned int size) { return index + 1u >= size ? 0 : u16(index + 1); }
constexpr bool aer_ring_full(u16 prod, u16 cons, unsigned int size) { return aer_ring_next(prod, size) == cons; }

// The requester ids of the error source identification register.
constexpr u16 aer_correctable_source_id(u32 source) { return u16(source & 0xffff); }
constexpr u16 aer_uncorrectable_source_id(u32 source) { return u16(source >> 16); }
constexpr u8 aer_id_bus(u16 id) { return u8(id >> 8); }
constexpr u8 aer_id_devfn(u16 id) { return u8(id & 0xff); }

// What one entry of the hardware error source table says of a device.
// `type` is the entry's type (6 AER root port, 7 endpoint, 8 bridge; any
// other is no AER source), `flags` its flags (bit 0 firmware first, bit 1
// global), `bus_word` segment << 8 | bus.
struct hest_aer_source {
	u16 type;
	u8 flags;
	u32 bus_word;
	u16 device;
	u16 function;
};

// The device as the decision sees it: its PCIe port type (4 root port,
// 0 endpoint...), its base class, and where it is.
struct hest_aer_device {
	int pcie_type;
	u8 base_class;
	u32 segment;
	u8 bus;
	u8 slot;
	u8 function;
};

inline constexpr u16 ACPI_HEST_TYPE_AER_ROOT_PORT = 6;
inline constexpr u16 ACPI_HEST_TYPE_AER_ENDPOINT = 7;
inline constexpr u16 ACPI_HEST_TYPE_AER_BRIDGE = 8;
inline constexpr u8 ACPI_HEST_FIRMWARE_FIRST = 0x1;
inline constexpr u8 ACPI_HEST_GLOBAL = 0x2;

constexpr bool hest_is_aer_source(u16 type)
{
	return type == ACPI_HEST_TYPE_AER_ROOT_PORT || type == ACPI_HEST_TYPE_AER_ENDPOINT ||
	       type == ACPI_HEST_TYPE_AER_BRIDGE;
}

// Whether an AER source entry applies to the device: a global entry by
// its type (root port entries to root ports, endpoint entries to
// endpoints, bridge entries to bridges), another by segment, bus, device
// and function.
constexpr bool hest_source_applies(const hest_aer_source &s, const hest_aer_device &d)
{
	if (s.flags & ACPI_HEST_GLOBAL) {
		switch (s.type) {
		case ACPI_HEST_TYPE_AER_ROOT_PORT:
			return d.pcie_type == 4;
		case ACPI_HEST_TYPE_AER_ENDPOINT:
			return d.pcie_type == 0;
		case ACPI_HEST_TYPE_AER_BRIDGE:
			return d.base_class == 0x06;
		default:
			return false;
		}
	}
	return (s.bus_word >> 8) == d.segment && (s.bus_word & 0xff) == d.bus && s.device == d.slot &&
	       s.function == d.function;
}

// The "aer_event" record's text after the device name: the severity word
// and the names of the set status bits joined by "|" (bits without a name
// are left out). Writes at most `size` - 1 characters and a NUL; returns
// the length written.
constexpr const char *aer_event_severity_text(u8 severity)
{
	return severity == AER_CORRECTABLE ? "Corrected" : severity == AER_FATAL ? "Fatal" : "Uncorrected, non-fatal";
}

constexpr unsigned int aer_event_status_text(char *buf, unsigned int size, u8 severity, u32 status)
{
	unsigned int len = 0;
	auto put = [&](const char *s) {
		for (; *s; s++)
			if (len + 1 < size)
				buf[len++] = *s;
	};
	bool first = true;
	for (unsigned int bit = 0; bit < 32; bit++) {
		if (!(status & (1u << bit)))
			continue;
		const char *name = aer_status_bit_name(severity == AER_CORRECTABLE ? AER_CORRECTABLE : AER_NONFATAL, bit);
		if (!name)
			continue;
		if (!first)
			put("|");
		put(name);
		first = false;
	}
	if (size)
		buf[len] = 0;
	return len;
}

} // namespace aer_rules
