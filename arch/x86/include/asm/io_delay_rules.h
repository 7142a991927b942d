// The kinds of delay between accesses to slow legacy ports, and the words
// of the "io_delay" option that choose them. The kernel's option handler
// calls this; host tests run it on a table.
#pragma once

#include <uapi/varno/errno.h>

namespace io_delay_rules {

// Values of io_delay_type (also the kernel.io_delay_type sysctl).
inline constexpr int IO_DELAY_TYPE_0X80 = 0; // a write to port 0x80, the default
inline constexpr int IO_DELAY_TYPE_0XED = 1; // a write to port 0xED
inline constexpr int IO_DELAY_TYPE_UDELAY = 2; // a 2 microsecond wait
inline constexpr int IO_DELAY_TYPE_NONE = 3; // no delay

inline constexpr int invalid_option = -EINVAL;

constexpr bool same_word(const char *a, const char *b)
{
	for (; *a && *a == *b; a++, b++) {
	}
	return *a == *b;
}

// The type an option value names, or invalid_option for a missing value or
// any other word. Words match exactly: "0xED" is not "0xed".
constexpr int type_from_option(const char *value)
{
	if (!value)
		return invalid_option;
	constexpr struct {
		const char *word;
		int type;
	} words[] = {
		{"0x80", IO_DELAY_TYPE_0X80},
		{"0xed", IO_DELAY_TYPE_0XED},
		{"udelay", IO_DELAY_TYPE_UDELAY},
		{"none", IO_DELAY_TYPE_NONE},
	};
	for (const auto &w : words)
		if (same_word(value, w.word))
			return w.type;
	return invalid_option;
}

static_assert(type_from_option("0xed") == IO_DELAY_TYPE_0XED);
static_assert(type_from_option("0xED") == invalid_option);

} // namespace io_delay_rules
