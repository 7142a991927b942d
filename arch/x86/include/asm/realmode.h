// The real-mode blob: the code secondary processors start in, the wake-up
// entry after sleep and the real-mode reboot path, copied below 1 MiB at
// boot. Its header and the trampoline's data are read by the start-up
// code; the layout is shared with the blob's assembly (realmode/rm.S).
#pragma once

#include <varno/types.h>

#ifndef __ASSEMBLER__

// At the start of the blob. Every field but the last is a physical address
// once the blob is relocated; machine_real_restart_seg is a selector of the
// blob's own GDT and is never relocated.
struct real_mode_header {
	u32 text_start;
	u32 ro_end;
	u32 trampoline_start;
	u32 trampoline_status;
	u32 trampoline_header;
	u32 trampoline_pgd;
	u32 wakeup_start;
	u32 wakeup_header;
	u32 machine_real_restart_asm;
	u32 machine_real_restart_seg;
};
static_assert(sizeof(struct real_mode_header) == 40);
static_assert(__builtin_offsetof(struct real_mode_header, trampoline_start) == 8);
static_assert(__builtin_offsetof(struct real_mode_header, trampoline_status) == 12);
static_assert(__builtin_offsetof(struct real_mode_header, trampoline_header) == 16);
static_assert(__builtin_offsetof(struct real_mode_header, trampoline_pgd) == 20);
static_assert(__builtin_offsetof(struct real_mode_header, machine_real_restart_seg) == 36);

// What the 32-bit and 64-bit steps of the trampoline load.
struct trampoline_header {
	u64 start; // 64-bit address the processor jumps to
	u64 efer;  // extended-feature register, long-mode-active bit clear
	u32 cr4;
	// The status word follows at offset 20, in the blob's own layout.
};
static_assert(__builtin_offsetof(struct trampoline_header, efer) == 8);
static_assert(__builtin_offsetof(struct trampoline_header, cr4) == 16);

// What the 16-bit wake-up code reads after suspend to RAM, at the blob's
// wakeup_header; the layout is shared with realmode/rm.S.
struct __attribute__((packed)) wakeup_header {
	u16 video_mode;
	u32 pmode_entry;
	u16 pmode_cs;
	u32 pmode_cr0;
	u32 pmode_cr3;
	u32 pmode_cr4;
	u32 pmode_efer_low;
	u32 pmode_efer_high;
	u64 pmode_gdt;
	u32 pmode_misc_en_low;
	u32 pmode_misc_en_high;
	u32 pmode_behavior;
	u32 realmode_flags;
	u32 real_magic;
	u32 signature;
};
static_assert(sizeof(struct wakeup_header) == 60);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_cr0) == 8);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_cr4) == 16);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_gdt) == 28);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_misc_en_low) == 36);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_behavior) == 44);
static_assert(__builtin_offsetof(struct wakeup_header, realmode_flags) == 48);
static_assert(__builtin_offsetof(struct wakeup_header, real_magic) == 52);
static_assert(__builtin_offsetof(struct wakeup_header, signature) == 56);

// The header's fixed marks: the blob carries the signature, the kernel
// writes the magic before each sleep.
constexpr u32 WAKEUP_HEADER_SIGNATURE = 0x51EE1111;
constexpr u32 WAKEUP_REAL_MAGIC = 0x12345678;
// pmode_behavior bits.
constexpr u32 WAKEUP_BEHAVIOR_RESTORE_MISC_ENABLE = 1u << 0;
constexpr u32 WAKEUP_BEHAVIOR_RESTORE_CR4 = 1u << 1;
constexpr u32 WAKEUP_BEHAVIOR_RESTORE_EFER = 1u << 2;

// The blob as linked (start-up data: gone once start-up memory is freed).
extern "C" const u8 real_mode_blob[], real_mode_blob_end[];

// The copy, through the direct mapping (null until reserved).
extern "C" struct real_mode_header *real_mode_header;

// Word a starting processor writes first, from real mode.
constexpr u32 TRAMPOLINE_STATUS_STARTED = 0xA5A5A5A5;
// The code selector of the blob's GDT the reboot path enters with.
constexpr u32 REAL_MODE_RESTART_SEG = 8;

// Places the blob copy at physical address base: applies the relocation
// list (u32 count of 16-bit segment fix-ups, their offsets, u32 count of
// 32-bit linear fix-ups, their offsets) to the copy at dst. False when an
// offset falls outside the copy.
extern "C" bool real_mode_relocate(u8 *dst, size_t size, const u32 *relocs, size_t nr_words, u32 base);

// Fills the trampoline header of a relocated copy for a 64-bit start at
// start with the given EFER (its long-mode-active bit is dropped) and CR4.
extern "C" void real_mode_fill_trampoline(struct trampoline_header *th, u64 start, u64 efer, u32 cr4);

extern "C" void reserve_real_mode(void);
extern "C" void setup_real_mode(void);

#endif
