// Consoles: the list of registered consoles, the choice made with
// "console=", the console lock and the printing of log records.
//
// The console semaphore serialises all printing and all changes of the
// list. Whoever holds it prints every pending record, for everybody, and
// checks again for new records after releasing it.
#include "internal.h"

#include <varno/boot_flag.h>
#include <varno/braille.h>
#include <varno/bug.h>
#include <varno/console.h>
#include <varno/cpu.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/lockdep.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/semaphore.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/tty.h>

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int selected_console = -1;
int preferred_console = -1;

extern "C" {
struct console *console_drivers;
EXPORT_SYMBOL_GPL(console_drivers);

int console_set_on_cmdline;
EXPORT_SYMBOL(console_set_on_cmdline);

bool console_suspend_enabled = true;
EXPORT_SYMBOL(console_suspend_enabled);

DEFINE_SEMAPHORE(console_sem);
int console_locked;
}

int console_suspended;
int console_may_schedule;
int keep_bootcon;
struct console *exclusive_console;

// The printing loop's line; used only by the console-lock holder.
static char text[LOG_LINE_MAX + PREFIX_MAX];
u64 seen_seq;

#define for_each_console(con) for (con = console_drivers; con != nullptr; con = con->next)

// ---------------------------------------------------------------------
// Choosing consoles on the command line

static int __add_preferred_console(const char *name, int idx, char *options, char *brl_options)
{
	struct console_cmdline *c;
	char stored[sizeof(c->name)];
	int i;

	strlcpy(stored, name, sizeof(stored));

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (strcmp(c->name, stored) == 0 && c->index == idx) {
			if (!brl_options)
				selected_console = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	if (!brl_options)
		selected_console = i;
	strlcpy(c->name, stored, sizeof(c->name));
	c->options = options;
	c->brl_options = brl_options;
	c->index = idx;
	return 0;
}

// "console=name[index][,options]"; a value starting with a digit names a
// serial port ("console=1" is ttyS1).
int __init console_setup(char *str)
{
	char buf[sizeof(console_cmdline[0].name) + 4];
	char *brl_options = nullptr;
	char *s, *options;

	if (!strncmp(str, "brl,", 4)) {
		brl_options = const_cast<char *>("");
		str += 4;
	} else if (!strncmp(str, "brl=", 4)) {
		brl_options = str + 4;
		str = strchr(brl_options, ',');
		if (!str) {
			pr_err("braille: need port name after brl=\n");
			return 1;
		}
		*(str++) = 0;
	}

	if (isdigit(static_cast<unsigned char>(str[0]))) {
		strcpy(buf, "ttyS");
		strncpy(buf + 4, str, sizeof(buf) - 5);
	} else {
		strncpy(buf, str, sizeof(buf) - 1);
	}
	buf[sizeof(buf) - 1] = 0;

	options = strchr(str, ',');
	if (options)
		*(options++) = 0;

	for (s = buf; *s; s++)
		if (isdigit(static_cast<unsigned char>(*s)) || *s == ',')
			break;
	int idx = static_cast<int>(simple_strtoul(s, nullptr, 10));
	*s = 0;

	__add_preferred_console(buf, idx, options, brl_options);
	console_set_on_cmdline = 1;
	return 1;
}
__setup("console=", console_setup);

extern "C" int add_preferred_console(char *name, int idx, char *options)
{
	return __add_preferred_console(name, idx, options, nullptr);
}

extern "C" int update_console_cmdline(char *name, int idx, char *name_new, int idx_new,
				      char *options)
{
	struct console_cmdline *c;
	int i;

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (strcmp(c->name, name) == 0 && c->index == idx) {
			strlcpy(c->name, name_new, sizeof(c->name));
			c->options = options;
			c->index = idx_new;
			return i;
		}
	}
	return -1;
}

