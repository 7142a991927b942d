// What the ACPI sysfs files say and accept, free of kernel state: the
// table files' names, the event counters' names and status words, and
// the commands a counter file takes.
#pragma once

#include <acpi/acpixf.h>
#include <varno/types.h>

namespace acpi_sysfs_rules {

// The fixed events in the kit's order, then the four summary counters.
inline constexpr u32 COUNT_GPE_ALL = 0;
inline constexpr u32 COUNT_SCI = 1;
inline constexpr u32 COUNT_SCI_NOT = 2;
inline constexpr u32 COUNT_ERROR = 3;
inline constexpr u32 NUM_COUNTS_EXTRA = ACPI_NUM_FIXED_EVENTS + 4;

inline constexpr const char *fixed_event_names[ACPI_NUM_FIXED_EVENTS] = {"ff_pmtimer", "ff_gbl_lock", "ff_pwr_btn",
									  "ff_slp_btn", "ff_rt_clk"};
inline constexpr const char *summary_names[4] = {"gpe_all", "sci", "sci_not", "error"};

constexpr char hex_upper(u32 nibble)
{
	return static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
}

// Writes the name of counter `index` into out (room for 16 bytes).
constexpr void counter_name(u32 index, u32 num_gpes, char out[16])
{
	const char *name = nullptr;
	if (index < num_gpes) {
		// "gpe%02X": at least two digits.
		char digits[8] = {};
		int n = 0;
		u32 v = index;
		do {
			digits[n++] = hex_upper(v & 0xf);
			v >>= 4;
		} while (v);
		if (n < 2)
			digits[n++] = '0';
		int o = 0;
		out[o++] = 'g';
		out[o++] = 'p';
		out[o++] = 'e';
		while (n > 0)
			out[o++] = digits[--n];
		out[o] = '\0';
		return;
	}
	index -= num_gpes;
	if (index < ACPI_NUM_FIXED_EVENTS)
		name = fixed_event_names[index];
	else if (index < NUM_COUNTS_EXTRA)
		name = summary_names[index - ACPI_NUM_FIXED_EVENTS];
	else
		name = "";
	int o = 0;
	while (name[o] && o < 15) {
		out[o] = name[o];
		o++;
	}
	out[o] = '\0';
}

// The word after a counter: invalid, enabled, wake_enabled or disabled.
constexpr const char *event_status_word(u32 status)
{
	if (!(status & ACPI_EVENT_FLAG_HAS_HANDLER))
		return "   invalid";
	if (status & ACPI_EVENT_FLAG_ENABLED)
		return "   enabled";
	if (status & ACPI_EVENT_FLAG_WAKE_ENABLED)
		return "   wake_enabled";
	return "   disabled";
}

enum class CounterCommand { disable, enable, clear, none };

constexpr bool same_text(const char *a, size_t len, const char *b)
{
	size_t i = 0;
	for (; i < len && b[i]; i++)
		if (a[i] != b[i])
			return false;
	return i == len && !b[i];
}

// The exact command words, newline included; anything else is none.
constexpr CounterCommand counter_command(const char *buf, size_t len)
{
	if (same_text(buf, len, "disable\n"))
		return CounterCommand::disable;
	if (same_text(buf, len, "enable\n"))
		return CounterCommand::enable;
	if (same_text(buf, len, "clear\n"))
		return CounterCommand::clear;
	return CounterCommand::none;
}

// What a command does to an event of this status: the command when it
// applies, none when it changes nothing.
constexpr CounterCommand counter_command_effect(CounterCommand command, u32 status)
{
	switch (command) {
	case CounterCommand::disable:
		return (status & ACPI_EVENT_FLAG_ENABLED) ? command : CounterCommand::none;
	case CounterCommand::enable:
		return (status & ACPI_EVENT_FLAG_ENABLED) ? CounterCommand::none : command;
	case CounterCommand::clear:
		return (status & ACPI_EVENT_FLAG_SET) ? command : CounterCommand::none;
	default:
		return CounterCommand::none;
	}
}

// A table file's name: the signature ("NULL" when it starts with a zero
// byte), then the instance when it is above 1 or when it is 1 and another
// table shares the signature. out has room for 16 bytes.
constexpr void table_file_name(const char signature[4], int instance, bool has_second, char out[16])
{
	int o = 0;
	if (signature[0] == '\0') {
		const char *null = "NULL";
		for (int i = 0; i < 4; i++)
			out[o++] = null[i];
	} else {
		for (int i = 0; i < 4 && signature[i]; i++)
			out[o++] = signature[i];
	}
	if (instance > 1 || (instance == 1 && has_second)) {
		char digits[12] = {};
		int n = 0;
		int v = instance;
		do {
			digits[n++] = static_cast<char>('0' + v % 10);
			v /= 10;
		} while (v);
		while (n > 0)
			out[o++] = digits[--n];
	}
	out[o] = '\0';
}

} // namespace acpi_sysfs_rules
