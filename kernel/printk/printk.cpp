// The kernel log buffer and printk.
//
// Every message becomes a record in one circular buffer of variable-length
// records. Readers (the consoles, and later syslog and /dev/kmsg) never
// consume it: each keeps its own sequence number and byte index, and one
// that fell behind the oldest record notices it by comparing sequence
// numbers. The writer drops the oldest records to make room.
#include "internal.h"

#include <asm/page.h>
#include <varno/console.h>
#include <varno/ctype.h>
#include <varno/debug_locks.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irq_work.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/irqflags.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/memblock.h>
#include <varno/moduleparam.h>
#include <varno/nmi.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/semaphore.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include <varno/wait.h>

extern "C" {
int console_printk[4] = {
	7, // console level: records below it reach the consoles
	4, // default message level
	1, // minimum console level
	7, // default console level
};
EXPORT_SYMBOL_GPL(console_printk);

int oops_in_progress;
EXPORT_SYMBOL(oops_in_progress);

struct console *early_console;

DEFINE_RAW_SPINLOCK(logbuf_lock);

alignas(8) static char __log_buf[__LOG_BUF_LEN];
char *log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;

u64 log_first_seq;
u32 log_first_idx;
u64 log_next_seq;
u32 log_next_idx;

u64 syslog_seq;
u32 syslog_idx;
u8 syslog_prev;
size_t syslog_partial;

u64 clear_seq;
u32 clear_idx;

u64 console_seq;
u32 console_idx;
u8 console_prev;

bool printk_time = true;
bool ignore_loglevel;
int printk_delay_msec;

char dump_stack_arch_desc_str[128];
}

struct cont cont;

// Formatting buffer of vprintk_emit.
static char textbuf[LOG_LINE_MAX];
// Processor inside vprintk_emit holding logbuf_lock, all ones when none.
static u32 logbuf_cpu = ~0U;
static int recursion_bug;
static unsigned long oops_timestamp;
u32 new_log_buf_len;
static unsigned int boot_delay;

static const char recursion_msg[] = "BUG: recent printk recursion!";
static const char trunc_msg[] = "<truncated>";

// ---------------------------------------------------------------------
// Records

const char *log_text(const struct printk_log *msg)
{
	return reinterpret_cast<const char *>(msg) + sizeof(struct printk_log);
}

char *log_dict(struct printk_log *msg)
{
	return reinterpret_cast<char *>(msg) + sizeof(struct printk_log) + msg->text_len;
}

struct printk_log *log_from_idx(u32 idx)
{
	auto *msg = reinterpret_cast<struct printk_log *>(log_buf + idx);
	// A zero header marks where the writer wrapped; the record is at 0.
	if (!msg->len)
		return reinterpret_cast<struct printk_log *>(log_buf);
	return msg;
}

u32 log_next(u32 idx)
{
	auto *msg = reinterpret_cast<struct printk_log *>(log_buf + idx);
	if (!msg->len)
		return reinterpret_cast<struct printk_log *>(log_buf)->len;
	return idx + msg->len;
}

static bool logbuf_has_space(u32 msg_size, bool empty)
{
	u32 free;

	if (log_next_idx > log_first_idx || empty)
		free = max(log_buf_len - log_next_idx, log_first_idx);
	else
		free = log_first_idx - log_next_idx;

	// A record is always followed by room for the zero header of a wrap.
	return free >= msg_size + sizeof(struct printk_log);
}

// The writers from here on change the buffer and the continuation line:
// they run with logbuf_lock held and check that they do.
static int log_make_free_space(u32 msg_size)
{
	lockdep_assert_held(&logbuf_lock);
	while (log_first_seq < log_next_seq && !logbuf_has_space(msg_size, false)) {
		log_first_idx = log_next(log_first_idx);
		log_first_seq++;
	}

	if (logbuf_has_space(msg_size, log_first_seq == log_next_seq))
		return 0;
	return -ENOMEM;
}