static int __init keep_bootcon_setup(char *)
{
	keep_bootcon = 1;
	pr_info("debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

boot_flag("no_console_suspend", console_suspend_enabled, false);

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);

// ---------------------------------------------------------------------
// The console lock

extern "C" void console_lock(void)
{
	_cond_resched();
	down(&console_sem);
	if (console_suspended)
		return;
	console_locked = 1;
	console_may_schedule = 1;
}
EXPORT_SYMBOL(console_lock);

extern "C" int console_trylock(void)
{
	if (down_trylock(&console_sem))
		return 0;
	if (console_suspended) {
		up(&console_sem);
		return 0;
	}
	console_locked = 1;
	console_may_schedule = 0;
	return 1;
}
EXPORT_SYMBOL(console_trylock);

extern "C" int is_console_locked(void)
{
	return console_locked;
}

extern "C" void console_conditional_schedule(void)
{
	if (console_may_schedule)
		_cond_resched();
}
EXPORT_SYMBOL(console_conditional_schedule);

void console_sem_reset(void)
{
	sema_init(&console_sem, 1);
}

// ---------------------------------------------------------------------
// Printing

bool have_callable_console(void)
{
	struct console *con;

	for_each_console(con)
		if (con->flags & CON_ANYTIME)
			return true;
	return false;
}

void call_console_drivers(int level, const char *msg, size_t len)
{
	struct console *con;

	// Traced whatever the level: the trace shows what the consoles were
	// offered, not only what they printed.
	printk_trace_console(msg, len);
	if (level >= console_loglevel && !ignore_loglevel)
		return;

	for_each_console(con) {
		if (exclusive_console && con != exclusive_console)
			continue;
		if (!(con->flags & CON_ENABLED))
			continue;
		if (!con->write)
			continue;
		if (!printk_cpu_online() && !(con->flags & CON_ANYTIME))
			continue;
		con->write(con, msg, static_cast<unsigned>(len));
	}
}

// The not yet printed part of the continuation line.
static size_t cont_print_text_locked(char *buf, size_t size)
{
	lockdep_assert_held(&logbuf_lock);
	size_t textlen = 0;

	if (cont.cons == 0 && (console_prev & LOG_NEWLINE)) {
		textlen += print_time(cont.ts_nsec, buf, size);
		size -= textlen;
	}

	size_t len = cont.len - cont.cons;
	if (len > 0) {
		if (len + 1 > size)
			len = size - 1;
		memcpy(buf + textlen, cont.buf + cont.cons, len);
		textlen += len;
		cont.cons = cont.len;
	}

	if (cont.flushed) {
		if (cont.flags & LOG_NEWLINE)
			buf[textlen++] = '\n';
		// Only now are the fragments completely on the consoles.
		cont.len = 0;
	}
	return textlen;
}

// Interrupts stay off from taking text out of the log until the consoles
// have printed it, so that an interrupt's message cannot come between.
static void console_cont_flush(char *buf, size_t size)
{
	IrqSaveGuard irqs_off;
	size_t len;
	int level;
	{
		RawSpinLockIrqSaveGuard guard(logbuf_lock);

		// Records older than the line go out first; a line the consoles
		// started on is finished first.
		if (!cont.len || (console_seq < log_next_seq && !cont.cons))
			return;

		len = cont_print_text_locked(buf, size);
		level = cont.level;
	}
	call_console_drivers(level, buf, len);
}

// skipped: below the console level, nothing to do; traced: below the
// console level, but formatted for the trace event alone.
enum class ConsoleRecord { none, skipped, traced, text };

// Takes the next record for the consoles into text, with the message about
// dropped records in front when the writer overwrote some. none when the
// consoles have printed everything.
static ConsoleRecord console_next_record_locked(size_t *len, int *level, bool *wake_klogd)
{
	lockdep_assert_held(&logbuf_lock);
	struct printk_log *msg = nullptr;

	*len = 0;
	if (seen_seq != log_next_seq) {
		*wake_klogd = true;
		seen_seq = log_next_seq;
	}

	if (console_seq < log_first_seq) {
		*len = static_cast<size_t>(scnprintf(text, sizeof(text), "** %u printk messages dropped ** ",
						     static_cast<unsigned>(log_first_seq - console_seq)));
		console_seq = log_first_seq;
		console_idx = log_first_idx;
		console_prev = 0;
	}

	for (;;) {
		if (console_seq == log_next_seq)
			return ConsoleRecord::none;
		msg = log_from_idx(console_idx);
		if (!(msg->flags & LOG_NOCONS))
			break;
		// Printed from the continuation line already.
		console_idx = log_next(console_idx);
		console_seq++;
		msg->flags = msg->flags & ~LOG_NOCONS;
		console_prev = msg->flags;
	}

	*level = msg->level;
	if (*level >= console_loglevel && !ignore_loglevel && *len == 0) {
		// Not for the consoles. What they last printed stays the
		// previous record, so that a line left open there is still
		// ended before the next one they print.
		console_idx = log_next(console_idx);
		console_seq++;
		if (!printk_trace_console_enabled())
			return ConsoleRecord::skipped;
		*len = msg_print_text(msg, console_prev, false, text, sizeof(text));
		return ConsoleRecord::traced;
	}
	*len += msg_print_text(msg, console_prev, false, text + *len, sizeof(text) - *len);
	console_idx = log_next(console_idx);
	console_seq++;
	console_prev = msg->flags;
	return ConsoleRecord::text;
}

extern "C" void console_unlock(void)
{
	bool wake_klogd = false;
	bool retry;

	if (console_suspended) {
		up(&console_sem);
		return;
	}

	console_may_schedule = 0;

	console_cont_flush(text, sizeof(text));
	do {
		for (;;) {
			// As for the continuation line: interrupts stay off until
			// the record is on the consoles.
			IrqSaveGuard irqs_off;
			ConsoleRecord record;
			size_t len;
			int level;
			{
				RawSpinLockIrqSaveGuard guard(logbuf_lock);
				record = console_next_record_locked(&len, &level, &wake_klogd);
				if (record == ConsoleRecord::none) {
					console_locked = 0;
					exclusive_console = nullptr;
				}
			}
			if (record == ConsoleRecord::none) {
				up(&console_sem);

				// A record stored after the last check, by a processor
				// that then failed to take the lock, would stay
				// unprinted: look again.
				RawSpinLockIrqSaveGuard guard(logbuf_lock);
				retry = console_seq != log_next_seq;
				break;
			}
			if (record == ConsoleRecord::text)
				call_console_drivers(level, text, len);
			else if (record == ConsoleRecord::traced)
				printk_trace_console(text, len);
		}
	} while (retry && console_trylock());

	if (wake_klogd)
		wake_up_klogd();
}
EXPORT_SYMBOL(console_unlock);

extern "C" void console_unblank(void)
{
	struct console *c;

	// The oops path must not wait for a lock its own context may hold.
	if (oops_in_progress) {
		if (down_trylock(&console_sem) != 0)
			return;
	} else {
		console_lock();
	}

	console_locked = 1;
	console_may_schedule = 0;
	for_each_console(c)
		if ((c->flags & CON_ENABLED) && c->unblank)
			c->unblank();
	console_unlock();
}

extern "C" struct tty_driver *console_device(int *index)
{
	struct console *c;
	ConsoleLockGuard guard;
	for_each_console(c) {
		if (!c->device)
			continue;
		struct tty_driver *driver = c->device(c, index);
		if (driver)
			return driver;
	}
	return nullptr;
}

extern "C" void console_stop(struct console *console)
{
	ConsoleLockGuard guard;
	console->flags = static_cast<short>(console->flags & ~CON_ENABLED);
}
EXPORT_SYMBOL(console_stop);

extern "C" void console_start(struct console *console)
{
	ConsoleLockGuard guard;
	console->flags |= CON_ENABLED;
}
EXPORT_SYMBOL(console_start);

extern "C" void suspend_console(void)
{
	if (!console_suspend_enabled)
		return;
	printk("Suspending console(s) (use no_console_suspend to debug)\n");
	console_lock();
	console_suspended = 1;
	up(&console_sem);
}

extern "C" void resume_console(void)
{
	if (!console_suspend_enabled)
		return;
	down(&console_sem);
	console_suspended = 0;
	console_unlock();
}

// ---------------------------------------------------------------------
// Registration

// Links a console into the list under the console lock and prints what it
// has to: the whole log, to it alone, when it asked for the print buffer.
static void console_list_add(struct console *newcon)
{
	ConsoleLockGuard guard;
	if ((newcon->flags & CON_CONSDEV) || console_drivers == nullptr) {
		newcon->next = console_drivers;
		console_drivers = newcon;
		if (newcon->next)
			newcon->next->flags = static_cast<short>(newcon->next->flags & ~CON_CONSDEV);
	} else {
		newcon->next = console_drivers->next;
		console_drivers->next = newcon;
	}
	if (newcon->flags & CON_PRINTBUFFER) {
		{
			RawSpinLockIrqSaveGuard logbuf(logbuf_lock);
			console_seq = syslog_seq;
			console_idx = syslog_idx;
			console_prev = syslog_prev;
		}
		exclusive_console = newcon;
	}
}

extern "C" void register_console(struct console *newcon)
{
	struct console *bcon = nullptr;
	struct console_cmdline *c;
	int i;

	for_each_console(bcon) {
		if (WARN(bcon == newcon, "console '%s%d' already registered\n", bcon->name,
			 bcon->index))
			return;
	}

	// A boot console is refused once a real one prints.
	if (console_drivers && (newcon->flags & CON_BOOT)) {
		for_each_console(bcon) {
			if (!(bcon->flags & CON_BOOT)) {
				pr_info("Too late to register bootconsole %s%d\n", newcon->name,
					newcon->index);
				return;
			}
		}
	}

	bcon = nullptr;
	if (console_drivers && (console_drivers->flags & CON_BOOT))
		bcon = console_drivers;

	if (preferred_console < 0 || bcon || !console_drivers)
		preferred_console = selected_console;

	if (newcon->early_setup)
		newcon->early_setup();

	// Without a "console=" choice the first console that can be set up
	// is taken.
	if (preferred_console < 0) {
		if (newcon->index < 0)
			newcon->index = 0;
		if (newcon->setup == nullptr || newcon->setup(newcon, nullptr) == 0) {
			newcon->flags |= CON_ENABLED;
			if (newcon->device) {
				newcon->flags |= CON_CONSDEV;
				preferred_console = 0;
			}
		}
	}

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (strcmp(c->name, newcon->name) != 0)
			continue;
		if (newcon->index >= 0 && newcon->index != c->index)
			continue;
		if (newcon->index < 0)
			newcon->index = static_cast<short>(c->index);

		if (c->brl_options) {
			// A braille console is the display driver's, whatever it
			// answers: it does not join the list.
			newcon->flags |= CON_BRL;
			braille_register_console(newcon, c->index, c->options, c->brl_options);
			return;
		}

		if (newcon->setup && newcon->setup(newcon, c->options) != 0)
			break;
		newcon->flags |= CON_ENABLED;
		newcon->index = static_cast<short>(c->index);
		if (i == selected_console) {
			newcon->flags |= CON_CONSDEV;
			preferred_console = selected_console;
		}
		break;
	}

	if (!(newcon->flags & CON_ENABLED))
		return;

	const bool replaces_bootcon = bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV;

	// The boot console printed those records already.
	if (replaces_bootcon)
		newcon->flags = static_cast<short>(newcon->flags & ~CON_PRINTBUFFER);

	console_list_add(newcon);
	console_sysfs_notify();

	pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name,
		newcon->index);

	if (replaces_bootcon && !keep_bootcon) {
		// Walking on from an unregistered console is safe: it keeps its link.
		for_each_console(bcon)
			if (bcon->flags & CON_BOOT)
				unregister_console(bcon);
	}
}
EXPORT_SYMBOL(register_console);

