// User-mode helpers (programs the kernel starts on its own behalf) and
// module requests through the user-mode module loader.
#pragma once

#include <varno/capability.h>
#include <varno/compiler.h>
#include <varno/gfp.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct completion;
struct cred;
struct ctl_table;

// Wait modes of call_usermodehelper_exec.
constexpr int UMH_NO_WAIT = 0;	  // return once the request is queued
constexpr int UMH_WAIT_EXEC = 1;  // return once the program runs (or failed to start)
constexpr int UMH_WAIT_PROC = 2;  // return the program's wait status
constexpr int UMH_KILLABLE = 4;	  // a fatal signal ends the caller's wait

// Whether new helpers may start.
enum umh_disable_depth {
	UMH_ENABLED = 0,
	UMH_FREEZING,
	UMH_DISABLED,
};

// One helper request. Set up by call_usermodehelper_setup and consumed by
// call_usermodehelper_exec, which frees it on every path: exactly one of
// the caller and the helper side frees it, decided by who takes
// `complete` (atomic exchange with NULL) first.
struct subprocess_info {
	struct work_struct work;
	struct completion *complete;
	const char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;
	// Runs in the new task before the exec; a non-zero result aborts it.
	int (*init)(struct subprocess_info *info, struct cred *new_cred);
	// Runs when the record is freed.
	void (*cleanup)(struct subprocess_info *info);
	void *data;
};

extern "C" {
extern char modprobe_path[256];
// What a helper may keep of the bounding and inheritable sets; the data of
// the two sysctl entries that proc_cap_handler serves.
extern kernel_cap_t usermodehelper_bset, usermodehelper_inheritable;

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *info), void *data);
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
void call_usermodehelper_freeinfo(struct subprocess_info *info);

int __usermodehelper_disable(enum umh_disable_depth depth);
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);

int proc_cap_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// Asks for the module with the formatted alias; with `wait`, returns after
// the loader has finished. 0, the loader's wait status, or a negative error.
int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
}

static inline int usermodehelper_disable(void)
{
	return __usermodehelper_disable(UMH_DISABLED);
}

static inline void usermodehelper_enable(void)
{
	__usermodehelper_set_disable_depth(UMH_ENABLED);
}

#define request_module(mod...) __request_module(true, mod)
#define request_module_nowait(mod...) __request_module(false, mod)
