// The "flags" and "power management" text of /proc/cpuinfo from a
// processor's feature words, apart from the processor record.
#pragma once

#include <varno/types.h>

namespace cpuinfo_text {

// " name" for every set feature bit that has a name, in bit order.
template <typename Put>
void flags(const u32 *capability, unsigned int nwords, const char *const *names, Put put)
{
	for (unsigned int i = 0; i < nwords * 32; i++)
		if (((capability[i / 32] >> (i % 32)) & 1) && names[i]) {
			put(" ");
			put(names[i]);
		}
}

// For each set power bit: " name", nothing for an empty name, " [n]" for a
// bit without a name.
template <typename Put>
void power_flags(u32 x86_power, const char *const *names, Put put)
{
	for (unsigned int i = 0; i < 32; i++) {
		if (!(x86_power & (1U << i)))
			continue;
		if (i < 32 && names[i]) {
			if (names[i][0]) {
				put(" ");
				put(names[i]);
			}
		} else {
			char buf[8] = " [";
			unsigned int n = 2;
			if (i >= 10)
				buf[n++] = static_cast<char>('0' + i / 10);
			buf[n++] = static_cast<char>('0' + i % 10);
			buf[n++] = ']';
			buf[n] = 0;
			put(buf);
		}
	}
}

} // namespace cpuinfo_text