static u32 msg_used_size(u32 text_len, u32 dict_len, u32 *pad_len)
{
	u32 size = sizeof(struct printk_log) + text_len + dict_len;
	*pad_len = (-size) & 3;
	return size + *pad_len;
}

// Shrinks a record that does not fit even into the empty buffer: at most a
// quarter of the buffer of text, no dictionary, and the truncation marker.
static u32 truncate_msg(u32 *text_len, u32 *trunc_msg_len, u32 *dict_len, u32 *pad_len)
{
	*text_len = min(*text_len, log_buf_len / 4);
	*trunc_msg_len = sizeof(trunc_msg) - 1;
	*dict_len = 0;
	return msg_used_size(*text_len + *trunc_msg_len, 0, pad_len);
}

// The record length field has 16 bits; a larger record must be truncated.
static constexpr u32 MAX_RECORD_SIZE = 0xffff & ~3U;

static u32 log_store(int facility, int level, u8 flags, u64 ts_nsec, const char *dict,
		     u32 dict_len, const char *text, u32 text_len)
{
	lockdep_assert_held(&logbuf_lock);
	u32 pad_len, trunc_msg_len = 0;
	u32 size = msg_used_size(text_len, dict_len, &pad_len);

	if (size > MAX_RECORD_SIZE || log_make_free_space(size)) {
		size = truncate_msg(&text_len, &trunc_msg_len, &dict_len, &pad_len);
		if (size > MAX_RECORD_SIZE || log_make_free_space(size))
			return 0;
	}

	if (log_next_idx + size + sizeof(struct printk_log) > log_buf_len) {
		memset(log_buf + log_next_idx, 0, sizeof(struct printk_log));
		log_next_idx = 0;
	}

	auto *msg = reinterpret_cast<struct printk_log *>(log_buf + log_next_idx);
	char *p = const_cast<char *>(log_text(msg));
	memcpy(p, text, text_len);
	msg->text_len = static_cast<u16>(text_len);
	if (trunc_msg_len) {
		memcpy(p + text_len, trunc_msg, trunc_msg_len);
		msg->text_len = static_cast<u16>(msg->text_len + trunc_msg_len);
	}
	memcpy(log_dict(msg), dict, dict_len);
	msg->dict_len = static_cast<u16>(dict_len);
	msg->facility = static_cast<u8>(facility);
	msg->flags = flags & 0x1f;
	msg->level = level & 7;
	msg->ts_nsec = ts_nsec ? ts_nsec : local_clock();
	memset(log_dict(msg) + dict_len, 0, pad_len);
	msg->len = static_cast<u16>(size);

	log_next_seq++;
	log_next_idx += size;
	return msg->text_len;
}

// ---------------------------------------------------------------------
// Continuation lines

static void cont_flush(u8 flags)
{
	lockdep_assert_held(&logbuf_lock);
	if (cont.flushed || !cont.len)
		return;

	if (cont.cons) {
		// The consoles printed part of it already: store it whole but let
		// them skip the record; the rest comes from here.
		log_store(cont.facility, cont.level, flags | LOG_NOCONS, cont.ts_nsec, nullptr, 0,
			  cont.buf, static_cast<u32>(cont.len));
		cont.flags = flags;
		cont.flushed = true;
	} else {
		log_store(cont.facility, cont.level, flags, 0, nullptr, 0, cont.buf,
			  static_cast<u32>(cont.len));
		cont.len = 0;
	}
}

// ends_line: the text completes the line, which the caller then flushes
// whole. Flushing it early as a fragment would leave the stored line
// without its end, and the next line would be glued to it.
static bool cont_add(int facility, int level, const char *text, size_t len, bool ends_line = false)
{
	lockdep_assert_held(&logbuf_lock);
	if (cont.len && cont.flushed)
		return false;

	if (cont.len + len > sizeof(cont.buf)) {
		cont_flush(LOG_CONT);
		return false;
	}

	if (!cont.len) {
		cont.facility = static_cast<u8>(facility);
		cont.level = static_cast<u8>(level);
		cont.owner = printk_task();
		cont.ts_nsec = local_clock();
		cont.flags = 0;
		cont.cons = 0;
		cont.flushed = false;
	}

	memcpy(cont.buf + cont.len, text, len);
	cont.len += len;

	// Flush early so that long lines are not held back.
	if (!ends_line && cont.len > (sizeof(cont.buf) * 80) / 100)
		cont_flush(LOG_CONT);

	return true;
}

