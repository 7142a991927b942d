// PCI resource decisions over plain values: the "pci=" keywords of the
// platform and of the core, the "resource_alignment" device list, the
// alignment of new I/O and memory ranges, the sizes and alignment of
// bridge windows, the bridge window register values, and the host bridge
// windows taken from firmware. The PCI core and the x86 platform layer
// apply them; the host tests check them as tables.
#pragma once

#include <varno/digit_value.h>
#include <varno/types.h>

namespace pci_setup_rules {

constexpr bool text_equal(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

// The length of `prefix` when `text` begins with it, else 0.
constexpr unsigned long prefix_length(const char *text, const char *prefix)
{
	unsigned long i = 0;
	for (; prefix[i]; i++)
		if (text[i] != prefix[i])
			return 0;
	return i;
}

// A number as the option readers take it: "0x" hexadecimal, a leading 0
// octal, else decimal; digits past the base end it. A value too large
// for 64 bits keeps its low bits, as the library's reader does.
constexpr unsigned long long number_base0(const char *s)
{
	unsigned int base = 10;
	if (s[0] == '0') {
		if ((s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16) {
			base = 16;
			s += 2;
		} else {
			base = 8;
		}
	}
	unsigned long long value = 0;
	for (; static_cast<unsigned int>(digit_value(*s)) < base; s++)
		value = value * base + static_cast<unsigned int>(digit_value(*s));
	return value;
}

// The settings the platform's "pci=" keywords change.
struct PlatformSettings {
	u32 probe;		// pci_probe
	int bf_sort;		// enum pci_bf_sort_state
	unsigned int irq_mask;	// pcibios_irq_mask
	int last_bus;		// pcibios_last_bus
	int acpi_noirq;
	int early_dump;		// pci_early_dump_regs
	int routeirq;		// pci_routeirq
	int noioapicquirk;
	int noioapicreroute;
};

inline constexpr int BF_SORT_DEFAULT = 0, FORCE_NOBF = 1, FORCE_BF = 2, DMI_BF = 3;

// One platform keyword: true when it is one of the platform's (the
// settings are changed), false when the core should look at it.
constexpr bool platform_keyword(const char *kw, PlatformSettings &s)
{
	struct flag_row {
		const char *word;
		u32 bit;
	};
	constexpr flag_row set_bits[] = {
		{"check_enable_amd_mmconf", 0x20000}, {"noearly", 0x10},	 {"usepirqmask", 0x800},
		{"rom", 0x1000},		      {"norom", 0x80000},	 {"nobar", 0x200000},
		{"assign-busses", 0x4000},	      {"use_crs", 0x10000},	 {"nocrs", 0x100000},
		{"skip_isa_align", 0x8000},
	};
	for (const flag_row &r : set_bits)
		if (text_equal(kw, r.word)) {
			s.probe |= r.bit;
			return true;
		}
	if (text_equal(kw, "off"))
		s.probe = 0;
	else if (text_equal(kw, "bfsort"))
		s.bf_sort = FORCE_BF;
	else if (text_equal(kw, "nobfsort"))
		s.bf_sort = FORCE_NOBF;
	else if (text_equal(kw, "conf1"))
		s.probe = 0x402;
	else if (text_equal(kw, "conf2"))
		s.probe = 0x404;
	else if (text_equal(kw, "nommconf"))
		s.probe &= ~0x8u;
	else if (text_equal(kw, "noacpi"))
		s.acpi_noirq = 1;
	else if (unsigned long n = prefix_length(kw, "irqmask="))
		s.irq_mask = static_cast<unsigned int>(number_base0(kw + n));
	else if (unsigned long m = prefix_length(kw, "lastbus="))
		s.last_bus = static_cast<int>(number_base0(kw + m));
	else if (text_equal(kw, "earlydump"))
		s.early_dump = 1;
	else if (text_equal(kw, "routeirq"))
		s.routeirq = 1;
	else if (text_equal(kw, "noioapicquirk"))
		s.noioapicquirk = 1;
	else if (text_equal(kw, "ioapicreroute")) {
		if (s.noioapicreroute != -1)
			s.noioapicreroute = 0;
	} else if (text_equal(kw, "noioapicreroute")) {
		if (s.noioapicreroute != -1)
			s.noioapicreroute = 1;
	} else
		return false;
	return true;
}

// The core's keywords, in the order they are tried.
enum class CoreKeyword : int {
	nomsi,
	noaer,
	realloc,
	nodomains,
	noari,
	cbiosize,
	cbmemsize,
	resource_alignment,
	ecrc,
	hpiosize,
	hpmemsize,
	bus_tune_off,
	bus_safe,
	bus_perf,
	bus_peer2peer,
	scan_all,
	unknown,
};

struct CoreMatch {
	CoreKeyword keyword;
	const char *value; // the text after the keyword ("on" for a bare "realloc")
};

constexpr CoreMatch core_keyword(const char *piece)
{
	if (text_equal(piece, "nomsi"))
		return {CoreKeyword::nomsi, piece + 5};
	if (text_equal(piece, "noaer"))
		return {CoreKeyword::noaer, piece + 5};
	if (unsigned long n = prefix_length(piece, "realloc="))
		return {CoreKeyword::realloc, piece + n};
	if (prefix_length(piece, "realloc"))
		return {CoreKeyword::realloc, "on"};
	if (text_equal(piece, "nodomains"))
		return {CoreKeyword::nodomains, piece + 9};
	struct row {
		const char *prefix;
		CoreKeyword keyword;
	};
	constexpr row prefixed[] = {
		{"noari", CoreKeyword::noari},
		{"cbiosize=", CoreKeyword::cbiosize},
		{"cbmemsize=", CoreKeyword::cbmemsize},
		{"resource_alignment=", CoreKeyword::resource_alignment},
		{"ecrc=", CoreKeyword::ecrc},
		{"hpiosize=", CoreKeyword::hpiosize},
		{"hpmemsize=", CoreKeyword::hpmemsize},
		{"pcie_bus_tune_off", CoreKeyword::bus_tune_off},
		{"pcie_bus_safe", CoreKeyword::bus_safe},
		{"pcie_bus_perf", CoreKeyword::bus_perf},
		{"pcie_bus_peer2peer", CoreKeyword::bus_peer2peer},
		{"pcie_scan_all", CoreKeyword::scan_all},
	};
	for (const row &r : prefixed)
		if (unsigned long n = prefix_length(piece, r.prefix))
			return {r.keyword, piece + n};
	return {CoreKeyword::unknown, piece};
}

// The reallocation states of pci_realloc_enable.
inline constexpr int REALLOC_UNDEFINED = -1, REALLOC_USER_DISABLED = 0, REALLOC_AUTO_DISABLED = 1,
		     REALLOC_USER_ENABLED = 2, REALLOC_AUTO_ENABLED = 3;

// The "realloc=" value: "off" and "on" decide, anything else leaves the
// state as it was.
constexpr int realloc_option(const char *value, int state)
{
	if (prefix_length(value, "off") && !value[3])
		return REALLOC_USER_DISABLED;
	if (prefix_length(value, "on") && !value[2])
		return REALLOC_USER_ENABLED;
	return state;
}

constexpr bool realloc_enabled(int state) { return state == REALLOC_USER_ENABLED || state == REALLOC_AUTO_ENABLED; }

// What the "resource_alignment" list says of one function.
struct AlignmentLookup {
	bool found;
	u64 align;	     // bytes, when found
	bool parse_error;    // an entry did not fit the grammar
	unsigned long error_at; // where that entry begins
};

// Reads a number of at most `max_digits` digits in `base` at s[i];
// false when there is none or it is longer.
constexpr bool read_number(const char *s, unsigned long &i, unsigned int base, int max_digits, u64 &value)
{
	value = 0;
	int digits = 0;
	for (; static_cast<unsigned int>(digit_value(s[i])) < base; i++) {
		if (++digits > max_digits)
			return false;
		value = value * base + static_cast<unsigned int>(digit_value(s[i]));
	}
	return digits > 0;
}

// The list is entries separated by ";" or ",": an optional decimal order
// and "@", then a function address in hexadecimal, domain:bus:slot.func
// or bus:slot.func (domain 0). The first matching entry wins; the walk
// stops at an entry that does not fit (a parse error) and, silently, at
// any other character after an entry (a trailing newline). An order
// that cannot be a shift of 64-bit addresses, or an address field too
// large for its place, does not fit.
constexpr AlignmentLookup alignment_for(const char *text, unsigned int domain, unsigned int bus, unsigned int slot,
					unsigned int func)
{
	unsigned long i = 0;
	while (text[i]) {
		const unsigned long entry = i;
		auto bad = [&]() { return AlignmentLookup{false, 0, true, entry}; };
		int order = -1;
		{
			unsigned long j = i;
			u64 v = 0;
			if (read_number(text, j, 10, 3, v) && text[j] == '@') {
				if (v > 63)
					return bad();
				order = static_cast<int>(v);
				i = j + 1;
			} else if (text[j] == '@') {
				return bad();
			}
		}
		u64 a = 0, b = 0, c = 0, d = 0;
		if (!read_number(text, i, 16, 4, a) || text[i] != ':')
			return bad();
		i++;
		if (!read_number(text, i, 16, 4, b))
			return bad();
		u64 seg = 0, busnr = a, dev = b;
		if (text[i] == ':') {
			i++;
			if (!read_number(text, i, 16, 2, c))
				return bad();
			seg = a;
			busnr = b;
			dev = c;
		}
		if (text[i] != '.')
			return bad();
		i++;
		if (!read_number(text, i, 16, 1, d))
			return bad();
		if (seg > 0xffff || busnr > 0xff || dev > 0x1f || d > 7)
			return bad();
		if (seg == domain && busnr == bus && dev == slot && d == func)
			return {true, order < 0 ? u64{4096} : u64{1} << order, false, 0};
		if (text[i] != ';' && text[i] != ',')
			break;
		i++;
	}
	return {false, 0, false, 0};
}

// Alignment of a proposed start (pcibios_align_resource): I/O ranges keep
// clear of the ISA alias addresses 0x100-0x3ff of every 1 KiB block
// unless that may be skipped; memory stays above the first MiB.
constexpr u64 align_io_start(u64 start, bool skip_isa)
{
	if (!skip_isa && (start & 0x300))
		start = (start + 0x3ff) & ~u64{0x3ff};
	return start;
}
constexpr u64 align_mem_start(u64 start) { return start < 0x100000 ? 0x100000 : start; }

constexpr u64 align_up(u64 v, u64 align) { return align ? (v + align - 1) & ~(align - 1) : v; }

// A bridge's I/O window: the small children (under 0x400 bytes) together
// at least `min_size`, then the large ones, rounded up to the window's
// alignment; never below the current size unless that is 1 (unset).
constexpr u64 io_window_size(u64 small, u64 min_size, u64 large, u64 add, u64 old_size, u64 align)
{
	u64 size = small < min_size ? min_size : small;
	size = align_up(size + large + add, align);
	if (old_size != 1 && size < old_size)
		size = old_size;
	return size;
}

// A bridge's memory window: the children's total, at least `min_size`
// and the current size (unless that is 1), plus `add`, rounded up.
constexpr u64 mem_window_size(u64 total, u64 min_size, u64 add, u64 old_size, u64 align)
{
	u64 size = total < min_size ? min_size : total;
	if (old_size != 1 && size < old_size)
		size = old_size;
	return align_up(size + add, align);
}

inline constexpr int MEM_ORDERS = 14; // alignments 1 MiB .. 8 GiB

// The order of a child's alignment for the buckets: log2 - 20, 0 below
// 1 MiB; above 13 the alignment is refused.
constexpr int mem_align_order(u64 align)
{
	int log = 0;
	while (log < 63 && (u64{1} << (log + 1)) <= align)
		log++;
	return log < 20 ? 0 : log - 20;
}

// The smallest alignment that lets the children whose size equals their
// alignment (summed per order in `buckets`) be packed without holes:
// larger ones may start at a boundary inside the window, once what is
// below fills it.
constexpr u64 mem_window_align(const u64 *buckets, int max_order)
{
	u64 min_align = 0x100000, sum = 0;
	for (int order = 0; order <= max_order; order++) {
		const u64 align1 = u64{1} << (order + 20);
		if (!sum)
			min_align = align1;
		else if (align_up(sum + min_align, min_align) < align1)
			min_align = align1 >> 1;
		sum += buckets[order];
	}
	return min_align < 0x100000 ? 0x100000 : min_align;
}

// Bridge window registers. I/O: the base and limit bytes (0x1c, 0x1d)
// as one word and the upper halves (0x30) as one dword.
struct IoWindowRegs {
	u16 base_limit;
	u32 upper;
};
constexpr IoWindowRegs io_window_regs(u64 start, u64 end, bool granularity_1k)
{
	const u32 mask = granularity_1k ? 0xfc : 0xf0;
	const u32 base = static_cast<u32>(start >> 8) & mask;
	const u32 limit = static_cast<u32>(end >> 8) & mask;
	return {static_cast<u16>(base | limit << 8),
		static_cast<u32>((end & 0xffff0000u) | ((start >> 16) & 0xffff))};
}
inline constexpr IoWindowRegs IO_WINDOW_CLOSED = {0x00f0, 0};

// Memory and prefetchable windows: base and limit words as one dword
// (bits 31:20 of each address), and for a 64-bit window the upper dwords.
constexpr u32 mem_window_reg(u64 start, u64 end)
{
	return static_cast<u32>(((start >> 16) & 0xfff0) | (end & 0xfff00000u));
}
inline constexpr u32 MEM_WINDOW_CLOSED = 0x0000fff0;

// A host bridge window from firmware as the processor can reach it: the
// range [start, end] (translation already added) cut to the last
// address of the memory space. `kept` false: nothing is reachable.
struct CpuWindow {
	bool kept;
	bool cut;
	u64 start, end;
};
constexpr CpuWindow cpu_addressable(u64 start, u64 end, u64 limit)
{
	if (start > limit)
		return {false, false, start, end};
	if (end > limit)
		return {true, true, start, limit};
	return {true, false, start, end};
}

// Whether two windows overlap, and their union.
constexpr bool windows_overlap(u64 s1, u64 e1, u64 s2, u64 e2) { return s1 <= e2 && s2 <= e1; }

// An MMIO routing range of the northbridge against the MMCONFIG window:
// the part that stays for the routing (start moved after the window, end
// before it), and the lower part when the range encloses it.
struct MmioSplit {
	bool none;	 // nothing is left
	bool split;	 // [lower_start, lower_end] is kept apart, below the window
	u64 lower_start, lower_end;
	u64 start, end;	 // what is left above (or the whole range when no split)
	bool changed;
};
constexpr MmioSplit mmio_around_mmconf(u64 start, u64 end, u64 conf_start, u64 conf_end)
{
	MmioSplit r{false, false, 0, 0, start, end, false};
	if (start >= conf_start && start <= conf_end) {
		r.start = conf_end + 1;
		r.changed = true;
	}
	if (end >= conf_start && end <= conf_end) {
		r.end = conf_start - 1;
		r.changed = true;
	}
	if (start < conf_start && end > conf_end) {
		r.split = true;
		r.lower_start = start;
		r.lower_end = conf_start - 1;
		r.start = conf_end + 1;
		r.changed = true;
	}
	if (r.start > r.end || (r.changed && start >= conf_start && end <= conf_end))
		r.none = true;
	return r;
}

} // namespace pci_setup_rules
