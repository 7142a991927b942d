// Host stand-ins for what the log buffer and the consoles call outside
// their own files, and a reset of their state between tests.
#include "printk_host.h"

#include <cstddef>

#include <varno/console.h>
// The hotplug header reaches the device model, whose dev_t the host build
// renames while kernel headers are read.
#include "kapi_rename_on.h"
#include <varno/cpu.h>
#include "kapi_rename_off.h"
#include <varno/memblock.h>
#include <varno/moduleparam.h>
#include <varno/debug_locks.h>
#include <varno/nmi.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/semaphore.h>
#include <varno/spinlock.h>
#include <varno/wait.h>

#include "../../kernel/printk/internal.h"

void (*host_clock_hook)(void);
host_braille_calls host_braille;

extern "C" {
u64 host_clock_ns;

// The log's parameters are declared over the bool type; the parameter
// parser is not part of this program.
const struct kernel_param_ops param_ops_bool = {};

// No sysfs here: nobody polls the console's "active" file.
void console_sysfs_notify(void) {}

int braille_register_console(struct console *console, int index, char *options, char *braille_options)
{
	host_braille.registered = console;
	host_braille.index = index;
	host_braille.options = options;
	host_braille.braille_options = braille_options;
	return host_braille.register_result;
}

int braille_unregister_console(struct console *console)
{
	host_braille.unregistered = console;
	return host_braille.unregister_result;
}

// One task: the voluntary preemption point never switches.
int _cond_resched(void)
{
	return 0;
}

// Boot memory for a larger log buffer: granted only when a test provides it.
char *host_boot_memory;
std::size_t host_boot_memory_size;

static void *host_boot_alloc(phys_addr_t size)
{
	if (!host_boot_memory || size > host_boot_memory_size)
		return nullptr;
	char *p = host_boot_memory;
	host_boot_memory = nullptr;
	return p;
}

void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t, phys_addr_t, phys_addr_t,
					  int)
{
	return host_boot_alloc(size);
}

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t, phys_addr_t, phys_addr_t, int)
{
	void *p = host_boot_alloc(size);
	if (!p)
		panic("host test: no boot memory for %llu bytes", static_cast<unsigned long long>(size));
	return p;
}

u64 local_clock(void)
{
	if (void (*hook)(void) = host_clock_hook) {
		host_clock_hook = nullptr;
		hook();
	}
	return host_clock_ns;
}

// One thread runs the tests: a lock is free whenever it is taken, and so
// is the console semaphore unless a test holds it.
void _raw_spin_lock(raw_spinlock_t *lock)
{
	lock->raw_lock.tickets.tail++;
}

unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	_raw_spin_lock(lock);
	return flags;
}

void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	arch_spin_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
}

// Nobody reads the log through a wait here.
void __wake_up_locked(wait_queue_head_t *, unsigned int, int) {}

void down(struct semaphore *sem)
{
	sem->count--;
}

int down_trylock(struct semaphore *sem)
{
	if (!sem->count)
		return 1;
	sem->count--;
	return 0;
}

void up(struct semaphore *sem)
{
	sem->count++;
}

void __udelay(unsigned long) {}
void touch_nmi_watchdog(void) {}
int debug_locks_off(void)
{
	return 0;
}
int ___ratelimit(struct ratelimit_state *, const char *)
{
	return 1;
}
const char *print_tainted(void)
{
	return "Not tainted";
}
int register_cpu_notifier(struct notifier_block *)
{
	return 0;
}
}

int printk_task_pid(void)
{
	return 0;
}

const char *printk_task_comm(void)
{
	return "test";
}

void printk_release(const char **release, const char **version, int *version_len)
{
	*release = "0.0";
	*version = "#1";
	*version_len = 2;
}

bool host_task_is_worker;

void printk_worker_info(const char *log_lvl)
{
	if (host_task_is_worker)
		printk("%sWorkqueue: events test_work_fn\n", log_lvl);
}

const host_cpu_events host_cpu_ev = {CPU_EV_ONLINE,	 CPU_EV_UP_PREPARE, CPU_EV_UP_CANCELED,
				      CPU_EV_DOWN_FAILED, CPU_EV_DEAD,	    CPU_EV_FROZEN,
				      NOTIFY_OK};

bool host_console_traced;
char host_console_trace[4096];
std::size_t host_console_trace_len;

void printk_trace_console(const char *text, size_t len)
{
	if (!host_console_traced)
		return;
	for (size_t i = 0; i < len && host_console_trace_len < sizeof(host_console_trace); i++)
		host_console_trace[host_console_trace_len++] = text[i];
}

bool printk_trace_console_enabled(void)
{
	return host_console_traced;
}

const void *host_task = &host_task;
bool host_cpu_online = true;

const void *printk_task(void)
{
	return host_task;
}

bool printk_cpu_online(void)
{
	return host_cpu_online;
}

bool printk_booting(void)
{
	return true;
}

int host_console_sem_count(void)
{
	return static_cast<int>(console_sem.count);
}

void printk_host_reset(void)
{
	log_buf_len = 1U << 17;
	for (u32 i = 0; i < log_buf_len; i++)
		log_buf[i] = 0;
	log_first_seq = log_next_seq = 0;
	log_first_idx = log_next_idx = 0;
	syslog_seq = 0;
	syslog_idx = 0;
	syslog_prev = 0;
	syslog_partial = 0;
	clear_seq = 0;
	clear_idx = 0;
	new_log_buf_len = 0;
	console_seq = 0;
	console_idx = 0;
	console_prev = 0;
	seen_seq = 0;
	cont.len = 0;
	cont.cons = 0;
	cont.flushed = false;
	cont.owner = nullptr;

	console_drivers = nullptr;
	exclusive_console = nullptr;
	host_braille = {};
	for (auto &c : console_cmdline)
		c = {};
	selected_console = -1;
	preferred_console = -1;
	console_set_on_cmdline = 0;
	console_suspended = 0;
	console_locked = 0;
	console_may_schedule = 0;
	keep_bootcon = 0;
	console_suspend_enabled = true;
	sema_init(&console_sem, 1);

	console_printk[0] = 7;
	console_printk[1] = 4;
	console_printk[2] = 1;
	console_printk[3] = 7;
	ignore_loglevel = false;
	printk_time = false;
	oops_in_progress = 0;

	host_clock_ns = 0;
	host_clock_hook = nullptr;
	host_task = &host_task;
	host_cpu_online = true;
	host_task_is_worker = false;
	host_console_traced = false;
	host_console_trace_len = 0;
}
