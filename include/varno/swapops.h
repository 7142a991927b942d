// Swap entries: the name of one slot of a swap area, and its form in a
// page-table entry that is not present.
//
// A swap entry is one word: the area's type in bits 57-61, the slot offset
// in bits 0-56. Value 0 means no entry (slot 0 of area 0 is the header and
// is never handed out). Types 0-28 are swap areas; 29 marks a
// hardware-poisoned page and 30/31 a page under migration (read / write):
// those three are not swap slots.
//
// In a page-table entry the present bit 0 is clear, the type sits in bits
// 1-5 and the offset from bit 10; bit 6 (the nonlinear file entry) must
// stay clear, and bit 7 is the swap soft-dirty bit, which the conversions
// ignore. The largest offset that survives the page-table form is 2^54 - 1.
#pragma once

#include <asm/pgtable_types.h>
#include <varno/bug.h>

struct swp_entry_t {
	unsigned long val;
};
static_assert(sizeof(swp_entry_t) == 8);

// Number of swap areas (types 0..28).
inline constexpr unsigned int MAX_SWAP_AREAS = 29;
// Entry types that are not swap slots.
inline constexpr unsigned int SWP_HWPOISON = 29;
inline constexpr unsigned int SWP_MIGRATION_READ = 30;
inline constexpr unsigned int SWP_MIGRATION_WRITE = 31;

inline constexpr unsigned int SWP_TYPE_SHIFT = 57;
inline constexpr unsigned long SWP_TYPE_MASK = 0x1f;
inline constexpr unsigned long SWP_OFFSET_MASK = (1UL << SWP_TYPE_SHIFT) - 1;

static constexpr swp_entry_t swp_entry(unsigned int type, unsigned long offset)
{
	return swp_entry_t{(static_cast<unsigned long>(type & SWP_TYPE_MASK) << SWP_TYPE_SHIFT) |
			   (offset & SWP_OFFSET_MASK)};
}
static constexpr unsigned int swp_type(swp_entry_t entry)
{
	return static_cast<unsigned int>((entry.val >> SWP_TYPE_SHIFT) & SWP_TYPE_MASK);
}
static constexpr unsigned long swp_offset(swp_entry_t entry) { return entry.val & SWP_OFFSET_MASK; }
// Whether the entry names something other than a swap slot (poison or
// migration).
static constexpr bool non_swap_entry(swp_entry_t entry) { return swp_type(entry) >= MAX_SWAP_AREAS; }
static constexpr bool swp_entry_is_migration(swp_entry_t entry)
{
	return swp_type(entry) == SWP_MIGRATION_READ || swp_type(entry) == SWP_MIGRATION_WRITE;
}
static constexpr bool swp_entry_is_hwpoison(swp_entry_t entry) { return swp_type(entry) == SWP_HWPOISON; }

// ---- Page-table form ------------------------------------------------------

inline constexpr pteval_t PTE_SWP_SOFT_DIRTY = 0x80;
inline constexpr unsigned int PTE_SWP_TYPE_SHIFT = 1;
inline constexpr unsigned int PTE_SWP_OFFSET_SHIFT = 10;
// The largest slot offset the page-table form keeps.
inline constexpr unsigned long MAX_SWAP_PTE_OFFSET = (1UL << 54) - 1;
// Present, protection-none and NUMA-hinting bits: any of them makes an
// entry present; bit 6 makes a non-present entry a nonlinear file entry.
inline constexpr pteval_t PTE_SWP_PRESENT_MASK = 0x301;
inline constexpr pteval_t PTE_SWP_FILE_BIT = 0x40;

// The raw page-table value of an entry; checked at compile time by the
// static_asserts below and at run time by swp_entry_to_pte.
static constexpr pteval_t swp_entry_to_pteval(swp_entry_t entry)
{
	return (swp_offset(entry) << PTE_SWP_OFFSET_SHIFT) |
	       (static_cast<pteval_t>(swp_type(entry)) << PTE_SWP_TYPE_SHIFT);
}
static constexpr swp_entry_t pteval_to_swp_entry(pteval_t value)
{
	value &= ~PTE_SWP_SOFT_DIRTY;
	return swp_entry(static_cast<unsigned int>((value >> PTE_SWP_TYPE_SHIFT) & SWP_TYPE_MASK),
			 value >> PTE_SWP_OFFSET_SHIFT);
}
// Whether a page-table value holds a swap-format entry (swap slot,
// migration or poison): not empty, not present, not a file entry.
static constexpr bool pteval_is_swap(pteval_t value)
{
	return value != 0 && !(value & PTE_SWP_PRESENT_MASK) && !(value & PTE_SWP_FILE_BIT);
}

static inline pte_t swp_entry_to_pte(swp_entry_t entry)
{
	// An offset beyond the page-table form would lose bits; bit 6 would
	// turn the entry into a file entry.
	BUG_ON(swp_offset(entry) > MAX_SWAP_PTE_OFFSET);
	const pteval_t value = swp_entry_to_pteval(entry);
	BUG_ON(value & PTE_SWP_FILE_BIT);
	return pte_t{value};
}
static inline swp_entry_t pte_to_swp_entry(pte_t pte) { return pteval_to_swp_entry(pte.pte); }
static inline bool pte_is_swap(pte_t pte) { return pteval_is_swap(pte.pte); }
static inline bool pte_swp_soft_dirty(pte_t pte) { return (pte.pte & PTE_SWP_SOFT_DIRTY) != 0; }
static inline pte_t pte_swp_mksoft_dirty(pte_t pte) { return pte_t{pte.pte | PTE_SWP_SOFT_DIRTY}; }
static inline pte_t pte_swp_clear_soft_dirty(pte_t pte) { return pte_t{pte.pte & ~PTE_SWP_SOFT_DIRTY}; }

// ---- Swap entries in a tmpfs page-cache tree ------------------------------

// A tmpfs tree keeps a swapped-out page's entry as an exceptional entry:
// the value shifted left by 2 with bit 1 set.
inline constexpr unsigned long RADIX_SWAP_ENTRY_BIT = 2;
inline constexpr unsigned int RADIX_SWAP_ENTRY_SHIFT = 2;
static inline void *swp_to_radix_entry(swp_entry_t entry)
{
	return reinterpret_cast<void *>((entry.val << RADIX_SWAP_ENTRY_SHIFT) | RADIX_SWAP_ENTRY_BIT);
}
static inline swp_entry_t radix_to_swp_entry(const void *arg)
{
	return swp_entry_t{reinterpret_cast<unsigned long>(arg) >> RADIX_SWAP_ENTRY_SHIFT};
}

static_assert(swp_type(swp_entry(28, 5)) == 28 && swp_offset(swp_entry(28, 5)) == 5);
static_assert(swp_entry(1, 1).val == ((1UL << 57) | 1));
static_assert(swp_entry_to_pteval(swp_entry(3, 7)) == ((7UL << 10) | (3UL << 1)));
static_assert(pteval_to_swp_entry(swp_entry_to_pteval(swp_entry(5, MAX_SWAP_PTE_OFFSET)) | PTE_SWP_SOFT_DIRTY).val ==
	      swp_entry(5, MAX_SWAP_PTE_OFFSET).val);
static_assert(non_swap_entry(swp_entry(SWP_HWPOISON, 0)) && !non_swap_entry(swp_entry(28, 0)));