// ---------------------------------------------------------------------
// Text form of a record

size_t print_time(u64 ts, char *buf, size_t size)
{
	if (!printk_time)
		return 0;

	unsigned long secs = static_cast<unsigned long>(ts / 1000000000);
	unsigned long rem_nsec = static_cast<unsigned long>(ts % 1000000000);

	if (!buf)
		return static_cast<size_t>(snprintf(nullptr, 0, "[%5lu.000000] ", secs));
	return static_cast<size_t>(scnprintf(buf, size, "[%5lu.%06lu] ", secs, rem_nsec / 1000));
}

static size_t print_prefix(const struct printk_log *msg, bool syslog, char *buf, size_t size)
{
	size_t len = 0;
	unsigned int prefix = (msg->facility << 3) | msg->level;

	if (syslog) {
		if (buf) {
			len += static_cast<size_t>(scnprintf(buf, size, "<%u>", prefix));
		} else {
			len += 3;
			if (prefix > 999)
				len += 3;
			else if (prefix > 99)
				len += 2;
			else if (prefix > 9)
				len++;
		}
	}

	len += print_time(msg->ts_nsec, buf ? buf + len : nullptr, buf ? size - len : 0);
	return len;
}

size_t msg_print_text(const struct printk_log *msg, u8 prev, bool syslog, char *buf, size_t size)
{
	const char *text = log_text(msg);
	size_t text_size = msg->text_len;
	bool prefix = true;
	bool newline = true;
	size_t len = 0;

	if ((prev & LOG_CONT) && !(msg->flags & LOG_PREFIX))
		prefix = false;

	if (msg->flags & LOG_CONT) {
		if ((prev & LOG_CONT) && !(prev & LOG_NEWLINE))
			prefix = false;
		if (!(msg->flags & LOG_NEWLINE))
			newline = false;
	}

	// A line left open by a fragment that nothing completed (the formatter
	// cut a message at its buffer's size, say) is ended before a record
	// that starts a line of its own; otherwise the two would be glued.
	if (prefix && (prev & LOG_CONT) && !(prev & LOG_NEWLINE) && (msg->flags & LOG_PREFIX)) {
		if (buf) {
			if (len + 1 >= size)
				return len;
			buf[len] = '\n';
		}
		len++;
	}

	do {
		const char *next = static_cast<const char *>(memchr(text, '\n', text_size));
		size_t text_len;

		if (next) {
			text_len = static_cast<size_t>(next - text);
			next++;
			text_size -= static_cast<size_t>(next - text);
		} else {
			text_len = text_size;
		}

		if (buf) {
			if (print_prefix(msg, syslog, nullptr, 0) + text_len + 1 >= size - len)
				break;
			if (prefix)
				len += print_prefix(msg, syslog, buf + len, size - len);
			memcpy(buf + len, text, text_len);
			len += text_len;
			if (next || newline)
				buf[len++] = '\n';
		} else {
			if (prefix)
				len += print_prefix(msg, syslog, nullptr, 0);
			len += text_len;
			if (next || newline)
				len++;
		}

		prefix = true;
		text = next;
	} while (text);

	return len;
}

// ---------------------------------------------------------------------
// Emitting messages

// Slows the boot down so that messages can be read as they scroll by: each
// message below the console level waits boot_delay milliseconds, or until
// jiffies say that much time has passed.
static void boot_delay_msec(int level)
{
	if (boot_delay == 0 || !printk_booting())
		return;
	if (level >= console_loglevel && !ignore_loglevel)
		return;

	unsigned long timeout = jiffies + msecs_to_jiffies(boot_delay);
	for (unsigned int ms = boot_delay; ms > 0; ms--) {
		mdelay(1);
		touch_nmi_watchdog();
		if (time_after(jiffies, timeout))
			break;
	}
}

