// The Plug and Play layer's pure rules: id texts and how they match, the
// compressed EISA id, the option flag word, the fixed preference orders of
// automatic configuration, the names shown in sysfs, the page accumulator
// of the sysfs files and the grammar of the "resources" commands.
//
// Everything here is freestanding, allocation-free and takes no lock; the
// kernel code in drivers/pnp calls it, and host tests check it.
#pragma once

#include <varno/kstrtox.h>
#include <varno/types.h>

namespace pnp_rules {

// An id text: three vendor letters and four hexadecimal digits.
inline constexpr unsigned ID_LEN = 7;

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr unsigned text_length(const char *s, unsigned limit)
{
	unsigned n = 0;
	while (n < limit && s[n])
		n++;
	return n;
}

// Whether a table's id text can match at all: missing or not exactly seven
// characters never matches.
constexpr bool id_text_usable(const char *id) { return id && text_length(id, ID_LEN + 1) == ID_LEN; }

// The text that matches every device.
constexpr bool id_text_matches_any(const char *id)
{
	constexpr char any[] = "ANYDEVS";
	for (unsigned i = 0; i < ID_LEN; i++)
		if (id[i] != any[i])
			return false;
	return true;
}

// One stored id against a usable table text: the vendor letters exactly,
// each digit "X" on either side or equal ignoring case.
constexpr bool id_matches(const char *stored, const char *id)
{
	for (unsigned i = 0; i < 3; i++)
		if (stored[i] != id[i])
			return false;
	for (unsigned i = 3; i < ID_LEN; i++) {
		if (stored[i] == 'X' || id[i] == 'X')
			continue;
		if (to_lower(stored[i]) != to_lower(id[i]))
			return false;
	}
	return true;
}

// The stored form of an id: its seven characters, the digits lower-cased.
constexpr void store_id(char out[ID_LEN + 1], const char *id)
{
	for (unsigned i = 0; i < ID_LEN; i++)
		out[i] = i < 3 ? id[i] : to_lower(id[i]);
	out[ID_LEN] = '\0';
}

// An ACPI identifier that names a PnP device: exactly three upper-case
// letters and four digits 0-9 or A-F, upper case.
constexpr bool is_acpi_pnp_id(const char *id)
{
	if (!id || text_length(id, ID_LEN + 1) != ID_LEN)
		return false;
	for (unsigned i = 0; i < 3; i++)
		if (!is_upper(id[i]))
			return false;
	for (unsigned i = 3; i < ID_LEN; i++)
		if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F')))
			return false;
	return true;
}

constexpr char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Whether an ACPI id can match any entry of the ACPI PnP id list: seven
// characters, the last four, upper-cased, hex digits. A longer id
// ("WACF2200") is another id, never a match.
constexpr bool acpi_pnp_id_can_match(const char *id)
{
	if (!id || text_length(id, ID_LEN + 1) != ID_LEN)
		return false;
	for (unsigned i = 3; i < ID_LEN; i++)
		if (!is_upper_hex(to_upper(id[i])))
			return false;
	return true;
}

// An id that can match (above) against one entry: the vendor letters
// exactly, and each of the last four a digit that the entry holds there
// (ignoring case) or that its "X" takes. A list is searched with the id
// checked once and this per entry.
constexpr bool acpi_pnp_entry_takes(const char *entry, const char *id)
{
	for (unsigned i = 0; i < 3; i++)
		if (entry[i] != id[i])
			return false;
	for (unsigned i = 3; i < ID_LEN; i++)
		if (entry[i] != 'X' && to_upper(entry[i]) != to_upper(id[i]))
			return false;
	return true;
}

// A compressed EISA id, taken in big-endian order: 0x40 plus six and two
// five-bit fields for the letters, then four lower-case hex digits.
constexpr void eisa_id_to_string(u32 id, char out[ID_LEN + 1])
{
	const u32 v = (id >> 24) | ((id >> 8) & 0xff00) | ((id << 8) & 0xff0000) | (id << 24);
	constexpr char hex[] = "0123456789abcdef";
	out[0] = static_cast<char>('@' + ((v >> 26) & 0x3f));
	out[1] = static_cast<char>('@' + ((v >> 21) & 0x1f));
	out[2] = static_cast<char>('@' + ((v >> 16) & 0x1f));
	out[3] = hex[(v >> 12) & 0xf];
	out[4] = hex[(v >> 8) & 0xf];
	out[5] = hex[(v >> 4) & 0xf];
	out[6] = hex[v & 0xf];
	out[7] = '\0';
}

// ---------------------------------------------------------------------
// The option flag word: bit 31 dependent, bits 12-27 the set, bits 0-11
// the priority.

inline constexpr unsigned OPTION_DEPENDENT = 0x80000000u;
inline constexpr unsigned OPTION_SET_SHIFT = 12;
inline constexpr unsigned OPTION_SET_MASK = 0x0ffff000u;
inline constexpr unsigned OPTION_PRIORITY_MASK = 0x00000fffu;

inline constexpr unsigned PRIORITY_PREFERRED = 0;
inline constexpr unsigned PRIORITY_ACCEPTABLE = 1;
inline constexpr unsigned PRIORITY_FUNCTIONAL = 2;
inline constexpr unsigned PRIORITY_INVALID = 0xfff;

constexpr unsigned dependent_option_flags(unsigned set, unsigned priority)
{
	return OPTION_DEPENDENT | ((set << OPTION_SET_SHIFT) & OPTION_SET_MASK) | (priority & OPTION_PRIORITY_MASK);
}
constexpr bool option_is_dependent(unsigned flags) { return flags & OPTION_DEPENDENT; }
constexpr unsigned option_set(unsigned flags) { return (flags & OPTION_SET_MASK) >> OPTION_SET_SHIFT; }
constexpr unsigned option_priority(unsigned flags) { return flags & OPTION_PRIORITY_MASK; }

constexpr const char *priority_name(unsigned flags)
{
	switch (option_priority(flags)) {
	case PRIORITY_PREFERRED:
		return "preferred";
	case PRIORITY_ACCEPTABLE:
		return "acceptable";
	case PRIORITY_FUNCTIONAL:
		return "functional";
	default:
		return "invalid";
	}
}

// The kind bits of a resource's flags word.
inline constexpr unsigned long KIND_MASK = 0x1f00, KIND_IO = 0x100, KIND_MEM = 0x200, KIND_IRQ = 0x400,
			       KIND_DMA = 0x800, KIND_BUS = 0x1000;

constexpr const char *resource_type_name(unsigned long flags)
{
	switch (flags & KIND_MASK) {
	case KIND_IO:
		return "io";
	case KIND_MEM:
		return "mem";
	case KIND_IRQ:
		return "irq";
	case KIND_DMA:
		return "dma";
	case KIND_BUS:
		return "bus";
	default:
		return "unknown";
	}
}

// Ranges [a, b] and [c, d] overlap.
constexpr bool ranged_conflict(u64 a, u64 b, u64 c, u64 d) { return a <= d && b >= c; }

// The parts of a window [ws, we] that a resource [rs, re] overlapping it
// leaves uncovered, below and above it; an empty part has start > end.
struct UncoveredParts {
	u64 below_start, below_end, above_start, above_end;
	constexpr bool has_below() const { return below_start <= below_end; }
	constexpr bool has_above() const { return above_start <= above_end; }
};

constexpr UncoveredParts uncovered_parts(u64 ws, u64 we, u64 rs, u64 re)
{
	UncoveredParts p{1, 0, 1, 0};
	if (ws < rs) {
		p.below_start = ws;
		p.below_end = rs - 1;
	}
	if (re < we) {
		p.above_start = re + 1;
		p.above_end = we;
	}
	return p;
}

// The order in which automatic configuration tries ISA IRQs and DMA
// channels: the ones least likely to be wired to a standard device first.
inline constexpr u8 irq_order[16] = {5, 10, 11, 12, 9, 14, 15, 7, 3, 4, 13, 0, 1, 6, 8, 2};
inline constexpr u8 dma_order[8] = {1, 3, 5, 6, 7, 0, 2, 4};

// ---------------------------------------------------------------------
// The page a sysfs file is shown in: pieces are appended while they fit;
// the first that would reach the capacity stops it, and nothing after it
// is taken.

struct pnp_info_buffer {
	char *buffer;	     // start
	char *curr;	     // write position
	unsigned long size;  // bytes written
	unsigned long len;   // capacity
	int stop;	     // a piece did not fit
	int error;
};

// Whether a piece of n bytes formatted at curr is kept: it moves the
// position, or sets stop and leaves the position where it was.
constexpr bool info_take(pnp_info_buffer &b, unsigned long n)
{
	if (b.stop || b.size + n >= b.len) {
		b.stop = 1;
		return false;
	}
	b.curr += n;
	b.size += n;
	return true;
}

// The IRQs of a 256-bit map, ascending and joined by ",", 2 and 9 each
// shown as "2/9", or "<none>"; cut to fit out (at least 8 bytes).
inline void irq_list_text(const unsigned long (&map)[4], char *out, unsigned long size)
{
	unsigned long used = 0;
	auto put = [&](const char *s) {
		for (; *s && used + 1 < size; s++)
			out[used++] = *s;
	};
	bool first = true;
	for (unsigned irq = 0; irq < 256; irq++) {
		if (!(map[irq / 64] & (1UL << (irq % 64))))
			continue;
		if (!first)
			put(",");
		first = false;
		if (irq == 2 || irq == 9) {
			put("2/9");
			continue;
		}
		char digits[4];
		unsigned n = 0;
		unsigned v = irq;
		do {
			digits[n++] = static_cast<char>('0' + v % 10);
			v /= 10;
		} while (v);
		char text[4] = {};
		for (unsigned i = 0; i < n; i++)
			text[i] = digits[n - 1 - i];
		put(text);
	}
	if (first)
		put("<none>");
	out[used] = '\0';
}

// The channels 0-7 of a DMA map joined by ",", or "<none>".
inline void dma_list_text(u8 map, char *out, unsigned long size)
{
	unsigned long used = 0;
	bool first = true;
	for (unsigned ch = 0; ch < 8; ch++) {
		if (!(map & (1u << ch)))
			continue;
		if (!first && used + 1 < size)
			out[used++] = ',';
		first = false;
		if (used + 1 < size)
			out[used++] = static_cast<char>('0' + ch);
	}
	if (first)
		for (const char *s = "<none>"; *s && used + 1 < size; s++)
			out[used++] = *s;
	out[used] = '\0';
}

// ---------------------------------------------------------------------
// The "resources" commands.

enum class Command { disable, activate, fill, auto_config, clear, get, set, unknown };

constexpr bool prefix_is(const char *text, const char *word)
{
	for (; *word; word++, text++)
		if (to_lower(*text) != *word)
			return false;
	return true;
}

constexpr const char *skip_blanks(const char *p)
{
	while (is_space(*p))
		p++;
	return p;
}

// The command of a write, after leading blanks, matched by its word as a
// prefix; *rest points past the word.
constexpr Command parse_command(const char *buf, const char **rest)
{
	struct Word {
		const char *text;
		unsigned len;
		Command command;
	};
	constexpr Word words[] = {
		{"disable", 7, Command::disable}, {"activate", 8, Command::activate}, {"fill", 4, Command::fill},
		{"auto", 4, Command::auto_config}, {"clear", 5, Command::clear},       {"get", 3, Command::get},
		{"set", 3, Command::set},
	};
	const char *p = skip_blanks(buf);
	for (const Word &w : words)
		if (prefix_is(p, w.text)) {
			*rest = p + w.len;
			return w.command;
		}
	*rest = p;
	return Command::unknown;
}

// A number in the base its prefix gives: "0x" hexadecimal, a leading 0
// octal, else decimal, read by the kernel's own number parser. False when
// no digit is there or the value does not fit 64 bits.
inline bool parse_number(const char *&p, u64 &out)
{
	unsigned int base = 0;
	const char *s = _parse_integer_fixup_radix(p, &base);
	unsigned long long value = 0;
	const unsigned int rv = _parse_integer(s, base, &value);
	if (rv == 0 || (rv & KSTRTOX_OVERFLOW))
		return false;
	out = value;
	p = s + rv;
	return true;
}

// One entry of a "set" command.
struct SetEntry {
	unsigned long kind; // KIND_IO, KIND_MEM, KIND_IRQ, KIND_DMA, KIND_BUS
	u64 start, end;
};

// Reads the next entry at p: a keyword, optional blanks and a number, and
// for ranges an optional "-" and end (else the end is the start). False
// at the first text that is not an entry; p is then left where it was. A
// range whose end lies below its start is not an entry: no resource may
// hold one, and its length would wrap when encoded.
inline bool parse_set_entry(const char *&p, SetEntry &entry)
{
	struct Keyword {
		const char *text;
		unsigned len;
		unsigned long kind;
		bool range;
	};
	constexpr Keyword keywords[] = {
		{"io", 2, KIND_IO, true},   {"mem", 3, KIND_MEM, true}, {"irq", 3, KIND_IRQ, false},
		{"dma", 3, KIND_DMA, false}, {"bus", 3, KIND_BUS, true},
	};
	const char *s = skip_blanks(p);
	for (const Keyword &k : keywords) {
		if (!prefix_is(s, k.text))
			continue;
		const char *q = skip_blanks(s + k.len);
		u64 start = 0;
		if (!parse_number(q, start))
			return false;
		u64 end = start;
		if (k.range) {
			const char *r = skip_blanks(q);
			if (*r == '-') {
				r = skip_blanks(r + 1);
				if (!parse_number(r, end) || end < start)
					return false;
				q = r;
			}
		}
		entry = SetEntry{k.kind, start, end};
		p = q;
		return true;
	}
	return false;
}

} // namespace pnp_rules
