// The FPU, SSE and extended register state of a task as the processor
// saves it (FNSAVE, FXSAVE and XSAVE images), and each task's record of
// where that state lives.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// The 32-bit FNSAVE image; user_i387_ia32_struct is its first 108 bytes.
struct i387_fsave_struct {
	u32 cwd;
	u32 swd;
	u32 twd;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 st_space[20]; // eight 10-byte registers
	u32 status;       // software status word (signal frames)
};
static_assert(sizeof(i387_fsave_struct) == 112);

struct user_i387_ia32_struct {
	u32 cwd;
	u32 swd;
	u32 twd;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 st_space[20];
};
static_assert(sizeof(user_i387_ia32_struct) == 108);
static_assert(__builtin_offsetof(user_i387_ia32_struct, st_space) == 28);

// The 512-byte FXSAVE image.
struct i387_fxsave_struct {
	u16 cwd;
	u16 swd;
	u16 twd; // abridged tag word: one bit per register, 1 = not empty
	u16 fop;
	union {
		struct {
			u64 rip;
			u64 rdp;
		};
		struct {
			u32 fip;
			u32 fcs;
			u32 foo;
			u32 fos;
		};
	};
	u32 mxcsr;
	u32 mxcsr_mask;
	u32 st_space[32];  // eight 16-byte x87/MMX register slots
	u32 xmm_space[64]; // sixteen 16-byte XMM registers
	u32 padding[12];
	// Ignored by the processor; signal frames keep their software
	// descriptor (struct _fpx_sw_bytes) here.
	union {
		u32 padding1[12];
		u32 sw_reserved[12];
	};
} __aligned(16);
static_assert(sizeof(i387_fxsave_struct) == 512);
static_assert(__builtin_offsetof(i387_fxsave_struct, rip) == 8);
static_assert(__builtin_offsetof(i387_fxsave_struct, fos) == 20);
static_assert(__builtin_offsetof(i387_fxsave_struct, mxcsr) == 24);
static_assert(__builtin_offsetof(i387_fxsave_struct, mxcsr_mask) == 28);
static_assert(__builtin_offsetof(i387_fxsave_struct, st_space) == 32);
static_assert(__builtin_offsetof(i387_fxsave_struct, xmm_space) == 160);
static_assert(__builtin_offsetof(i387_fxsave_struct, sw_reserved) == 464);

// The XSAVE header: which components hold state other than their initial
// one.
struct xsave_hdr_struct {
	u64 xstate_bv;
	u64 reserved1[2];
	u64 reserved2[5];
} __attribute__((packed));
static_assert(sizeof(xsave_hdr_struct) == 64);

struct ymmh_struct {
	u32 ymmh_space[64]; // upper halves of the sixteen YMM registers
};
static_assert(sizeof(ymmh_struct) == 256);

struct lwp_struct {
	u8 reserved[128];
};

struct bndregs_struct {
	u64 bndregs[8];
} __attribute__((packed));

struct bndcsr_struct {
	u64 cfg_reg_u;
	u64 status_reg;
} __attribute__((packed));

// The XSAVE image in its standard layout. The true place and size of every
// component from 2 up are the processor's (CPUID leaf 0xD), recorded in
// xstate_offsets and xstate_sizes; the members past the header name the
// usual ones.
struct xsave_struct {
	struct i387_fxsave_struct i387;
	struct xsave_hdr_struct xsave_hdr;
	struct ymmh_struct ymmh;
	struct lwp_struct lwp;
	struct bndregs_struct bndregs;
	struct bndcsr_struct bndcsr;
} __aligned(64);
static_assert(__builtin_offsetof(xsave_struct, xsave_hdr) == 512);
static_assert(__builtin_offsetof(xsave_struct, ymmh) == 576);
static_assert(__builtin_offsetof(xsave_struct, lwp) == 832);
static_assert(__builtin_offsetof(xsave_struct, bndregs) == 960);
static_assert(__builtin_offsetof(xsave_struct, bndcsr) == 1024);

// A task's state area: xstate_size bytes, 64-byte aligned, from the
// "task_xstate" cache. This processor family uses fxsave or xsave only.
union thread_xstate {
	struct i387_fsave_struct fsave;
	struct i387_fxsave_struct fxsave;
	struct xsave_struct xsave;
};

// Component bits of xstate_bv and of the enabled mask.
#define XSTATE_FP 0x1ULL
#define XSTATE_SSE 0x2ULL
#define XSTATE_YMM 0x4ULL
#define XSTATE_BNDREGS 0x8ULL
#define XSTATE_BNDCSR 0x10ULL
#define XSTATE_OPMASK 0x20ULL
#define XSTATE_ZMM_Hi256 0x40ULL
#define XSTATE_Hi16_ZMM 0x80ULL
#define XSTATE_FPSSE (XSTATE_FP | XSTATE_SSE)
// Components that only eager switching may enable.
#define XSTATE_EAGER (XSTATE_BNDREGS | XSTATE_BNDCSR)
// Every component this system may enable.
#define XCNTXT_MASK 0xffULL

// Each task's FPU record (member fpu of struct thread_struct).
struct fpu {
	// The processor whose registers still hold an exact copy of this
	// state since the task was switched out; all ones when none does.
	unsigned int last_cpu;
	// Non-zero while this processor's registers hold the task's live
	// state.
	unsigned int has_fpu;
	// The state area, or null before first use.
	union thread_xstate *state;
};