static void printk_delay(void)
{
	if (unlikely(printk_delay_msec)) {
		for (int m = printk_delay_msec; m > 0; m--) {
			mdelay(1);
			touch_nmi_watchdog();
		}
	}
}

// Lets an oops get out past locks its own context may hold: free
// logbuf_lock and the console semaphore, at most once per 30 seconds. The
// first oops always may, however soon after start-up it comes. False when
// the locks were freed too recently: logbuf_lock is still held by the
// context this processor interrupted.
static bool zap_locks(void)
{
	static bool zapped;

	if (zapped && !time_before(jiffies, oops_timestamp) &&
	    !time_after(jiffies, oops_timestamp + 30 * HZ))
		return false;

	zapped = true;
	oops_timestamp = jiffies;
	debug_locks_off();
	raw_spin_lock_init(&logbuf_lock);
	console_sem_reset();
	return true;
}

// A level marker at the start of a message: the level it names, 'd' for
// the default, or 0 when there is none.
static int parse_level_marker(const char *text, size_t len)
{
	if (len < 2)
		return 0;
	return printk_get_level(text);
}

extern "C" int vprintk_emit(int facility, int level, const char *dict, size_t dictlen,
			    const char *fmt, va_list args)
{
	bool in_sched = false;
	int printed_len = 0;

	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		in_sched = true;
	}

	boot_delay_msec(level);
	printk_delay();

	// Off from the recursion check until the consoles have printed.
	IrqSaveGuard irqs_off;
	unsigned int this_cpu = static_cast<unsigned int>(smp_processor_id());

	if (unlikely(logbuf_cpu == this_cpu)) {
		// Re-entered on this processor while holding logbuf_lock. Taking
		// the lock again would never return: unless an oops may free it,
		// the nested message is lost and reported by the next one.
		if (!oops_in_progress || !zap_locks()) {
			recursion_bug = 1;
			return 0;
		}
	}

	{
		RawSpinLockIrqSaveGuard guard(logbuf_lock);
		logbuf_cpu = this_cpu;

		if (unlikely(recursion_bug)) {
			recursion_bug = 0;
			printed_len += static_cast<int>(log_store(0, 2, LOG_PREFIX | LOG_NEWLINE, 0, nullptr, 0,
								  recursion_msg, sizeof(recursion_msg) - 1));
		}

		char *text = textbuf;
		size_t text_len = 0;
		if (in_sched)
			text_len = static_cast<size_t>(scnprintf(text, sizeof(textbuf),
								 KERN_WARNING "[sched_delayed] "));
		text_len += static_cast<size_t>(vscnprintf(text + text_len, sizeof(textbuf) - text_len, fmt,
							   args));

		u8 lflags = 0;
		if (text_len && text[text_len - 1] == '\n') {
			text_len--;
			lflags |= LOG_NEWLINE;
		}

		if (facility == 0) {
			int kern_level = parse_level_marker(text, text_len);
			if (kern_level) {
				if (kern_level != 'd' && level == LOGLEVEL_DEFAULT)
					level = kern_level - '0';
				lflags |= LOG_PREFIX;
				text += 2;
				text_len -= 2;
			}
		}

		if (level == LOGLEVEL_DEFAULT)
			level = default_message_loglevel;

		if (dict)
			lflags = LOG_PREFIX | LOG_NEWLINE;
		else
			dictlen = 0;

		if (!(lflags & LOG_NEWLINE)) {
			// A fragment: it continues this task's line, or starts one.
			if (cont.len && ((lflags & LOG_PREFIX) || cont.owner != printk_task()))
				cont_flush(LOG_NEWLINE);

			if (cont_add(facility, level, text, text_len))
				printed_len += static_cast<int>(text_len);
			else
				printed_len += static_cast<int>(log_store(facility, level, lflags | LOG_CONT, 0,
									  nullptr, 0, text,
									  static_cast<u32>(text_len)));
		} else {
			bool stored = false;

			// A complete line: it may end this task's pending line.
			if (cont.len) {
				if (cont.owner == printk_task() && !(lflags & LOG_PREFIX))
					stored = cont_add(facility, level, text, text_len, true);
				cont_flush(LOG_NEWLINE);
			}

			if (stored)
				printed_len += static_cast<int>(text_len);
			else
				printed_len += static_cast<int>(
					log_store(facility, level, lflags, 0, dict,
						  static_cast<u32>(min(dictlen, size_t(0xffff))),
						  text, static_cast<u32>(text_len)));
		}

		logbuf_cpu = ~0U;
	}

	if (!in_sched) {
		// Whoever holds the console lock prints for everybody; a processor
		// that is not online may only use consoles that allow it.
		if (console_trylock()) {
			if (printk_cpu_online() || have_callable_console()) {
				console_unlock();
			} else {
				console_locked = 0;
				up(&console_sem);
			}
		}
	}
	return printed_len;
}
EXPORT_SYMBOL(vprintk_emit);

