// The processor state kept across suspend to RAM and hibernation: what
// save_processor_state stores and restore_processor_state loads, and the
// general registers the low-level entries store beside it. Packed: the
// assembly reaches the members by their offsets (SAVED_CONTEXT_*).
#pragma once

// The mark the suspend to RAM path leaves for the 64-bit re-entry.
#define WAKEUP_SAVED_MAGIC 0x123456789abcdef0

// Offsets of saved_context's members the assembly reaches.
#define SAVED_CONTEXT_REGS 0
#define SAVED_CONTEXT_CR0 202
#define SAVED_CONTEXT_CR2 210
#define SAVED_CONTEXT_CR3 218
#define SAVED_CONTEXT_CR4 226
#define SAVED_CONTEXT_GDT_DESC 261
// Offsets of the general registers within regs (struct pt_regs).
#define PT_REGS_R15 0
#define PT_REGS_R14 8
#define PT_REGS_R13 16
#define PT_REGS_R12 24
#define PT_REGS_BP 32
#define PT_REGS_BX 40
#define PT_REGS_R11 48
#define PT_REGS_R10 56
#define PT_REGS_R9 64
#define PT_REGS_R8 72
#define PT_REGS_AX 80
#define PT_REGS_CX 88
#define PT_REGS_DX 96
#define PT_REGS_SI 104
#define PT_REGS_DI 112
#define PT_REGS_FLAGS 144
#define PT_REGS_SP 152

#ifndef __ASSEMBLER__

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

static_assert(__builtin_offsetof(saved_context, ds) == 168);
static_assert(__builtin_offsetof(saved_context, cr2) == SAVED_CONTEXT_CR2);
static_assert(__builtin_offsetof(saved_context, cr3) == SAVED_CONTEXT_CR3);
static_assert(__builtin_offsetof(pt_regs, r15) == PT_REGS_R15 && __builtin_offsetof(pt_regs, r14) == PT_REGS_R14 &&
	      __builtin_offsetof(pt_regs, r13) == PT_REGS_R13 && __builtin_offsetof(pt_regs, r12) == PT_REGS_R12 &&
	      __builtin_offsetof(pt_regs, bp) == PT_REGS_BP && __builtin_offsetof(pt_regs, bx) == PT_REGS_BX &&
	      __builtin_offsetof(pt_regs, r11) == PT_REGS_R11 && __builtin_offsetof(pt_regs, r10) == PT_REGS_R10 &&
	      __builtin_offsetof(pt_regs, r9) == PT_REGS_R9 && __builtin_offsetof(pt_regs, r8) == PT_REGS_R8 &&
	      __builtin_offsetof(pt_regs, ax) == PT_REGS_AX && __builtin_offsetof(pt_regs, cx) == PT_REGS_CX &&
	      __builtin_offsetof(pt_regs, dx) == PT_REGS_DX && __builtin_offsetof(pt_regs, si) == PT_REGS_SI &&
	      __builtin_offsetof(pt_regs, di) == PT_REGS_DI && __builtin_offsetof(pt_regs, flags) == PT_REGS_FLAGS &&
	      __builtin_offsetof(pt_regs, sp) == PT_REGS_SP);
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

#endif // __ASSEMBLER__
