// The process and thread notes of a 32-bit process's core file: 4-byte
// words and times, 16-bit identifiers. The register block of the status
// note is the 32-bit view's (17 words of 4 bytes) for an i386 task and the
// 64-bit view's (27 words of 8 bytes) for an x32 task.
#pragma once

#include <uapi/varno/elfcore.h>
#include <varno/compat_abi.h>
#include <varno/types.h>

// NT_PRSTATUS of a 32-bit task; the floating-point-valid word follows the
// register block.
template <typename Register, unsigned int Count>
struct compat_elf_prstatus_of {
	struct elf_siginfo pr_info;
	short pr_cursig;
	u32 pr_sigpend;
	u32 pr_sighold;
	compat_pid_t pr_pid;
	compat_pid_t pr_ppid;
	compat_pid_t pr_pgrp;
	compat_pid_t pr_sid;
	struct compat_timeval pr_utime;
	struct compat_timeval pr_stime;
	struct compat_timeval pr_cutime;
	struct compat_timeval pr_cstime;
	Register pr_reg[Count];
	s32 pr_fpvalid;
};

// The i386 task's record and the x32 task's.
using compat_elf_prstatus = compat_elf_prstatus_of<u32, 17>;
using compat_elf_prstatus_x32 = compat_elf_prstatus_of<u64, 27>;

static_assert(sizeof(compat_elf_prstatus) == 144);
static_assert(sizeof(compat_elf_prstatus_x32) == 296);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_cursig) == 12);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_sigpend) == 16);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_sighold) == 20);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_pid) == 24);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_ppid) == 28);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_pgrp) == 32);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_sid) == 36);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_utime) == 40);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_stime) == 48);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_cutime) == 56);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_cstime) == 64);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_reg) == 72);
static_assert(__builtin_offsetof(compat_elf_prstatus, pr_fpvalid) == 140);
static_assert(__builtin_offsetof(compat_elf_prstatus_x32, pr_reg) == 72);
static_assert(__builtin_offsetof(compat_elf_prstatus_x32, pr_fpvalid) == 288);

// NT_PRPSINFO of a 32-bit process.
struct compat_elf_prpsinfo {
	char pr_state;
	char pr_sname;
	char pr_zomb;
	char pr_nice;
	u32 pr_flag;
	__compat_uid_t pr_uid;
	__compat_gid_t pr_gid;
	compat_pid_t pr_pid;
	compat_pid_t pr_ppid;
	compat_pid_t pr_pgrp;
	compat_pid_t pr_sid;
	char pr_fname[16];
	char pr_psargs[ELF_PRARGSZ];
};
static_assert(sizeof(compat_elf_prpsinfo) == 124);
static_assert(__builtin_offsetof(compat_elf_prpsinfo, pr_flag) == 4);
static_assert(__builtin_offsetof(compat_elf_prpsinfo, pr_uid) == 8);
static_assert(__builtin_offsetof(compat_elf_prpsinfo, pr_gid) == 10);
static_assert(__builtin_offsetof(compat_elf_prpsinfo, pr_pid) == 12);
static_assert(__builtin_offsetof(compat_elf_prpsinfo, pr_ppid) == 16);
static_assert(__builtin_offsetof(compat_elf_prpsinfo, pr_pgrp) == 20);
static_assert(__builtin_offsetof(compat_elf_prpsinfo, pr_sid) == 24);
static_assert(__builtin_offsetof(compat_elf_prpsinfo, pr_fname) == 28);
static_assert(__builtin_offsetof(compat_elf_prpsinfo, pr_psargs) == 44);
