// Stopping the system, oops reports, taint and stack-trace printing.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct atomic_notifier_head;

// Taint reasons: bit numbers in the taint mask. Bits are only ever set.
#define TAINT_FORCED_MODULE 1
#define TAINT_UNSAFE_SMP 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13

// The second argument of add_taint().
enum lockdep_ok {
	LOCKDEP_STILL_OK = 0,
	LOCKDEP_NOW_UNRELIABLE = 1,
};

// Blink operation of a keyboard driver: takes the new state, returns the
// milliseconds it spent.
using panic_blink_fn = long (*)(int state);

extern "C" {
__printf(1, 2) __cold __noreturn void panic(const char *fmt, ...);

extern int panic_timeout;  // seconds before restarting; 0 never, negative at once
extern int panic_on_oops;  // read by the oops handler
extern int pause_on_oops;  // seconds a second oops report waits
extern bool crash_kexec_post_notifiers;
extern struct atomic_notifier_head panic_notifier_list;
extern panic_blink_fn panic_blink;
// Printed at the end of every oops and warning report.
extern u64 oops_id;

void add_taint(unsigned flag, enum lockdep_ok lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint(void);
// "Not tainted" or "Tainted: " and one letter or blank per reason; valid
// until the next call.
const char *print_tainted(void);

void oops_enter(void);
void oops_exit(void);
int oops_may_print(void);
void print_oops_end_marker(void);

void __stack_chk_fail(void);

// Called with 1 before an oops or panic report is printed, with 0 after it.
void bust_spinlocks(int yes);
}

// A saved stack trace.
struct stack_trace {
	unsigned int nr_entries;
	unsigned int max_entries;
	unsigned long *entries;
	int skip; // entries to skip at the start when saving
};

extern "C" void print_stack_trace(struct stack_trace *trace, int spaces);
