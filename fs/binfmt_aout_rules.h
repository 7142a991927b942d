// The a.out format's arithmetic, apart from the files and address spaces
// it is applied to: which headers a program or a library may have, where
// each magic puts its text, data and bss, and which areas an a.out core
// file keeps under a size limit.
#pragma once

#include <varno/types.h>

namespace aout_rules {

// The 32-byte header at the start of the file: eight little-endian words.
struct exec {
	u32 a_info;   // magic (bits 0-15), machine (16-23), flags (24-31)
	u32 a_text;
	u32 a_data;
	u32 a_bss;
	u32 a_syms;
	u32 a_entry;
	u32 a_trsize; // relocations: must be 0
	u32 a_drsize;
};
static_assert(sizeof(exec) == 32);
static_assert(__builtin_offsetof(exec, a_entry) == 20);

inline constexpr u32 OMAGIC = 0407;
inline constexpr u32 NMAGIC = 0410;
inline constexpr u32 ZMAGIC = 0413;
inline constexpr u32 QMAGIC = 0314;
static_assert(OMAGIC == 0x107 && NMAGIC == 0x108 && ZMAGIC == 0x10b && QMAGIC == 0xcc);
// The magic of an a.out core file.
inline constexpr u32 CMAGIC = 0421;
static_assert(CMAGIC == 0x111);

inline constexpr u32 page_size = 4096;
// Where a program's 32-bit user space ends for core dumps.
inline constexpr u32 core_stack_top = 0xc0000000U;
// The 64-bit user space's end: core areas past it are left out.
inline constexpr u64 user_limit = 0x7ffffffff000ULL;

constexpr u32 magic_of(const exec &h)
{
	return h.a_info & 0xffff;
}

constexpr u32 flags_of(const exec &h)
{
	return h.a_info >> 24;
}

// Where one magic's image goes: the text's file offset, and the
// addresses of text, data and bss.
struct layout {
	bool known;
	u32 text_offset;
	u64 text_addr;
	u64 data_addr;
	u64 bss_addr;
};

constexpr u64 page_align(u64 v)
{
	return (v + page_size - 1) & ~static_cast<u64>(page_size - 1);
}

constexpr layout layout_of(const exec &h)
{
	layout l{};
	switch (magic_of(h)) {
	case OMAGIC:
		l = {true, 32, 0, h.a_text, 0};
		break;
	case NMAGIC:
		l = {true, 32, 0, page_align(h.a_text), 0};
		break;
	case ZMAGIC:
		l = {true, 1024, 0, page_align(h.a_text), 0};
		break;
	case QMAGIC:
		l = {true, 0, page_size, page_align(page_size + static_cast<u64>(h.a_text)), 0};
		break;
	default:
		return l;
	}
	l.bss_addr = l.data_addr + h.a_data;
	return l;
}

// Whether the file holds everything the header promises: the text offset,
// text, data and symbols (sums taken in 64 bits, so they cannot wrap).
constexpr bool file_covers(const exec &h, u64 file_size)
{
	const layout l = layout_of(h);
	return l.known && static_cast<u64>(l.text_offset) + h.a_text + h.a_data + h.a_syms <= file_size;
}

// A header a program may have; anything else is not this format.
constexpr bool program_header_ok(const exec &h, u64 file_size)
{
	return layout_of(h).known && !h.a_trsize && !h.a_drsize && file_covers(h, file_size);
}

// A header a shared library may have: ZMAGIC (entry page-aligned) or
// QMAGIC, no relocations, no flags.
constexpr bool library_header_ok(const exec &h, u64 file_size)
{
	const u32 magic = magic_of(h);
	if (magic != ZMAGIC && magic != QMAGIC)
		return false;
	if (h.a_trsize || h.a_drsize || flags_of(h))
		return false;
	if (magic == ZMAGIC && (h.a_entry & (page_size - 1)))
		return false;
	return file_covers(h, file_size);
}

// The end of the image (text, data and bss) for the program's address
// space; it must stay below 4 GiB, the reach of a 32-bit program.
constexpr bool image_fits_32bit(const exec &h)
{
	const layout l = layout_of(h);
	return l.known && l.bss_addr + h.a_bss <= 0x100000000ULL && l.data_addr + h.a_data <= 0x100000000ULL;
}

// The areas of an a.out core file, in pages: data from the end of the
// text, stack from start_stack up to core_stack_top.
struct core_areas {
	u32 tsize;       // text pages (end_code >> 12)
	u32 dsize;       // data pages dumped (0: dropped)
	u32 ssize;       // stack pages dumped (0: dropped)
	u32 start_stack; // sp rounded down to a page
};

constexpr core_areas core_areas_for(u64 end_code, u64 brk, u64 sp, u64 limit)
{
	core_areas a{};
	a.start_stack = static_cast<u32>(sp & ~static_cast<u64>(page_size - 1));
	a.tsize = static_cast<u32>(end_code >> 12);
	const u64 data_pages = (brk + page_size - 1) >> 12;
	a.dsize = data_pages > a.tsize ? static_cast<u32>(data_pages - a.tsize) : 0;
	a.ssize = a.start_stack < core_stack_top ? (core_stack_top - a.start_stack) >> 12 : 0;
	// The header page always goes; the data area only with the stack.
	if ((static_cast<u64>(a.dsize) + a.ssize + 1) * page_size > limit)
		a.dsize = 0;
	if ((static_cast<u64>(a.ssize) + 1) * page_size > limit)
		a.ssize = 0;
	// Ranges that wrap or leave user space are not dumped.
	const u64 data_start = static_cast<u64>(a.tsize) * page_size;
	if (data_start + static_cast<u64>(a.dsize) * page_size > user_limit)
		a.dsize = 0;
	if (static_cast<u64>(a.start_stack) + static_cast<u64>(a.ssize) * page_size > user_limit)
		a.ssize = 0;
	return a;
}

} // namespace aout_rules