extern "C" int unregister_console(struct console *console)
{
	struct console *a, *b;
	int res = 1;

	pr_info("%sconsole [%s%d] disabled\n", (console->flags & CON_BOOT) ? "boot" : "",
		console->name, console->index);

	if (console->flags & CON_BRL) {
		if (int detached = braille_unregister_console(console))
			return detached;
	}

	{
		ConsoleLockGuard guard;
		if (console_drivers == console) {
			console_drivers = console->next;
			res = 0;
		} else if (console_drivers) {
			for (a = console_drivers->next, b = console_drivers; a; b = a, a = b->next) {
				if (a == console) {
					b->next = a->next;
					res = 0;
					break;
				}
			}
		}

		// The preferred console's role passes to the new head.
		if (console_drivers != nullptr && (console->flags & CON_CONSDEV))
			console_drivers->flags |= CON_CONSDEV;

		console->flags = static_cast<short>(console->flags & ~CON_ENABLED);
	}
	console_sysfs_notify();
	return res;
}
EXPORT_SYMBOL(unregister_console);

// Records stored while a processor came or went, on a processor that could
// not print them then, are printed by taking and releasing the lock.
int console_cpu_notify(struct notifier_block *, unsigned long action, void *)
{
	switch (action) {
	case CPU_EV_ONLINE:
	case CPU_EV_UP_CANCELED:
	case CPU_EV_DOWN_FAILED:
	case CPU_EV_DEAD:
		console_lock();
		console_unlock();
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block console_cpu_notifier = {.notifier_call = console_cpu_notify, .priority = 0};

static int __init printk_late_init(void)
{
	struct console *con;
	bool have_real_console = false;

	// A boot console that is still the only console stays: without it
	// every later message, a panic's among them, would be lost.
	for_each_console(con) {
		if (!(con->flags & CON_BOOT))
			have_real_console = true;
	}
	for_each_console(con) {
		if (!keep_bootcon && have_real_console && (con->flags & CON_BOOT))
			unregister_console(con);
	}
	register_cpu_notifier(&console_cpu_notifier);
	return 0;
}
late_initcall(printk_late_init);
