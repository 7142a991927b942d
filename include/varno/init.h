// Start-up sections, initcalls and boot options.
//
// Code and data marked __init live in sections freed once start-up is over;
// nothing that runs afterwards may reach them.
#pragma once

#include <asm/bootparam.h>
#include <varno/compiler.h>
#include <varno/types.h>

#define __init __section(".init.text") __cold notrace
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __exit __section(".exit.text") __cold
#define __ref noinline

using initcall_t = int (*)();
using exitcall_t = void (*)();

// Initcalls are pointers in per-level sections that the linker script lays
// out in running order; ".initcallearly.init" precedes level 0.
#define __define_initcall(fn, id)                                                  \
	static initcall_t __initcall_##fn##id __used                               \
		__attribute__((section(".initcall" #id ".init"))) = fn

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define core_initcall_sync(fn) __define_initcall(fn, 1s)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define arch_initcall_sync(fn) __define_initcall(fn, 3s)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define fs_initcall_sync(fn) __define_initcall(fn, 5s)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define device_initcall_sync(fn) __define_initcall(fn, 6s)
#define late_initcall(fn) __define_initcall(fn, 7)
#define late_initcall_sync(fn) __define_initcall(fn, 7s)
#ifdef MODULE
// In a loadable module the record's `init` and `exit` are filled by
// relocations against these two names.
#define module_init(fn)                                                            \
	extern "C" int init_module(void) { return fn(); }
#define module_exit(fn)                                                            \
	extern "C" void cleanup_module(void) { fn(); }
#else
#define module_init(fn) device_initcall(fn)
#define module_exit(fn)
#endif

// Console initcalls run from console_init(), before the levels, in the
// order of their rank (a digit), whatever the order of the sources: the
// virtual consoles (1), the hypervisor consoles (2, 3), the serial
// consoles (4).
#define console_initcall(fn, rank)                                                 \
	static initcall_t __initcall_##fn __used                                   \
		__attribute__((section(".con_initcall.init." #rank))) = fn

extern "C" {
extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
	__initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
	__initcall6_start[], __initcall7_start[], __initcall_end[];
extern initcall_t __con_initcall_start[], __con_initcall_end[];
}

// One boot option: name (ending in "=" when it takes a value), handler and
// whether it is applied in the early pass.
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

#define __setup_param(str, unique_id, fn, early)                                   \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;  \
	static const struct obs_kernel_param __setup_##unique_id __used            \
		__section(".init.setup") __aligned(sizeof(long)) = {                  \
			__setup_str_##unique_id, fn, early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern "C" {
extern const struct obs_kernel_param __setup_start[], __setup_end[];

// Start-up section bounds, from the linker script.
extern char __init_begin[], __init_end[];
extern char _sinittext[], _einittext[];
extern char _text[], _stext[], _etext[], _sdata[], _edata[];
extern char __bss_start[], __bss_stop[], _end[];
extern char __start_rodata[], __end_rodata[];

// Set by the option "reset_devices": drivers reset their devices first.
extern int reset_devices;
// The built-in parameter "initcall_debug": trace every initcall.
extern bool initcall_debug;
// The platform's late time set-up, run once interrupts are on; NULL when
// there is none.
extern void (*late_time_init)(void);

// Flags of the root file system's mount (the architecture set-up may
// clear the read-only flag).
extern int root_mountflags;

extern char boot_command_line[COMMAND_LINE_SIZE];
extern char *saved_command_line;

void parse_early_param(void);
void parse_early_options(char *cmdline);

// The fallbacks of the option passes, each given a word's name, its value
// (or NULL) and the pass's name; all return 0. do_early_param: the early
// pass; unknown_bootoption: the main pass (boot options, then the first
// program's arguments and environment); set_init_arg: the words after
// "--"; repair_env_string: the initcall-level passes (restores the word).
int do_early_param(char *param, char *val, const char *doing);
int unknown_bootoption(char *param, char *val, const char *doing);
int set_init_arg(char *param, char *val, const char *doing);
int repair_env_string(char *param, char *val, const char *doing);

// Asks for the modules start-up wants by default (the chosen I/O
// scheduler), once the initial RAM file system may hold them.
void load_default_modules(void);
}

// The first user program's argument vector (the program and at most 32
// arguments) and environment (at most 33 strings), each NULL-terminated.
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32
extern "C" {
extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
// A pending overflow of those vectors: "init" or "env", and the word that
// overflowed; the start-up sequence panics with them once the console is up.
extern const char *panic_later, *panic_param;
}
