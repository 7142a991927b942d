// The records of an ELF core file's process and thread notes.
#pragma once

#include <uapi/varno/time.h>
#include <varno/types.h>

// The general registers of a thread as its status note carries them.
inline constexpr unsigned int ELF_NGREG = 27;
// The bytes of the argument area a process-information note keeps.
inline constexpr unsigned int ELF_PRARGSZ = 80;

struct elf_siginfo {
	int si_signo;
	int si_code;
	int si_errno;
};
static_assert(sizeof(elf_siginfo) == 12);

// NT_PRSTATUS: one per thread.
struct elf_prstatus {
	struct elf_siginfo pr_info;
	short pr_cursig;
	unsigned long pr_sigpend;
	unsigned long pr_sighold;
	s32 pr_pid;
	s32 pr_ppid;
	s32 pr_pgrp;
	s32 pr_sid;
	struct timeval pr_utime;
	struct timeval pr_stime;
	struct timeval pr_cutime;
	struct timeval pr_cstime;
	unsigned long pr_reg[ELF_NGREG];
	int pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 336);
static_assert(__builtin_offsetof(elf_prstatus, pr_cursig) == 12);
static_assert(__builtin_offsetof(elf_prstatus, pr_sigpend) == 16);
static_assert(__builtin_offsetof(elf_prstatus, pr_sighold) == 24);
static_assert(__builtin_offsetof(elf_prstatus, pr_pid) == 32);
static_assert(__builtin_offsetof(elf_prstatus, pr_ppid) == 36);
static_assert(__builtin_offsetof(elf_prstatus, pr_pgrp) == 40);
static_assert(__builtin_offsetof(elf_prstatus, pr_sid) == 44);
static_assert(__builtin_offsetof(elf_prstatus, pr_utime) == 48);
static_assert(__builtin_offsetof(elf_prstatus, pr_stime) == 64);
static_assert(__builtin_offsetof(elf_prstatus, pr_cutime) == 80);
static_assert(__builtin_offsetof(elf_prstatus, pr_cstime) == 96);
static_assert(__builtin_offsetof(elf_prstatus, pr_reg) == 112);
static_assert(__builtin_offsetof(elf_prstatus, pr_fpvalid) == 328);

// NT_PRPSINFO: one per process, for the group leader.
struct elf_prpsinfo {
	char pr_state;
	char pr_sname;
	char pr_zomb;
	char pr_nice;
	unsigned long pr_flag;
	u32 pr_uid;
	u32 pr_gid;
	s32 pr_pid;
	s32 pr_ppid;
	s32 pr_pgrp;
	s32 pr_sid;
	char pr_fname[16];
	char pr_psargs[ELF_PRARGSZ];
};
static_assert(sizeof(elf_prpsinfo) == 136);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_nice) == 3);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_flag) == 8);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_uid) == 16);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_gid) == 20);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_pid) == 24);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_sid) == 36);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_fname) == 40);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_psargs) == 56);
