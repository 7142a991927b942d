// The parts of loading a kexec image that need no memory of their own:
// the load call's flag and segment checks and the entry list's encoding.
// The kernel's loader calls these; the host tests drive them with tables.
#pragma once

#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/types.h>

// One word of an image's entry list: a page-aligned physical address with
// one of the flags below in its low bits.
typedef unsigned long kimage_entry_t;

inline constexpr kimage_entry_t IND_DESTINATION = 0x1; // pages go from here on
inline constexpr kimage_entry_t IND_INDIRECTION = 0x2; // the list continues in this page
inline constexpr kimage_entry_t IND_DONE = 0x4;	       // end of the list
inline constexpr kimage_entry_t IND_SOURCE = 0x8;      // copy this page to the destination
inline constexpr kimage_entry_t IND_FLAGS = 0xf;

// Entries per indirection page; the last one is kept for the link to the
// next indirection page.
inline constexpr unsigned long KIMAGE_ENTRIES_PER_PAGE = 512;

inline constexpr unsigned long KEXEC_SEGMENT_MAX = 16;
// Destinations, control pages and source pages stay below 2^46 - 1.
inline constexpr unsigned long KEXEC_SOURCE_MEMORY_LIMIT = 0x3fffffffffffUL;
inline constexpr unsigned long KEXEC_DESTINATION_MEMORY_LIMIT = 0x3fffffffffffUL;
inline constexpr unsigned long KEXEC_CONTROL_MEMORY_LIMIT = 0x3fffffffffffUL;

// The load call's flags: bit 0 asks for the crash image; bits 16 to 31
// name the architecture (0 or x86-64); bits above 31 are ignored.
inline constexpr unsigned long KEXEC_ON_CRASH = 0x1;
inline constexpr unsigned long KEXEC_PRESERVE_CONTEXT = 0x2;
inline constexpr unsigned long KEXEC_FLAGS = KEXEC_ON_CRASH;
inline constexpr unsigned long KEXEC_ARCH_MASK = 0xffff0000UL;
inline constexpr unsigned long KEXEC_ARCH_DEFAULT = 0UL << 16;
inline constexpr unsigned long KEXEC_ARCH_X86_64 = 62UL << 16;

// One segment as the kernel holds it: the native user record.
struct kexec_segment {
	const void __user *buf; // the data in the loader's memory
	size_t bufsz;		// bytes of data
	unsigned long mem;	// physical destination
	size_t memsz;		// bytes at the destination; beyond bufsz zero-filled
};
static_assert(sizeof(kexec_segment) == 32);
static_assert(__builtin_offsetof(kexec_segment, bufsz) == 8);
static_assert(__builtin_offsetof(kexec_segment, mem) == 16);
static_assert(__builtin_offsetof(kexec_segment, memsz) == 24);

// The 32-bit form of a segment.
struct compat_kexec_segment {
	u32 buf;
	u32 bufsz;
	u32 mem;
	u32 memsz;
};
static_assert(sizeof(compat_kexec_segment) == 16);
static_assert(__builtin_offsetof(compat_kexec_segment, memsz) == 12);

extern "C" {
// The load call's flags and segment count, before anything is copied:
// 0 or -EINVAL (a low-16 bit other than the crash bit, an architecture
// other than the default or x86-64, more than 16 segments). A 32-bit
// caller (compat) must name x86-64.
int kexec_check_load_flags(unsigned long flags, unsigned long nr_segments, bool compat);

// The segments' destination ranges: 0, -EADDRNOTAVAIL (an unaligned
// start or end, an end that wraps past the top of the address space or
// lies at or past the destination limit) or -EINVAL (two ranges overlap,
// or more data than memory). Ranges that touch are accepted.
int kimage_check_segments(const struct kexec_segment *segment, unsigned long nr_segments);

// Whether every segment lies within [start, end] (inclusive, the crash
// region's bounds): 0 or -EADDRNOTAVAIL. Expects segments that passed
// kimage_check_segments, so no end wraps.
int kimage_check_crash_segments(const struct kexec_segment *segment, unsigned long nr_segments,
				unsigned long start, unsigned long end);

// ELF notes as crash dumps carry them: a 12-byte header (name length with
// its NUL, descriptor length, type), the name and the descriptor each
// padded with zeros to 4 bytes. Writes one note at buf and returns the
// word behind it.
u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data, size_t data_len);
// Ends a note area: a header of zeros.
void final_note(u32 *buf);


// Appends len bytes of text to the crash-dump information at data, of
// which *size bytes are used; what does not fit within max is cut.
void vmcoreinfo_append_bytes(char *data, size_t *size, size_t max, const char *text, size_t len);

// Whether [start, end) meets the destination range of any segment.
bool kimage_segments_overlap(const struct kexec_segment *segment, unsigned long nr_segments,
			     unsigned long start, unsigned long end);
}

// The entry list's write position: the next slot and the reserved last
// slot of the current indirection page (both at the list's head at first).
struct kimage_entry_cursor {
	kimage_entry_t *entry;
	kimage_entry_t *last_entry;
};

// A fresh indirection page: its slots and its physical address.
struct kimage_indirection_page {
	kimage_entry_t *slots;
	unsigned long phys;
};

// Appends value to the list. alloc_indirection() gives a fresh page as
// {its slots, its physical address}, or {nullptr, 0}: then -ENOMEM.
template <typename AllocIndirection>
int kimage_add_entry_at(kimage_entry_cursor &cursor, kimage_entry_t value, AllocIndirection alloc_indirection)
{
	if (*cursor.entry) {
		cursor.entry++;
	}
	if (cursor.entry == cursor.last_entry) {
		auto [slots, phys] = alloc_indirection();
		if (!slots)
			return -ENOMEM;
		*cursor.entry = phys | IND_INDIRECTION;
		cursor.entry = slots;
		cursor.last_entry = slots + KIMAGE_ENTRIES_PER_PAGE - 1;
	}
	*cursor.entry = value;
	cursor.entry++;
	*cursor.entry = 0;
	return 0;
}

// Ends the list: the done word goes into the next free slot.
inline void kimage_terminate_at(kimage_entry_cursor &cursor)
{
	if (*cursor.entry)
		cursor.entry++;
	*cursor.entry = IND_DONE;
}

// Walks the list from head to its done word (or an empty slot), calling
// visit(entry word, slot) for every word that is not an indirection;
// leave(indirection page address) is called once the walk has left an
// indirection page, the last one at the end. phys_to_slots turns an
// indirection word's address into its page's slots.
template <typename PhysToSlots, typename Visit, typename Leave>
void kimage_walk_entries(kimage_entry_t *head, PhysToSlots phys_to_slots, Visit visit, Leave leave)
{
	kimage_entry_t ind = 0;
	for (kimage_entry_t *ptr = head; *ptr && !(*ptr & IND_DONE);) {
		kimage_entry_t word = *ptr;
		if (word & IND_INDIRECTION) {
			if (ind & IND_INDIRECTION)
				leave(ind & ~IND_FLAGS);
			ind = word;
			ptr = phys_to_slots(word & ~IND_FLAGS);
			continue;
		}
		visit(word, ptr);
		ptr++;
	}
	if (ind & IND_INDIRECTION)
		leave(ind & ~IND_FLAGS);
}

// Bytes of one note area holding a note with a name of name_len
// characters and a descriptor of data_len bytes, its end note included.
inline constexpr size_t elf_note_area_size(size_t name_len, size_t data_len)
{
	return 12 + ((name_len + 1 + 3) & ~3UL) + ((data_len + 3) & ~3UL) + 12;
}