extern "C" int vprintk(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}
EXPORT_SYMBOL(vprintk);

extern "C" int printk_emit(int facility, int level, const char *dict, size_t dictlen,
			   const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
	va_end(args);
	return r;
}
EXPORT_SYMBOL(printk_emit);

extern "C" int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
	va_end(args);
	return r;
}
EXPORT_SYMBOL(printk);

// Readers waiting for new records (syslog and /dev/kmsg).
wait_queue_head_t log_wait = __WAIT_QUEUE_HEAD_INITIALIZER(log_wait);

// Work this processor owes the log: bit 0 wake the readers, bit 1 run the
// consoles. Set by plain read-modify-write of the processor's own word,
// taken by a compare-and-exchange loop in the work function.
static constexpr int PRINTK_PENDING_WAKEUP = 0x01;
static constexpr int PRINTK_PENDING_OUTPUT = 0x02;
DEFINE_PER_CPU(int, printk_pending);

// Runs in interrupt context, where the console lock may be tried and
// readers woken, whatever locks the code that asked for it held.
static void wake_up_klogd_work_func(struct irq_work *)
{
	int *word = this_cpu_ptr(&printk_pending);
	int pending = __atomic_load_n(word, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(word, &pending, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		;
	if ((pending & PRINTK_PENDING_OUTPUT) && console_trylock())
		console_unlock();
	if (pending & PRINTK_PENDING_WAKEUP) {
		SpinLockIrqSaveGuard guard(log_wait.lock);
		__wake_up_locked(&log_wait, TASK_INTERRUPTIBLE, 1);
	}
}

DEFINE_PER_CPU(struct irq_work, wake_up_klogd_work) = {IRQ_WORK_FLAG_LAZY, {nullptr}, wake_up_klogd_work_func};

// Safe under scheduler locks: touches no console here. The consoles print
// the record from interrupt work soon after.
extern "C" int printk_deferred(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
	va_end(args);

	IrqSaveGuard irqs_off;
	*this_cpu_ptr(&printk_pending) |= PRINTK_PENDING_OUTPUT;
	irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
	return r;
}

extern "C" void wake_up_klogd(void)
{
	IrqSaveGuard irqs_off;
	if (!list_empty(&log_wait.task_list)) {
		*this_cpu_ptr(&printk_pending) |= PRINTK_PENDING_WAKEUP;
		irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
	}
}

// At most 10 messages per 5 seconds through printk_ratelimit(); the
// interval and burst are kernel.printk_ratelimit and
// kernel.printk_ratelimit_burst.
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);

extern "C" int __printk_ratelimit(const char *func)
{
	return ___ratelimit(&printk_ratelimit_state, func);
}
EXPORT_SYMBOL(__printk_ratelimit);

extern "C" bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	unsigned long j = jiffies;

	if (*caller_jiffies == 0 || !time_in_range(j, *caller_jiffies,
						    *caller_jiffies + msecs_to_jiffies(interval_msecs))) {
		*caller_jiffies = j;
		return true;
	}
	return false;
}
EXPORT_SYMBOL(printk_timed_ratelimit);

