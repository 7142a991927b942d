// Host stand-ins and state control for the log-buffer and console tests.
#pragma once

#include <cstddef>

#include <varno/types.h>

struct console;

extern "C" {
// What local_clock returns.
extern u64 host_clock_ns;
}
// Called once from the next local_clock, then cleared: lets a test run code
// while the log lock is held, as a fault inside the logging code would.
extern void (*host_clock_hook)(void);
// The task printk sees as running, and whether its processor is online.
extern const void *host_task;
extern bool host_cpu_online;
// The running task is a work-queue worker: stack dumps name its work.
extern bool host_task_is_worker;
// While host_console_traced is set, the texts of the trace event
// "console", one after the other (cut at the buffer's size).
extern bool host_console_traced;
extern char host_console_trace[4096];
extern std::size_t host_console_trace_len;
// The processor hotplug events and the notifier result, from the kernel's
// headers, which the tests cannot include beside the C library's.
struct host_cpu_events {
	unsigned long online, up_prepare, up_canceled, down_failed, dead, frozen;
	int notify_ok;
};
extern const host_cpu_events host_cpu_ev;
// Console-semaphore operations seen, for tests that check the lock is free.
extern int host_console_sem_count(void);

// Boot memory the next boot-memory allocation may take whole (none when
// NULL); a larger log buffer comes from here.
extern "C" char *host_boot_memory;
extern "C" std::size_t host_boot_memory_size;

// What the console code handed the braille display driver, which is not
// part of this program, and what that driver answers.
struct host_braille_calls {
	struct console *registered; // the last console attached, or none
	int index;
	const char *options, *braille_options;
	int register_result;
	struct console *unregistered; // the last console detached, or none
	int unregister_result;
};
extern host_braille_calls host_braille;

// Empties the log, the continuation line, the console list and the
// "console=" table, and restores the default levels and switches.
void printk_host_reset(void);
