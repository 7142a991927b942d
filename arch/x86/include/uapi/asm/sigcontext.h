// The FP state as user programs see it in signal frames: the software
// descriptor that follows the FXSAVE image's reserved bytes when an
// extended (XSAVE) area follows.
#pragma once

#include <varno/types.h>

#define FP_XSTATE_MAGIC1 0x46505853U
// Stored as a 32-bit word right after the XSAVE image.
#define FP_XSTATE_MAGIC2 0x46505845U
#define FP_XSTATE_MAGIC2_SIZE 4

// In the last 48 bytes of the FXSAVE image (sw_reserved).
struct _fpx_sw_bytes {
	u32 magic1;        // FP_XSTATE_MAGIC1 when an extended area follows
	u32 extended_size; // the whole FP area, the trailing magic included
	u64 xstate_bv;     // the enabled feature mask
	u32 xstate_size;   // the XSAVE image up to the trailing magic
	u32 padding[7];
};
static_assert(sizeof(_fpx_sw_bytes) == 48);
static_assert(__builtin_offsetof(_fpx_sw_bytes, xstate_bv) == 8);
static_assert(__builtin_offsetof(_fpx_sw_bytes, xstate_size) == 16);
static_assert(__builtin_offsetof(_fpx_sw_bytes, padding) == 20);

// The registers a 64-bit signal frame saves (256 bytes).
struct sigcontext {
	u64 r8;
	u64 r9;
	u64 r10;
	u64 r11;
	u64 r12;
	u64 r13;
	u64 r14;
	u64 r15;
	u64 di;
	u64 si;
	u64 bp;
	u64 bx;
	u64 dx;
	u64 ax;
	u64 cx;
	u64 sp;
	u64 ip;
	u64 flags;
	u16 cs;
	u16 gs;
	u16 fs;
	u16 __pad0;
	u64 err;
	u64 trapno;
	u64 oldmask;
	u64 cr2;
	u64 fpstate; // user address of the FP area, or 0
	u64 reserved1[8];
};
static_assert(sizeof(sigcontext) == 256);
static_assert(__builtin_offsetof(sigcontext, ip) == 128);
static_assert(__builtin_offsetof(sigcontext, flags) == 136);
static_assert(__builtin_offsetof(sigcontext, cs) == 144);
static_assert(__builtin_offsetof(sigcontext, __pad0) == 150);
static_assert(__builtin_offsetof(sigcontext, err) == 152);
static_assert(__builtin_offsetof(sigcontext, cr2) == 176);
static_assert(__builtin_offsetof(sigcontext, fpstate) == 184);
static_assert(__builtin_offsetof(sigcontext, reserved1) == 192);
