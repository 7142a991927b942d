// Kernel messages: printk and its level markers.
//
// A message may begin with a level marker: the byte 0x01 followed by a digit
// "0" (emergency) to "7" (debug), or "d" for the default level. There is no
// continuation marker: a message that does not end with a newline is
// continued by the next message of the same task, which carries no marker.
#pragma once

#include <varno/compiler.h>
#include <varno/stdarg.h>
#include <varno/types.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'

#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"

#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7
// Given to vprintk_emit: take the level from the marker, else the default.
#define LOGLEVEL_DEFAULT (-1)
// Given to vprintk_emit by printk_deferred.
#define LOGLEVEL_SCHED (-2)

// The level a marker at the start of a message selects, or 0 when the text
// carries no marker ("d" counts as a marker without a level of its own).
static inline int printk_get_level(const char *buffer)
{
	if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
		switch (buffer[1]) {
		case '0': case '1': case '2': case '3':
		case '4': case '5': case '6': case '7':
		case 'd':
			return buffer[1];
		}
	}
	return 0;
}

// The message text after its level marker.
static inline const char *printk_skip_level(const char *buffer)
{
	return printk_get_level(buffer) ? buffer + 2 : buffer;
}

extern "C" {
// The console level, the default message level, the minimum console level
// and the default console level, in this order.
extern int console_printk[4];

// Written through /proc/sys/kernel/printk_delay (milliseconds).
extern int printk_delay_msec;

// Stamps printed in front of every console line when set ("printk.time").
extern bool printk_time;

// The hardware description printed in stack dumps.
extern char dump_stack_arch_desc_str[128];

struct console;
// The console early_printk writes to.
extern struct console *early_console;

__printf(1, 2) __cold int printk(const char *fmt, ...);
int vprintk(const char *fmt, va_list args);
__printf(5, 6) __cold int printk_emit(int facility, int level, const char *dict, size_t dictlen,
				      const char *fmt, ...);
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
		 va_list args);
__printf(1, 2) __cold int printk_deferred(const char *fmt, ...);

__printf(1, 2) void early_printk(const char *fmt, ...);
void early_vprintk(const char *fmt, va_list args);

void wake_up_klogd(void);
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

void setup_log_buf(int early);

// The header line of a stack dump, with the hardware description if set.
void dump_stack_print_info(const char *log_lvl);
// dump_stack_print_info, then the task and its thread information.
void show_regs_print_info(const char *log_lvl);
__printf(1, 2) void dump_stack_set_arch_desc(const char *fmt, ...);

// Raised while an oops is printed; lets printk through locks that the
// crashed context may hold.
extern int oops_in_progress;
}

#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

// Lets everything reach the consoles (oops and panic reports).
static inline void console_verbose(void)
{
	if (console_loglevel)
		console_loglevel = 15;
}

// Checks the format and arguments of a message that is not printed.
__printf(1, 2) static inline int no_printk(const char *, ...) { return 0; }

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn pr_warning
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_default(fmt, ...) printk(KERN_DEFAULT pr_fmt(fmt), ##__VA_ARGS__)
// Continues the current task's line: no marker, no prefix.
#define pr_cont(fmt, ...) printk(fmt, ##__VA_ARGS__)

// Debug messages are dynamic-debug print sites, switched at run time
// ("dyndbg=", the control file); they start switched on where DEBUG is
// defined before the includes.
#include <varno/dynamic_debug.h>
#define pr_debug(fmt, ...) dynamic_pr_debug(fmt, ##__VA_ARGS__)
#define pr_devel pr_debug
