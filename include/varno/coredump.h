// Core dumps: the driver that decides where a dying process's core goes
// (a file or a handler program) and the output primitives the format
// writers use.
#pragma once

#include <varno/completion.h>
#include <varno/coredump_name.h>
#include <varno/types.h>
#include <uapi/varno/signal.h>

struct file;
struct pt_regs;
struct task_struct;

// What the driver hands the format's writer.
struct coredump_params {
	const siginfo_t *siginfo;
	struct pt_regs *regs;
	// The core file, or the write end of the handler's pipe.
	struct file *file;
	// Byte limit: the soft RLIMIT_CORE, or unlimited for a pipe.
	unsigned long limit;
	// The address space's flag word at entry: dumpable mode in bits 0-1,
	// the dump filter in bits 2-8.
	unsigned long mm_flags;
	s64 written;
};

// One thread of a dumping process, parked in exit_mm until the dump ends.
// The dumper's own record heads the chain; each exiting thread links its
// record (on its own stack) in directly behind it.
struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

// On the dumper's stack; reachable as mm->core_state while the dump runs.
struct core_state {
	// Threads still to arrive in exit_mm; the last one completes startup.
	int nr_threads;
	struct core_thread dumper;
	struct completion startup;
};

// Sizes of the settings.
inline constexpr int CORENAME_MAX_SIZE = 128;

extern "C" {
// The settings, published under /proc/sys/kernel (suid_dumpable, with
// the dump mode, is in <varno/binfmts.h>).
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;

// Called by the dying thread for a signal whose default action dumps core;
// the caller completes the group exit afterwards.
void do_coredump(const siginfo_t *siginfo);

// Output primitives: 1 when the output advanced as asked, 0 otherwise
// (limit reached, a signal pending, a write error).
int dump_emit(struct coredump_params *cprm, const void *addr, int nr);
int dump_skip(struct coredump_params *cprm, size_t nr);
int dump_align(struct coredump_params *cprm, int align);

// The ELF format's writer: 1 once the notes were collected (a write that
// fails later truncates the core), 0 when nothing was written.
int elf_core_dump(struct coredump_params *cprm);
// The same for a 32-bit process (i386 or x32): ELF32 with 32-bit notes.
int compat_elf_core_dump(struct coredump_params *cprm);
}
