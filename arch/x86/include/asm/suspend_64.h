// The processor state kept across suspend to RAM and hibernation: what
// save_processor_state stores and restore_processor_state loads, and the
// general registers the low-level entries store beside it. Packed: the
// assembly reaches the members by their offsets (SAVED_CONTEXT_*).
#pragma once

#include <asm/desc.h>
#include <asm/ptrace.h>
#include <varno/types.h>

struct __attribute__((packed)) saved_context {
	struct pt_regs regs;
	u16 ds, es, fs, gs, ss;
	unsigned long gs_base, gs_kernel_base, fs_base;
	unsigned long cr0, cr2, cr3, cr4, cr8;
	u64 misc_enable;
	bool misc_enable_saved;
	unsigned long efer;
	u16 gdt_pad;
	struct desc_ptr gdt_desc;
	u16 idt_pad;
	u16 idt_limit;
	unsigned long idt_base;
	u16 ldt;
	u16 tss;
	unsigned long tr;
	unsigned long safety;
	unsigned long return_address;
};

// Offsets the assembly uses.
inline constexpr unsigned SAVED_CONTEXT_REGS = 0;
inline constexpr unsigned SAVED_CONTEXT_CR0 = 168 + 10 + 24;
inline constexpr unsigned SAVED_CONTEXT_CR2 = SAVED_CONTEXT_CR0 + 8;
inline constexpr unsigned SAVED_CONTEXT_CR3 = SAVED_CONTEXT_CR0 + 16;
inline constexpr unsigned SAVED_CONTEXT_CR4 = SAVED_CONTEXT_CR0 + 24;
inline constexpr unsigned SAVED_CONTEXT_GDT_DESC = SAVED_CONTEXT_CR0 + 40 + 8 + 1 + 8 + 2;
static_assert(__builtin_offsetof(saved_context, ds) == 168);
static_assert(__builtin_offsetof(saved_context, gs_base) == 178);
static_assert(__builtin_offsetof(saved_context, cr0) == SAVED_CONTEXT_CR0);
static_assert(__builtin_offsetof(saved_context, cr4) == SAVED_CONTEXT_CR4);
static_assert(__builtin_offsetof(saved_context, misc_enable) == SAVED_CONTEXT_CR0 + 40);
static_assert(__builtin_offsetof(saved_context, efer) == SAVED_CONTEXT_CR0 + 49);
static_assert(__builtin_offsetof(saved_context, gdt_desc) == SAVED_CONTEXT_GDT_DESC);
static_assert(__builtin_offsetof(saved_context, idt_limit) == SAVED_CONTEXT_GDT_DESC + 12);
static_assert(__builtin_offsetof(saved_context, tr) == SAVED_CONTEXT_GDT_DESC + 26);
static_assert(sizeof(saved_context) == SAVED_CONTEXT_GDT_DESC + 50);

extern "C" struct saved_context saved_context;

// TSS descriptor, system-call MSRs, task register and LDT of this
// processor, rewritten after the state was lost.
extern "C" void fix_processor_context(void);