extern "C" void early_vprintk(const char *fmt, va_list args)
{
	if (early_console && early_console->write) {
		char buf[512];
		int n = vscnprintf(buf, sizeof(buf), fmt, args);
		early_console->write(early_console, buf, static_cast<unsigned>(n));
	}
}

extern "C" void early_printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	early_vprintk(fmt, args);
	va_end(args);
}

// What a distribution's build adds at the end of the stack-dump header;
// empty for this kernel's own builds.
static const char build_description[] = "";

extern "C" void dump_stack_print_info(const char *log_lvl)
{
	const char *release, *version;
	int version_len;

	printk_release(&release, &version, &version_len);
	printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s%s\n", log_lvl, smp_processor_id(),
	       printk_task_pid(), printk_task_comm(), print_tainted(), release, version_len,
	       version, build_description);
	if (dump_stack_arch_desc_str[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
	// A dump from a worker names the work it was running.
	printk_worker_info(log_lvl);
}

extern "C" void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

// ---------------------------------------------------------------------
// Boot options and the larger buffer

int __init log_buf_len_setup(char *str)
{
	if (!str)
		return -EINVAL;

	// The low 32 bits, rounded up to a power of two; a result that no
	// longer fits in 32 bits cannot be the buffer's length. A size past
	// 64 bits is refused whole (memparse reads no size from it).
	char *start = str;
	u64 requested = static_cast<u32>(memparse(str, &str));
	if (str == start && isdigit(*start))
		return -EINVAL;
	u64 size = 1;
	while (size < requested)
		size <<= 1;
	if (!requested || size > 0x80000000ULL)
		size = 0;
	if (size > log_buf_len)
		new_log_buf_len = static_cast<u32>(size);
	return 0;
}
early_param("log_buf_len", log_buf_len_setup);

// Boot memory: page-aligned and fatal on failure from the architecture
// set-up; later a failure only keeps the old buffer.
static char *__init log_buf_alloc(u32 len, int early)
{
	if (early)
		return static_cast<char *>(memblock_virt_alloc(len, PAGE_SIZE));
	return static_cast<char *>(memblock_virt_alloc_nopanic(len, 0));
}

extern "C" void __init setup_log_buf(int early)
{
	if (!new_log_buf_len)
		return;

	char *new_log_buf = log_buf_alloc(new_log_buf_len, early);
	if (unlikely(!new_log_buf)) {
		pr_err("log_buf_len: %ld bytes not available\n", static_cast<long>(new_log_buf_len));
		return;
	}

	u32 free;
	{
		RawSpinLockIrqSaveGuard guard(logbuf_lock);
		log_buf_len = new_log_buf_len;
		log_buf = new_log_buf;
		new_log_buf_len = 0;
		free = __LOG_BUF_LEN - log_next_idx;
		memcpy(log_buf, __log_buf, __LOG_BUF_LEN);
	}

	pr_info("log_buf_len: %d\n", log_buf_len);
	pr_info("early log buf free: %d(%d%%)\n", free, (free * 100) / __LOG_BUF_LEN);
}

static int __init boot_delay_setup(char *str)
{
	unsigned long ms;

	// A delay the variable cannot hold is refused, not cut to another.
	if (!str || kstrtoul(str, 0, &ms) || ms > UINT_MAX)
		return -EINVAL;
	boot_delay = static_cast<unsigned int>(ms);
	return 0;
}
early_param("boot_delay", boot_delay_setup);

static int __init ignore_loglevel_setup(char *)
{
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

// "printk.time" and "printk.ignore_loglevel": the same two switches as
// parameters, settable on the command line and, once sysfs stands, at run
// time.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."
module_param_named(time, printk_time, bool, 0644);
module_param_named(ignore_loglevel, ignore_loglevel, bool, 0644);
