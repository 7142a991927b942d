// Input event arithmetic on plain values: the event types and the highest
// code of each, the noise filter of absolute axes, the estimate of values
// in one packet, the text of a capability bitmap and the modalias string.
// drivers/input/input.cpp applies them; the host tests check them as
// tables.
#pragma once

#include <varno/types.h>

// Event types (the first number of an event).
namespace input_ev {
inline constexpr unsigned int syn = 0;
inline constexpr unsigned int key = 1;
inline constexpr unsigned int rel = 2;
inline constexpr unsigned int abs = 3;
inline constexpr unsigned int msc = 4;
inline constexpr unsigned int sw = 5;
inline constexpr unsigned int led = 17;
inline constexpr unsigned int snd = 18;
inline constexpr unsigned int rep = 20;
inline constexpr unsigned int ff = 21;
inline constexpr unsigned int pwr = 22;
} // namespace input_ev

// The highest code of each bitmap; events beyond it are dropped.
namespace input_max {
inline constexpr unsigned int prop = 31;
inline constexpr unsigned int ev = 31;
inline constexpr unsigned int key = 767;
inline constexpr unsigned int rel = 15;
inline constexpr unsigned int abs = 63;
inline constexpr unsigned int msc = 7;
inline constexpr unsigned int sw = 15;
inline constexpr unsigned int led = 15;
inline constexpr unsigned int snd = 7;
inline constexpr unsigned int rep = 1;
inline constexpr unsigned int ff = 127;
} // namespace input_max

// Codes with a fixed meaning for the core.
namespace input_code {
inline constexpr unsigned int syn_report = 0;
inline constexpr unsigned int syn_config = 1;
inline constexpr unsigned int syn_mt_report = 2;
inline constexpr unsigned int key_reserved = 0;
inline constexpr unsigned int abs_mt_slot = 47;
inline constexpr unsigned int abs_mt_first = 48;
inline constexpr unsigned int abs_mt_last = 61;
inline constexpr unsigned int abs_mt_position_x = 53;
inline constexpr unsigned int abs_mt_tracking_id = 57;
inline constexpr unsigned int rep_delay = 0;
inline constexpr unsigned int rep_period = 1;
} // namespace input_code

namespace input_rules {

inline constexpr unsigned int bits_per_word = 64;

// Words of a bitmap whose highest code is `max`.
constexpr unsigned int words_for(unsigned int max) { return max / bits_per_word + 1; }

constexpr bool bit_is_set(const unsigned long *map, unsigned int bit)
{
	return (map[bit / bits_per_word] >> (bit % bits_per_word)) & 1;
}

constexpr bool is_mt_axis(unsigned int code)
{
	return code >= input_code::abs_mt_first && code <= input_code::abs_mt_last;
}

// The noise filter of an absolute axis: a new value near the stored one
// is pulled towards it, the more the nearer; with no fuzz every value
// stands. Division truncates toward zero.
constexpr int defuzz(int old_value, int value, int fuzz)
{
	if (fuzz) {
		if (value > old_value - fuzz / 2 && value < old_value + fuzz / 2)
			return old_value;
		if (value > old_value - fuzz && value < old_value + fuzz)
			return (old_value * 3 + value) / 4;
		if (value > old_value - fuzz * 2 && value < old_value + fuzz * 2)
			return (old_value + value) / 2;
	}
	return value;
}

// What the estimate of one packet's values reads of a device.
struct PacketShape {
	const unsigned long *absbit; // words_for(input_max::abs) words
	const unsigned long *relbit; // words_for(input_max::rel) words
	int mt_slots;		     // slots of the multi-touch state, or -1 without one
	int tracking_min, tracking_max; // range of the tracking-identifier axis
};

// Values one packet may carry: a slot selection and every axis once per
// slot, each relative axis once, and room for keys and miscellaneous
// values.
constexpr unsigned int estimate_events_per_packet(const PacketShape &s)
{
	int slots = 0;
	if (s.mt_slots >= 0) {
		slots = s.mt_slots;
	} else if (bit_is_set(s.absbit, input_code::abs_mt_tracking_id)) {
		slots = s.tracking_max - s.tracking_min + 1;
		slots = slots < 2 ? 2 : (slots > 32 ? 32 : slots);
	} else if (bit_is_set(s.absbit, input_code::abs_mt_position_x)) {
		slots = 2;
	}
	unsigned int events = static_cast<unsigned int>(slots) + 1;
	for (unsigned int code = 0; code <= input_max::abs; code++) {
		if (!bit_is_set(s.absbit, code))
			continue;
		if (code == input_code::abs_mt_slot || is_mt_axis(code))
			events += static_cast<unsigned int>(slots);
		else
			events++;
	}
	for (unsigned int code = 0; code <= input_max::rel; code++)
		if (bit_is_set(s.relbit, code))
			events++;
	// Keys and miscellaneous values.
	return events + 7;
}

// Appends text to a bounded buffer, always terminated; `len` counts what
// would have been written, so an overflow shows as len >= size.
struct TextSink {
	char *buf;
	size_t size;
	size_t len = 0;

