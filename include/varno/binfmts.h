// Running a program file: the state of one exec, the registry of
// executable formats, and the steps every format's loader takes.
#pragma once

#include <varno/compiler.h>
#include <varno/binfmt_parse.h>
#include <varno/commoncap_rules.h>
#include <varno/list.h>
#include <varno/types.h>

struct cred;
struct file;
struct filename;
struct module;
struct mm_struct;
struct task_struct;
struct vm_area_struct;
struct coredump_params;

// Longest single argument or environment string, its zero included.
inline constexpr unsigned long MAX_ARG_STRLEN = 32 * 4096;
// Most strings one vector may hold.
inline constexpr unsigned long MAX_ARG_STRINGS = 0x7fffffff;
// Stack room always allowed while the strings are copied.
inline constexpr unsigned long ARG_MIN_STACK = 32 * 4096;
// Nested interpreter levels allowed after the exec itself.
inline constexpr unsigned int BINPRM_MAX_RECURSION = 5;
// Room reserved below the final stack.
inline constexpr unsigned long STACK_EXPAND_ROOM = 131072;
// Bits of interp_flags.
inline constexpr unsigned int BINPRM_FLAGS_ENFORCE_NONDUMP = 1;
inline constexpr unsigned int BINPRM_FLAGS_EXECFD = 2;
// Personality bits cleared by a set-id exec.
inline constexpr unsigned int PER_CLEAR_ON_SETID = 0x740000;
// Executable-stack wishes of setup_arg_pages.
inline constexpr int EXSTACK_DEFAULT = 0;
inline constexpr int EXSTACK_DISABLE_X = 1;
inline constexpr int EXSTACK_ENABLE_X = 2;

// One exec, zero-filled at allocation.
struct varno_binprm {
	char buf[BINPRM_BUF_SIZE];
	struct vm_area_struct *vma;
	unsigned long vma_pages;
	struct mm_struct *mm;
	unsigned long p;
	unsigned int cred_prepared : 1;
	unsigned int cap_effective : 1;
	unsigned int recursion_depth;
	struct file *file;
	struct cred *cred;
	int unsafe;
	unsigned int per_clear;
	int argc, envc;
	const char *filename;
	const char *interp;
	unsigned interp_flags;
	unsigned interp_data;
	unsigned long loader, exec;
};

// A registered executable format.
struct varno_binfmt {
	struct list_head lh;
	struct module *module;
	int (*load_binary)(struct varno_binprm *);
	int (*load_shlib)(struct file *);
	int (*core_dump)(struct coredump_params *cprm);
	unsigned long min_coredump;
};

// The dump modes of an address space: the low two bits of its flag word.
inline constexpr int SUID_DUMP_DISABLE = 0;
inline constexpr int SUID_DUMP_USER = 1;
inline constexpr int SUID_DUMP_ROOT = 2;

extern "C" {
// Replaces the calling task's program; consumes filename (an error pointer
// is returned as its error). argv and envp are user pointers (a kernel
// caller widens its address limit first, see kernel_execve).
int do_execve(struct filename *filename, const char *const *argv, const char *const *envp);
// do_execve for kernel callers with kernel vectors.
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);
long SyS_execve(const char __user *filename, const char __user *const __user *argv,
		const char __user *const __user *envp);

void __register_binfmt(struct varno_binfmt *fmt, int insert);
void unregister_binfmt(struct varno_binfmt *fmt);
int search_binary_handler(struct varno_binprm *bprm);
void set_binfmt(struct varno_binfmt *fmt);

int prepare_binprm(struct varno_binprm *bprm);
int copy_strings_kernel(int argc, const char *const *argv, struct varno_binprm *bprm);
int remove_arg_zero(struct varno_binprm *bprm);
int bprm_change_interp(const char *interp, struct varno_binprm *bprm);
void would_dump(struct varno_binprm *bprm, struct file *file);
struct file *open_exec(const char *name);
int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);
// Reads len bytes of the file at pos into user memory at addr: bytes read
// or a negative error.
long read_code(struct file *file, unsigned long addr, loff_t pos, unsigned long len);

int flush_old_exec(struct varno_binprm *bprm);
void setup_new_exec(struct varno_binprm *bprm);
int setup_arg_pages(struct varno_binprm *bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(struct varno_binprm *bprm);
void __set_task_comm(struct task_struct *tsk, const char *from, bool exec);
char *get_task_comm(char *to, struct task_struct *tsk);

// The dump mode of an address space (0 not dumpable, 1 as the user, 2 only
// as root into a controlled place), and the mode given to tasks whose
// credentials change (sysctl "suid_dumpable").
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);
extern int suid_dumpable;
}

static inline void register_binfmt(struct varno_binfmt *fmt)
{
	__register_binfmt(fmt, 0);
}
