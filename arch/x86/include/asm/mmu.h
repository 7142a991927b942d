// The architecture part of an address space: its local descriptor table.
#pragma once

#include <varno/compiler.h>
#include <varno/mutex.h>

struct desc_struct;

// Most entries a local descriptor table holds, and the entries one page
// holds (tables grow in whole pages).
inline constexpr unsigned int LDT_ENTRIES = 8192;
inline constexpr unsigned int LDT_ENTRIES_PER_PAGE = 512;

struct mm_context_t {
	// The table (NULL until the first write) and its entries, a multiple
	// of LDT_ENTRIES_PER_PAGE; the pointer is published before the size.
	struct desc_struct *ldt;
	unsigned int size;
	// Serialises reads, writes and growth of the table.
	struct mutex lock;
	// Where the vDSO is mapped (its first byte), or NULL.
	void __user *vdso;
	// Set by exec for a compatibility program: the thread flag of its
	// kind, TIF_IA32 (17: code is decoded as 32-bit instructions) or
	// TIF_X32 (30: 64-bit instructions), and 0 for a 64-bit program.
	// Either kind has no gate area.
	unsigned int ia32_compat;
};
