// The words of the "acpi_sleep=" boot option: a comma-separated list in
// which each word is matched by the prefix of a fixed length, so that one
// word may set several options ("nonvs_s3" also matches "nonvs").
// arch/x86/kernel/acpi/sleep.cpp calls this; the host tests drive it.
#pragma once

#include <varno/types.h>

namespace acpi_sleep_option_rules {

// acpi_realmode_flags bits.
inline constexpr unsigned long REALMODE_S3_BIOS = 1ul << 0;
inline constexpr unsigned long REALMODE_S3_MODE = 1ul << 1;
inline constexpr unsigned long REALMODE_S3_BEEP = 1ul << 2;

struct acpi_sleep_options {
	unsigned long realmode_flags;
	bool s4_nohwsig;
	bool nonvs;
	bool nonvs_s3;
	bool old_ordering;
};

constexpr bool prefix_is(const char *s, const char *word, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		if (s[i] != word[i])
			return false;
	}
	return true;
}

// Adds the options named in str (a string ending in NUL) to opts.
constexpr void parse_acpi_sleep(const char *str, acpi_sleep_options &opts)
{
	while (str && *str) {
		if (prefix_is(str, "s3_bios", 7))
			opts.realmode_flags |= REALMODE_S3_BIOS;
		if (prefix_is(str, "s3_mode", 7))
			opts.realmode_flags |= REALMODE_S3_MODE;
		if (prefix_is(str, "s3_beep", 7))
			opts.realmode_flags |= REALMODE_S3_BEEP;
		if (prefix_is(str, "s4_nohwsig", 10))
			opts.s4_nohwsig = true;
		if (prefix_is(str, "nonvs", 5))
			opts.nonvs = true;
		if (prefix_is(str, "nonvs_s3", 8))
			opts.nonvs_s3 = true;
		if (prefix_is(str, "old_ordering", 12))
			opts.old_ordering = true;
		while (*str && *str != ',')
			str++;
		while (*str == ',' || *str == ' ' || *str == '\t')
			str++;
	}
}

} // namespace acpi_sleep_option_rules
