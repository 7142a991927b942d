// What the log buffer, the consoles and (later) the log readers share.
//
// Lock order: the console lock is never taken while logbuf_lock is held;
// the console-lock holder takes logbuf_lock briefly per record.
#pragma once

#include <cstddef>
#include <varno/compiler.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

// Flags of a log record.
enum log_flags : u8 {
	LOG_NOCONS = 1,  // already printed from the continuation buffer; consoles skip it once
	LOG_NEWLINE = 2, // the text ended a line
	LOG_PREFIX = 4,  // the text began with a level marker or has a dictionary
	LOG_CONT = 8,    // a fragment of a line stored before the line was complete
};

// One record of the log buffer, as crash-dump tools read it from memory:
// this 16-byte header, the text, the dictionary, zero padding to 4 bytes.
// Records start at multiples of 4, hence the 4-byte alignment.
struct __attribute__((packed, aligned(4))) printk_log {
	u64 ts_nsec;      // scheduler-clock time stamp
	u16 len;          // whole record; 0 marks the wrap point
	u16 text_len;
	u16 dict_len;
	u8 facility;      // 0 kernel, 1 user
	u8 flags : 5;     // enum log_flags
	u8 level : 3;
};
static_assert(sizeof(printk_log) == 16);
static_assert(alignof(printk_log) == 4);
static_assert(offsetof(printk_log, ts_nsec) == 0);
static_assert(offsetof(printk_log, len) == 8);
static_assert(offsetof(printk_log, text_len) == 10);
static_assert(offsetof(printk_log, dict_len) == 12);
static_assert(offsetof(printk_log, facility) == 14);

inline constexpr u32 __LOG_BUF_LEN = 1U << 17;
// Longest text one message formats to; the readers' 1,024-byte lines keep
// 32 bytes for the prefix.
inline constexpr size_t LOG_LINE_MAX = 1024 - 32;
inline constexpr size_t PREFIX_MAX = 32;

// The line being assembled from fragments of one task.
struct cont {
	char buf[LOG_LINE_MAX];
	size_t len;        // bytes held
	size_t cons;       // bytes already written to the consoles
	const void *owner; // task that started the line
	u64 ts_nsec;       // time of the first fragment
	u8 level;
	u8 facility;
	u8 flags;          // flags given when it was flushed
	bool flushed : 1;  // in the log, not yet completely on the consoles
};

// The buffer, the positions and the continuation line; all under logbuf_lock.
extern "C" {
extern raw_spinlock_t logbuf_lock;
extern char *log_buf;
extern u32 log_buf_len;
extern u64 log_first_seq;
extern u32 log_first_idx;
extern u64 log_next_seq;
extern u32 log_next_idx;
extern u64 syslog_seq;
extern u32 syslog_idx;
extern u8 syslog_prev;
extern size_t syslog_partial;
extern u64 clear_seq;
extern u32 clear_idx;
extern u64 console_seq;
extern u32 console_idx;
extern u8 console_prev;
extern bool ignore_loglevel;
}
extern struct cont cont;

// Readers of the log (syslog, /dev/kmsg) sleep here for new records.
struct wait_queue_head_t;
extern struct wait_queue_head_t log_wait;

// Size asked for with "log_buf_len", 0 when none; installed by setup_log_buf.
extern u32 new_log_buf_len;
// Handles the "log_buf_len" boot option.
int log_buf_len_setup(char *str);

// One "console=" choice; an entry with an empty name ends the table.
struct console_cmdline {
	char name[16];
	int index;
	char *options;
	char *brl_options;
};
inline constexpr int MAX_CMDLINECONSOLES = 8;

// The console code's state; changed under the console lock, except the
// command-line table, which is filled during start-up.
extern struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
// Entry of the last "console=" option: its console becomes the preferred one.
extern int selected_console;
// The chosen entry once a matching console registered.
extern int preferred_console;
struct semaphore;
extern "C" {
extern struct semaphore console_sem;
extern int console_locked;
}
extern int console_suspended;
// The holder took the lock with console_lock and may sleep.
extern int console_may_schedule;
extern int keep_bootcon;
// While set, only this console is written to: replay on registration.
extern struct console *exclusive_console;
// The last log_next_seq the printing loop saw.
extern u64 seen_seq;

// Prints what is pending after a processor came online, or went (or
// failed to), as the hotplug notifier of the consoles.
struct notifier_block;
int console_cpu_notify(struct notifier_block *nb, unsigned long action, void *hcpu);

// Handles one "console=" option.
int console_setup(char *str);

// Walking the buffer: the record at an index (following the zero header
// of a wrap to index 0), and the index of the record after it.
struct printk_log *log_from_idx(u32 idx);
u32 log_next(u32 idx);
const char *log_text(const struct printk_log *msg);
char *log_dict(struct printk_log *msg);

// The text form of a record; counts only when buf is null.
size_t msg_print_text(const struct printk_log *msg, u8 prev, bool syslog, char *buf, size_t size);
// "[%5lu.%06lu] " of a time stamp when stamps are on; counts only when buf is null.
size_t print_time(u64 ts, char *buf, size_t size);

// Writes text to every console that should print it at this level.
void call_console_drivers(int level, const char *text, size_t len);
// Some registered console may print while its processor is offline.
bool have_callable_console(void);
// Resets the console semaphore after a crash inside the console path.
void console_sem_reset(void);

// The trace event "console" of a text handed to the consoles, and whether
// anything listens to it (then records the consoles skip are still
// formatted for it).
void printk_trace_console(const char *text, size_t len);
bool printk_trace_console_enabled(void);

// What the log needs from the scheduler and the start-up code, kept in a
// file of its own so that host tests can play several tasks.
//
// Identifies the running task for continuation lines.
const void *printk_task(void);
// Process identifier and name of the running task.
int printk_task_pid(void);
const char *printk_task_comm(void);
// The kernel release, and the version with the length of its first word.
void printk_release(const char **release, const char **version, int *version_len);
// The work-queue line of a stack dump when the running task is a worker.
void printk_worker_info(const char *log_lvl);
// This processor is online.
bool printk_cpu_online(void);
// The system is still starting up.
bool printk_booting(void);
