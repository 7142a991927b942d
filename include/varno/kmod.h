// Module requests through the user-mode module loader.
#pragma once

#include <varno/compiler.h>

extern "C" {
// Asks for the module with the formatted alias; with `wait`, returns after
// the loader has finished. 0 or a negative error.
int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
}

#define request_module(mod...) __request_module(true, mod)
#define request_module_nowait(mod...) __request_module(false, mod)

// User-mode helpers: a program the kernel starts with the given arguments
// and environment.
struct cred;
struct subprocess_info {
	char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;
	int (*init)(struct subprocess_info *info, struct cred *new_cred);
	void (*cleanup)(struct subprocess_info *info);
	void *data;
};

enum umh_wait : int {
	UMH_NO_WAIT = 0,
	UMH_WAIT_EXEC = 1,
	UMH_WAIT_PROC = 2,
	UMH_KILLABLE = 4,
};

extern "C" {
struct subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp, unsigned int gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *info), void *data);
// Runs the helper; `info` and what its cleanup frees are consumed whatever
// the result.
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
}
