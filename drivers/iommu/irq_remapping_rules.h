// Interrupt remapping's pure rules: the "intremap=" option and the block
// arithmetic of a multi-message MSI.
#pragma once

namespace irq_remapping_rules {

// The switches the option sets; the kernel binds them to its globals.
struct IntremapSwitches {
	int &disable_irq_remap;
	int &disable_sourceid_checking;
	int &no_x2apic_optout;
};

// Whether text begins with word.
template <unsigned long N>
constexpr bool starts_with(const char *text, const char (&word)[N])
{
	for (unsigned long i = 0; i + 1 < N; i++)
		if (text[i] != word[i])
			return false;
	return true;
}

// The "intremap=" value: items separated by commas (runs of commas
// skipped), each matched by its beginning; unknown items are ignored.
// Without a value the option is refused with -EINVAL (-22).
constexpr int parse_intremap(const char *str, const IntremapSwitches &s)
{
	if (!str)
		return -22;
	while (*str) {
		if (starts_with(str, "on"))
			s.disable_irq_remap = 0;
		else if (starts_with(str, "off"))
			s.disable_irq_remap = 1;
		else if (starts_with(str, "nosid"))
			s.disable_sourceid_checking = 1;
		else if (starts_with(str, "no_x2apic_optout"))
			s.no_x2apic_optout = 1;
		while (*str && *str != ',')
			str++;
		while (*str == ',')
			str++;
	}
	return 0;
}

// A multi-message MSI of nvec vectors takes a block of remapping entries
// of the next power of two, and records its log2 as `multiple`.
constexpr unsigned int msi_block_size(unsigned int nvec)
{
	unsigned int p = 1;
	while (p < nvec)
		p <<= 1;
	return p;
}

constexpr unsigned int msi_multiple(unsigned int nvec)
{
	unsigned int log = 0;
	for (unsigned int p = msi_block_size(nvec); p > 1; p >>= 1)
		log++;
	return log;
}

} // namespace irq_remapping_rules
