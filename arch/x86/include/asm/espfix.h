// The 16-bit stack fix-up: per-CPU alias stacks for interrupt returns to a
// stack segment from the local descriptor table.
#pragma once

#include <asm/pgtable_64.h>
#include <varno/percpu.h>
#include <varno/types.h>

// One top-level page-table slot holds every alias.
constexpr unsigned int ESPFIX_PGD_ENTRY = 510;
constexpr unsigned long ESPFIX_BASE_ADDR = 0xffffff0000000000UL;
static_assert(((ESPFIX_BASE_ADDR >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)) == ESPFIX_PGD_ENTRY);

// Each CPU's slot: room for the saved ax and the five-word return frame.
constexpr unsigned long ESPFIX_STACK_SIZE = 64;
constexpr unsigned long ESPFIX_FRAME_WORDS = 6;
static_assert(ESPFIX_FRAME_WORDS * 8 <= ESPFIX_STACK_SIZE);

// Whether an address lies in the alias region (bits 63..39 give the slot).
static inline bool espfix_address(unsigned long addr)
{
	return (addr >> PGDIR_SHIFT) == (ESPFIX_BASE_ADDR >> PGDIR_SHIFT);
}

extern "C" {
// This CPU's slot in the alias region (bits 16..31 zero), and the same
// slot through the direct mapping, through which the frame is written.
DECLARE_PER_CPU_READ_MOSTLY(unsigned long, espfix_stack);
DECLARE_PER_CPU_READ_MOSTLY(unsigned long, espfix_waddr);

// Enters the region in the kernel's page tables and sets up the boot CPU.
void init_espfix_bsp(void);
// Sets up the calling CPU's slot (once; kept across offline and online).
void init_espfix_ap(void);
}

extern "C" {
// The slot address of a CPU for the random values drawn at boot.
unsigned long espfix_slot_address(unsigned int cpu);
}
