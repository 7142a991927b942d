// The signal records of 32-bit (i386) and x32 programs: the signal
// information and alternate-stack records, and the register context and
// FP area of 32-bit signal frames. Little-endian, fields of 32 bits or
// less; pointers are 32-bit user addresses.
#pragma once

#include <asm/fpu/types.h>
#include <varno/types.h>

struct siginfo;

// The 32-bit signal information record, 128 bytes: the header, then the
// union at offset 12 (no padding word, unlike the 64-bit record).
typedef struct compat_siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		int _pad[29];
		struct {
			int _pid;        // also timer id, band, fault address
			unsigned int _uid; // also overrun, fd, system-call number
			u32 _value;      // pointer or int value, status, architecture
		} _words;
		// SIGCHLD of a 32-bit task: 32-bit times.
		struct {
			int _pid;
			unsigned int _uid;
			int _status;
			int _utime;
			int _stime;
		} _sigchld;
		// SIGCHLD of an x32 task: 64-bit times, 4-byte aligned.
		struct {
			int _pid;
			unsigned int _uid;
			int _status;
			u32 _utime[2];
			u32 _stime[2];
		} _sigchld_x32;
	} _sifields;
} compat_siginfo_t;
static_assert(sizeof(compat_siginfo_t) == 128);
static_assert(__builtin_offsetof(compat_siginfo_t, _sifields) == 12);
static_assert(__builtin_offsetof(compat_siginfo_t, _sifields._words._uid) == 16);
static_assert(__builtin_offsetof(compat_siginfo_t, _sifields._words._value) == 20);
static_assert(__builtin_offsetof(compat_siginfo_t, _sifields._sigchld._utime) == 24);
static_assert(__builtin_offsetof(compat_siginfo_t, _sifields._sigchld._stime) == 28);
static_assert(__builtin_offsetof(compat_siginfo_t, _sifields._sigchld_x32._stime) == 32);

// The 32-bit alternate-stack record, 12 bytes.
typedef struct compat_sigaltstack {
	u32 ss_sp;
	int ss_flags;
	u32 ss_size;
} compat_stack_t;
static_assert(sizeof(compat_stack_t) == 12);

// The registers a 32-bit signal frame saves (88 bytes). Each selector is
// stored as a 32-bit value whose high half (the __*h field) is zero.
struct sigcontext_ia32 {
	u16 gs, __gsh;
	u16 fs, __fsh;
	u16 es, __esh;
	u16 ds, __dsh;
	u32 di;
	u32 si;
	u32 bp;
	u32 sp;
	u32 bx;
	u32 dx;
	u32 cx;
	u32 ax;
	u32 trapno;
	u32 err;
	u32 ip;
	u16 cs, __csh;
	u32 flags;
	u32 sp_at_signal;
	u16 ss, __ssh;
	u32 fpstate; // user address of the FP area, or 0
	u32 oldmask;
	u32 cr2;
};
static_assert(sizeof(sigcontext_ia32) == 88);
static_assert(__builtin_offsetof(sigcontext_ia32, di) == 16);
static_assert(__builtin_offsetof(sigcontext_ia32, ip) == 56);
static_assert(__builtin_offsetof(sigcontext_ia32, cs) == 60);
static_assert(__builtin_offsetof(sigcontext_ia32, flags) == 64);
static_assert(__builtin_offsetof(sigcontext_ia32, sp_at_signal) == 68);
static_assert(__builtin_offsetof(sigcontext_ia32, ss) == 72);
static_assert(__builtin_offsetof(sigcontext_ia32, fpstate) == 76);
static_assert(__builtin_offsetof(sigcontext_ia32, oldmask) == 80);
static_assert(__builtin_offsetof(sigcontext_ia32, cr2) == 84);

// The FP area of a 32-bit frame: the FNSAVE header, then the FXSAVE
// image (magic 0 says one follows).
struct _fpstate_ia32 {
	u32 cw;
	u32 sw;
	u32 tag;
	u32 ipoff;
	u32 cssel;
	u32 dataoff;
	u32 datasel;
	u8 _st[80];
	u16 status;
	u16 magic;
	u32 _fxsr_env[6];
	u32 mxcsr;
	u32 reserved;
	u32 _fxsr_st[32];
	u32 _xmm[32];
	u32 padding[44];
	u32 sw_reserved[12];
};
static_assert(sizeof(_fpstate_ia32) == 624);
static_assert(__builtin_offsetof(_fpstate_ia32, status) == 108);
static_assert(__builtin_offsetof(_fpstate_ia32, _fxsr_env) == 112);
static_assert(__builtin_offsetof(_fpstate_ia32, sw_reserved) == 576);
// The header before the image is the FNSAVE record.
static_assert(__builtin_offsetof(_fpstate_ia32, _fxsr_env) == sizeof(i387_fsave_struct));

extern "C" {
// 0 or -EFAULT.
int copy_siginfo_to_user32(compat_siginfo_t __user *to, const struct siginfo *from);
int copy_siginfo_from_user32(struct siginfo *to, const compat_siginfo_t __user *from);
// The alternate stack of a 32-bit or x32 frame back in force at sigreturn.
int compat_restore_altstack(const compat_stack_t __user *uss);
// Writes the alternate stack in force at sp into a 32-bit frame's record:
// 0 or -EFAULT.
int __compat_save_altstack(compat_stack_t __user *uss, unsigned long sp);
}