	constexpr void put(char c)
	{
		if (len + 1 < size)
			buf[len] = c;
		len++;
		if (size)
			buf[len < size ? len : size - 1] = '\0';
	}
	constexpr void puts(const char *s)
	{
		while (*s)
			put(*s++);
	}
	// A number in hexadecimal without leading zeros.
	constexpr void hex(unsigned long v, bool upper)
	{
		const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
		char tmp[16];
		int n = 0;
		do {
			tmp[n++] = digits[v & 0xf];
			v >>= 4;
		} while (v);
		while (n)
			put(tmp[--n]);
	}
	// A number in hexadecimal, at least `width` digits.
	constexpr void hex_width(unsigned long v, int width, bool upper)
	{
		int digits = 1;
		for (unsigned long t = v >> 4; t; t >>= 4)
			digits++;
		for (; digits < width; digits++)
			put('0');
		hex(v, upper);
	}
};

// The text of a capability bitmap: its words from the highest one `max`
// needs down to word 0, leading zero words skipped, each "%lx", one space
// between; "0" when nothing was printed. A 32-bit reader sees each word as
// two halves, high first; a zero high half is skipped while no output has
// begun, every half printed after.
constexpr void format_bitmap(TextSink &out, const unsigned long *map, unsigned int max, bool compat)
{
	bool skip_empty = true;
	const int top = static_cast<int>((max + bits_per_word - 1) / bits_per_word) - 1;
	for (int i = top; i >= 0; i--) {
		const unsigned long word = map[i];
		if (skip_empty && !word)
			continue;
		if (!skip_empty)
			out.put(' ');
		if (compat) {
			const unsigned long high = word >> 32, low = word & 0xffffffffUL;
			if (high || !skip_empty) {
				out.hex(high, false);
				out.put(' ');
			}
			out.hex(low, false);
		} else {
			out.hex(word, false);
		}
		skip_empty = false;
	}
	if (skip_empty)
		out.put('0');
}

// The identifiers and bitmaps a modalias names.
struct ModaliasSource {
	u16 bustype, vendor, product, version;
	const unsigned long *evbit, *keybit, *relbit, *absbit, *mscbit, *ledbit, *sndbit, *ffbit, *swbit;
};

// "input:b%04Xv%04Xp%04Xe%04X-" and the nine sections, each a letter and
// "%X," for every set bit from the section's first code up to its highest
// code (not included). Keys below 113 are never part of it.
constexpr void format_modalias(TextSink &out, const ModaliasSource &s)
{
	out.puts("input:b");
	out.hex_width(s.bustype, 4, true);
	out.put('v');
	out.hex_width(s.vendor, 4, true);
	out.put('p');
	out.hex_width(s.product, 4, true);
	out.put('e');
	out.hex_width(s.version, 4, true);
	out.put('-');
	struct Section {
		char letter;
		const unsigned long *map;
		unsigned int first, max;
	};
	const Section sections[] = {
		{'e', s.evbit, 0, input_max::ev},   {'k', s.keybit, 113, input_max::key},
		{'r', s.relbit, 0, input_max::rel}, {'a', s.absbit, 0, input_max::abs},
		{'m', s.mscbit, 0, input_max::msc}, {'l', s.ledbit, 0, input_max::led},
		{'s', s.sndbit, 0, input_max::snd}, {'f', s.ffbit, 0, input_max::ff},
		{'w', s.swbit, 0, input_max::sw},
	};
	for (const Section &sec : sections) {
		out.put(sec.letter);
		for (unsigned int bit = sec.first; bit < sec.max; bit++) {
			if (bit_is_set(sec.map, bit)) {
				out.hex(bit, true);
				out.put(',');
			}
		}
	}
}

// Whether every bit of `want` below `max` is set in `have`.
constexpr bool bitmap_covers(const unsigned long *want, const unsigned long *have, unsigned int max)
{
	for (unsigned int bit = 0; bit < max; bit++)
		if (bit_is_set(want, bit) && !bit_is_set(have, bit))
			return false;
	return true;
}

} // namespace input_rules
