// The hypervisor console core: a kernel console and a tty driver ("hvc",
// major 229) over the virtual terminals of a hypervisor back end.
//
// A back end fills a console slot early with hvc_instantiate, so that the
// kernel console "hvc" can print before memory allocation works, and makes
// a full terminal with hvc_alloc, which takes over the slot instantiated
// with the same terminal number and operations. The first hvc_alloc
// creates the tty driver and the polling thread khvcd; both stay.
//
// Lock order: a tty's lock, then hvc_structs_lock, then a terminal's lock,
// then its port's lock. The tty lock is a sleeping lock: the tty core holds
// it around open, close and hangup, which take the spinlocks below it, and
// nothing here takes it under a spinlock (hvc_close lets go of it while it
// waits for the poll to drain the output). The console lock is taken before
// a terminal's lock. The console print path calls the back end without a
// terminal's lock.
#include <varno/console.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysrq.h>
#include <varno/termios.h>
#include <varno/timer.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_port.h>
#include <varno/workqueue.h>

#include <asm/processor.h>

#include <varno/hvc_console.h>

#include "hvc_console_internal.h"
#include "hvc_rules.h"

namespace {

// Console slots: console index 0..15. Terminals of higher index have a tty
// line only.
constexpr int HVC_CONSOLE_SLOTS = 16;
// Lines of the tty driver.
constexpr unsigned int HVC_TTY_LINES = 8;
// Bytes read from a back end per call.
constexpr int HVC_INPUT_CHUNK = 16;
// How long a last close waits for output to drain, in jiffies.
constexpr long HVC_CLOSE_DRAIN_JIFFIES = 2;
// An empty console slot.
constexpr u32 HVC_SLOT_EMPTY = static_cast<u32>(-1);
// The console SysRq convention's prefix, Ctrl-O.
constexpr char HVC_SYSRQ_PREFIX = 0x0f;

// The console table. A slot is filled under hvc_structs_lock (ops first,
// then the terminal number) and emptied under the console lock, so the
// console print path, which runs under the console lock, reads a filled
// slot whole.
constinit const struct hv_ops *cons_ops[HVC_CONSOLE_SLOTS];
constinit u32 vtermnos[HVC_CONSOLE_SLOTS] = {
	HVC_SLOT_EMPTY, HVC_SLOT_EMPTY, HVC_SLOT_EMPTY, HVC_SLOT_EMPTY, HVC_SLOT_EMPTY, HVC_SLOT_EMPTY,
	HVC_SLOT_EMPTY, HVC_SLOT_EMPTY, HVC_SLOT_EMPTY, HVC_SLOT_EMPTY, HVC_SLOT_EMPTY, HVC_SLOT_EMPTY,
	HVC_SLOT_EMPTY, HVC_SLOT_EMPTY, HVC_SLOT_EMPTY, HVC_SLOT_EMPTY,
};
static_assert(sizeof(vtermnos) / sizeof(vtermnos[0]) == HVC_CONSOLE_SLOTS);

// The highest console slot or tty index handed out; hvc_structs_lock.
constinit int last_hvc = -1;

// Every terminal from hvc_alloc to the release of its last reference.
constinit LIST_HEAD(hvc_structs);
constinit DEFINE_SPINLOCK(hvc_structs_lock);

// -1 until the first hvc_alloc tried to create the driver and the thread,
// then 0; hvc_init_error keeps what that attempt returned. Both under
// hvc_init_mutex: creation sleeps. Creation is attempted once, and a
// failure is every later hvc_alloc's answer too: a terminal made without a
// driver could never be opened.
constinit int hvc_needs_init = -1;
constinit int hvc_init_error;
constinit DEFINE_MUTEX(hvc_init_mutex);

// The four below take no lock, each for its own reason.
//
// The polling thread. Set once when the thread starts, before the driver
// is published; cleared before the thread is stopped, and the stopper then
// waits out an RCU grace period, so a kick, which reads it inside an RCU
// read-side section, never wakes a task that is gone.
constinit struct task_struct *hvc_task;
// Set by a kick before the thread is woken; the thread clears it before a
// pass and looks at it again before it sleeps, both with full barriers, so
// no kick is lost. A kick that lands in the middle of a pass only costs one
// more pass.
constinit int hvc_kicked;
// The polling thread's interval in milliseconds, read and written whole
// (READ_ONCE, WRITE_ONCE) by the thread and by polls from interrupts. Two
// writers that race leave one of their values: at worst one sleep is of the
// wrong length, and the next poll sets it again.
constinit u32 timeout = hvc_rules::POLL_INTERVAL_MIN;
// A Ctrl-O arrived on the console's terminal: the next byte is a SysRq key.
// Only the poll of the kernel console's terminal touches it, under that
// terminal's lock.
constinit int sysrq_pressed;

void hvc_set_timeout(u32 ms)
{
	WRITE_ONCE(timeout, ms);
}

// Stops the polling thread. hvc_task is cleared first and the grace period
// lets every kick that still saw the thread finish its wake-up before the
// task may go.
void hvc_stop_thread(struct task_struct *task)
{
	WRITE_ONCE(hvc_task, nullptr);
	synchronize_rcu();
	kthread_stop(task);
}

// The kernel console prints to this terminal: its slot is the console's,
// and the console is enabled. The index alone is not enough: a console
// whose set-up failed keeps the index it was registered with.
bool hvc_is_console_terminal(const struct hvc_struct *hp)
{
	return hp->index == READ_ONCE(hvc_console.index) && (READ_ONCE(hvc_console.flags) & CON_ENABLED);
}

// Sends what waits in the output buffer: the bytes accepted leave its
// front. 0 or -EAGAIN keeps them; another error throws them away. The
// bytes accepted, 0 on failure. Called with hp->lock held.
int hvc_push(struct hvc_struct *hp)
{
	lockdep_assert_held(&hp->lock);
	const int n = hp->ops->put_chars(hp->vtermno, hp->outbuf, hp->n_outbuf);
	if (n <= 0) {
		if (n != 0 && n != -EAGAIN)
			hp->n_outbuf = 0;
		hp->do_wakeup = 1;
		return 0;
	}
	const int sent = n < hp->n_outbuf ? n : hp->n_outbuf;
	hp->n_outbuf -= sent;
	if (hp->n_outbuf > 0)
		memmove(hp->outbuf, hp->outbuf + sent, static_cast<size_t>(hp->n_outbuf));
	else
		hp->do_wakeup = 1;
	return sent;
}

// The terminal of a tty index with a reference to its port, or null. A
// record whose last reference is going is skipped: its destructor is about
// to unlink it.
struct hvc_struct *hvc_terminal_of_index(int index)
{
	SpinLockGuard list_guard(hvc_structs_lock);
	struct hvc_struct *hp;
	list_for_each_entry(hp, &hvc_structs, next) {
		SpinLockIrqSaveGuard guard(hp->lock);
		if (hp->index == index && kref_get_unless_zero(&hp->port.kref))
			return hp;
	}
	return nullptr;
}

bool hvc_index_in_use_locked(int index)
{
	lockdep_assert_held(&hvc_structs_lock);
	struct hvc_struct *hp;
	list_for_each_entry(hp, &hvc_structs, next)
		if (hp->index == index)
			return true;
	return false;
}

// The console failed its set-up while slot `index` was empty: now that the
// slot is filled, it is registered again.
void hvc_check_console(int index)
{
	if (hvc_console.flags & CON_ENABLED)
		return;
	if (index == hvc_console.index)
		register_console(&hvc_console);
}

// Applies the window size __hvc_resize stored to the tty.
void hvc_set_winsz(struct work_struct *work)
{
	struct hvc_struct *hp = container_of(work, struct hvc_struct, tty_resize);
	struct tty_struct *tty = tty_port_tty_get(&hp->port);
	if (!tty)
		return;
	struct winsize ws;
	{
		SpinLockIrqSaveGuard guard(hp->lock);
		ws = hp->ws;
	}
	tty_do_resize(tty, &ws);
	tty_kref_put(tty);
}

// The port's last reference: unlink the record and free it.
void hvc_port_destruct(struct tty_port *port)
{
	struct hvc_struct *hp = container_of(port, struct hvc_struct, port);
	{
		SpinLockGuard list_guard(hvc_structs_lock);
		SpinLockIrqSaveGuard guard(hp->lock);
		list_del(&hp->next);
	}
	// A resize queued last thing must not run on freed memory.
	cancel_work_sync(&hp->tty_resize);
	kfree(hp);
}

constinit const struct tty_port_operations hvc_port_ops = {
	.destruct = hvc_port_destruct,
};

irqreturn_t hvc_handle_interrupt(int, void *dev_instance)
{
	if (hvc_poll(static_cast<struct hvc_struct *>(dev_instance)))
		hvc_kick();
	return IRQ_HANDLED;
}

// ------------------------------------------------------------ the thread

int khvcd(void *)
{
	set_freezable();
	do {
		int poll_mask = 0;
		WRITE_ONCE(hvc_kicked, 0);
		try_to_freeze();
		smp_mb();
		{
			SpinLockGuard list_guard(hvc_structs_lock);
			struct hvc_struct *hp;
			list_for_each_entry(hp, &hvc_structs, next)
				poll_mask |= hvc_poll(hp);
		}
		if (READ_ONCE(hvc_kicked))
			continue;
		set_current_state(TASK_INTERRUPTIBLE);
		if (!READ_ONCE(hvc_kicked) && !kthread_should_stop()) {
			if (poll_mask == 0) {
				schedule();
			} else {
				const u32 ms = hvc_rules::next_poll_interval(READ_ONCE(timeout));
				hvc_set_timeout(ms);
				// A kick wakes the thread out of the sleep.
				schedule_timeout(static_cast<long>(msecs_to_jiffies(ms)));
			}
		}
		__set_current_state(TASK_RUNNING);
	} while (!kthread_should_stop());
	return 0;
}

// ------------------------------------------------------------ tty operations

struct hvc_struct *hvc_of(struct tty_struct *tty)
{
	return static_cast<struct hvc_struct *>(tty->driver_data);
}

int hvc_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct hvc_struct *hp = hvc_terminal_of_index(tty->index);
	if (!hp)
		return -ENODEV;
	tty->driver_data = hp;
	const int rc = tty_port_install(&hp->port, driver, tty);
	if (rc) {
		tty->driver_data = nullptr;
		tty_port_put(&hp->port);
	}
	return rc;
}

int hvc_open(struct tty_struct *tty, struct file *)
{
	struct hvc_struct *hp = hvc_of(tty);
	if (!hp)
		return -ENODEV;
	bool first;
	{
		SpinLockIrqSaveGuard guard(hp->port.lock);
		first = hp->port.count++ == 0;
	}
	if (!first) {
		hvc_kick();
		return 0;
	}

	tty_port_tty_set(&hp->port, tty);
	const int rc = hp->ops->notifier_add ? hp->ops->notifier_add(hp, hp->data) : 0;
	if (rc) {
		// The open is undone: the next one is a first open again. The
		// tty keeps its port reference until its release (hvc_cleanup),
		// since it still points at the port until then.
		{
			SpinLockIrqSaveGuard guard(hp->port.lock);
			if (hp->port.count > 0)
				hp->port.count--;
		}
		tty_port_tty_set(&hp->port, nullptr);
		tty->driver_data = nullptr;
		printk(KERN_ERR "hvc_open: request_irq failed with rc %d.\n", rc);
		hvc_kick();
		return rc;
	}
	if (tty_termios_baud_rate(&tty->termios) != 0 && hp->ops->dtr_rts)
		hp->ops->dtr_rts(hp, 1);
	hvc_kick();
	return 0;
}

void hvc_close(struct tty_struct *tty, struct file *filp)
{
	if (tty_hung_up_p(filp))
		return;
	struct hvc_struct *hp = hvc_of(tty);
	if (!hp)
		return;
	int count;
	{
		SpinLockIrqSaveGuard guard(hp->port.lock);
		count = --hp->port.count;
		// A count below 0 is a fault reported below; 0 keeps the next
		// open a first open.
		if (count < 0)
			hp->port.count = 0;
	}
	if (count < 0) {
		printk(KERN_ERR "hvc_close %X: oops, count is %d\n", hp->vtermno, count);
		return;
	}
	if (count > 0)
		return;

	tty_port_tty_set(&hp->port, nullptr);
	if ((tty->termios.c_cflag & HUPCL) && hp->ops->dtr_rts)
		hp->ops->dtr_rts(hp, 0);
	if (hp->ops->notifier_del)
		hp->ops->notifier_del(hp, hp->data);
	cancel_work_sync(&hp->tty_resize);
	// The poll that drains the output may need the tty lock's holder to
	// let go of it.
	tty_unlock(tty);
	tty_wait_until_sent(tty, HVC_CLOSE_DRAIN_JIFFIES);
	tty_lock(tty);
}

void hvc_cleanup(struct tty_struct *tty)
{
	// The reference hvc_install took, also when a failed open already
	// cleared the tty's driver data.
	tty_port_put(tty->port);
}

void hvc_hangup(struct tty_struct *tty)
{
	struct hvc_struct *hp = hvc_of(tty);
	if (!hp)
		return;
	cancel_work_sync(&hp->tty_resize);
	{
		SpinLockIrqSaveGuard guard(hp->port.lock);
		// A hangup after the last close has nothing to undo.
		if (hp->port.count <= 0)
			return;
		hp->port.count = 0;
	}
	tty_port_tty_set(&hp->port, nullptr);
	{
		SpinLockIrqSaveGuard guard(hp->lock);
		hp->n_outbuf = 0;
	}
	if (hp->ops->notifier_hangup)
		hp->ops->notifier_hangup(hp, hp->data);
}

int hvc_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct hvc_struct *hp = hvc_of(tty);
	if (!hp)
		return -EPIPE;
	if (READ_ONCE(hp->port.count) <= 0)
		return -EIO;
	int written = 0;
	bool waiting;
	{
		SpinLockIrqSaveGuard guard(hp->lock);
		if (hp->n_outbuf > 0)
			hvc_push(hp);
		while (count > 0) {
			int room = hp->outbuf_size - hp->n_outbuf;
			if (room <= 0)
				break;
			if (room > count)
				room = count;
			memcpy(hp->outbuf + hp->n_outbuf, buf, static_cast<size_t>(room));
			count -= room;
			buf += room;
			hp->n_outbuf += room;
			written += room;
			hvc_push(hp);
		}
		waiting = hp->n_outbuf > 0;
	}
	// The thread sends the rest.
	if (waiting)
		hvc_kick();
	return written;
}

int hvc_write_room(struct tty_struct *tty)
{
	struct hvc_struct *hp = hvc_of(tty);
	return hp ? hp->outbuf_size - READ_ONCE(hp->n_outbuf) : 0;
}

int hvc_chars_in_buffer(struct tty_struct *tty)
{
	struct hvc_struct *hp = hvc_of(tty);
	return hp ? READ_ONCE(hp->n_outbuf) : 0;
}

void hvc_unthrottle(struct tty_struct *)
{
	hvc_kick();
}

int hvc_tiocmget(struct tty_struct *tty)
{
	struct hvc_struct *hp = hvc_of(tty);
	if (!hp || !hp->ops->tiocmget)
		return -EINVAL;
	return hp->ops->tiocmget(hp);
}

int hvc_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct hvc_struct *hp = hvc_of(tty);
	if (!hp || !hp->ops->tiocmset)
		return -EINVAL;
	return hp->ops->tiocmset(hp, set, clear);
}

constinit const struct tty_operations hvc_ops = {
	.install = hvc_install,
	.open = hvc_open,
	.close = hvc_close,
	.cleanup = hvc_cleanup,
	.write = hvc_write,
	.write_room = hvc_write_room,
	.chars_in_buffer = hvc_chars_in_buffer,
	.unthrottle = hvc_unthrottle,
	.hangup = hvc_hangup,
	.tiocmget = hvc_tiocmget,
	.tiocmset = hvc_tiocmset,
};

// Creates the tty driver and the polling thread; each step declares its
// undo, and only a whole success keeps them.
int hvc_create_driver(void)
{
	// Raw input, and the standard settings back on each last close.
	constexpr unsigned long driver_flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
	static_assert(driver_flags == 0x6);
	static_assert(TTY_DRIVER_TYPE_SYSTEM == 1);
	static_assert(HVC_MAJOR == 229);
	struct tty_driver *drv = tty_alloc_driver(HVC_TTY_LINES, driver_flags);
	if (IS_ERR(drv))
		return -ENOMEM;
	bool committed = false;
	UndoUnless drop_driver(committed, [drv] { put_tty_driver(drv); });

	drv->driver_name = "hvc";
	drv->name = "hvc";
	drv->major = HVC_MAJOR;
	drv->minor_start = 0;
	drv->type = TTY_DRIVER_TYPE_SYSTEM;
	drv->init_termios = tty_std_termios;
	tty_set_operations(drv, &hvc_ops);

	struct task_struct *task = kthread_run(khvcd, nullptr, "khvcd");
	if (IS_ERR(task)) {
		printk(KERN_ERR "Couldn't create kthread for console.\n");
		return static_cast<int>(PTR_ERR(task));
	}
	WRITE_ONCE(hvc_task, task);
	UndoUnless stop_thread(committed, [task] { hvc_stop_thread(task); });

	const int err = tty_register_driver(drv);
	if (err) {
		printk(KERN_ERR "Couldn't register hvc console driver\n");
		return err;
	}
	committed = true;
	// Whoever sees the driver sees it filled in.
	smp_mb();
	hvc_driver = drv;
	return 0;
}

// Module unload; never runs in the built-in kernel.
[[maybe_unused]] void hvc_exit(void)
{
	if (hvc_driver) {
		hvc_stop_thread(hvc_task);
		tty_unregister_driver(hvc_driver);
		put_tty_driver(hvc_driver);
		hvc_driver = nullptr;
	}
	unregister_console(&hvc_console);
}

} // namespace

module_exit(hvc_exit);

extern "C" {
constinit struct tty_driver *hvc_driver;
}

// ------------------------------------------------------------ the console

extern "C" void hvc_console_print(struct console *co, const char *b, unsigned count)
{
	const int index = co->index;
	if (index < 0 || index >= HVC_CONSOLE_SLOTS)
		return;
	const u32 vtermno = READ_ONCE(vtermnos[index]);
	if (vtermno == HVC_SLOT_EMPTY)
		return;
	smp_rmb();
	const struct hv_ops *ops = READ_ONCE(cons_ops[index]);
	if (!ops)
		return;
	hvc_rules::console_write(b, count, [ops, vtermno](const char *chunk, int n) {
		const int sent = ops->put_chars(vtermno, chunk, n);
		if (sent == -EAGAIN)
			cpu_relax();
		return sent;
	});
}

extern "C" struct tty_driver *hvc_console_device(struct console *c, int *index)
{
	if (c->index < 0 || c->index >= HVC_CONSOLE_SLOTS)
		return nullptr;
	if (READ_ONCE(vtermnos[c->index]) == HVC_SLOT_EMPTY)
		return nullptr;
	*index = c->index;
	return hvc_driver;
}

extern "C" int hvc_console_setup(struct console *co, char *)
{
	if (co->index < 0 || co->index >= HVC_CONSOLE_SLOTS)
		return -ENODEV;
	if (READ_ONCE(vtermnos[co->index]) == HVC_SLOT_EMPTY)
		return -ENODEV;
	return 0;
}

constinit struct console hvc_console = {
	.name = "hvc",
	.write = hvc_console_print,
	.device = hvc_console_device,
	.setup = hvc_console_setup,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

static int __init hvc_console_init(void)
{
	register_console(&hvc_console);
	return 0;
}
console_initcall(hvc_console_init, 2);

extern "C" u32 hvc_poll_interval(void)
{
	return READ_ONCE(timeout);
}

// ------------------------------------------------------------ exported calls

extern "C" int hvc_instantiate(u32 vtermno, int index, const struct hv_ops *ops)
{
	if (index < 0 || index >= HVC_CONSOLE_SLOTS)
		return -1;
	{
		SpinLockGuard list_guard(hvc_structs_lock);
		if (vtermnos[index] != HVC_SLOT_EMPTY)
			return -1;
		if (hvc_index_in_use_locked(index))
			return -1;
		WRITE_ONCE(cons_ops[index], ops);
		smp_wmb();
		WRITE_ONCE(vtermnos[index], vtermno);
		if (last_hvc < index)
			last_hvc = index;
	}
	hvc_check_console(index);
	return 0;
}
EXPORT_SYMBOL_GPL(hvc_instantiate);

extern "C" struct hvc_struct *hvc_alloc(u32 vtermno, int data, const struct hv_ops *ops, int outbuf_size)
{
	if (!ops || !ops->get_chars || !ops->put_chars || outbuf_size <= 0)
		return static_cast<struct hvc_struct *>(ERR_PTR(-EINVAL));
	{
		MutexGuard guard(hvc_init_mutex);
		if (hvc_needs_init) {
			hvc_init_error = hvc_create_driver();
			hvc_needs_init = 0;
		}
		if (hvc_init_error)
			return static_cast<struct hvc_struct *>(ERR_PTR(hvc_init_error));
	}

	// The output buffer follows the record.
	struct hvc_struct *hp = static_cast<struct hvc_struct *>(
		kzalloc(sizeof(*hp) + static_cast<size_t>(outbuf_size), GFP_KERNEL));
	if (!hp)
		return static_cast<struct hvc_struct *>(ERR_PTR(-ENOMEM));
	hp->vtermno = vtermno;
	hp->data = data;
	hp->ops = ops;
	hp->outbuf_size = outbuf_size;
	hp->outbuf = reinterpret_cast<char *>(hp + 1);
	tty_port_init(&hp->port);
	hp->port.ops = &hvc_port_ops;
	INIT_WORK(&hp->tty_resize, hvc_set_winsz);
	spin_lock_init(&hp->lock);

	int i;
	{
		SpinLockGuard list_guard(hvc_structs_lock);
		// The slot hvc_instantiate filled for this terminal, if any.
		for (i = 0; i < HVC_CONSOLE_SLOTS; i++)
			if (vtermnos[i] == hp->vtermno && cons_ops[i] == ops)
				break;
		if (i >= HVC_CONSOLE_SLOTS)
			i = ++last_hvc;
		hp->index = i;
		if (i < HVC_CONSOLE_SLOTS) {
			WRITE_ONCE(cons_ops[i], ops);
			smp_wmb();
			WRITE_ONCE(vtermnos[i], vtermno);
		}
		list_add_tail(&hp->next, &hvc_structs);
	}
	hvc_check_console(i);
	return hp;
}
EXPORT_SYMBOL_GPL(hvc_alloc);

extern "C" int hvc_remove(struct hvc_struct *hp)
{
	struct tty_struct *tty = tty_port_tty_get(&hp->port);
	{
		ConsoleLockGuard console_guard;
		SpinLockIrqSaveGuard guard(hp->lock);
		if (hp->index < HVC_CONSOLE_SLOTS) {
			WRITE_ONCE(vtermnos[hp->index], HVC_SLOT_EMPTY);
			WRITE_ONCE(cons_ops[hp->index], nullptr);
		}
	}
	// hvc_alloc's reference; a tty keeps the record alive on its own.
	tty_port_put(&hp->port);
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(hvc_remove);

extern "C" int hvc_poll(struct hvc_struct *hp)
{
	int poll_mask = 0;
	int read_total = 0;
	struct tty_struct *tty;
	{
		SpinLockIrqSaveGuard guard(hp->lock);
		if (hp->n_outbuf > 0) {
			const int written = hvc_push(hp);
			if (hp->n_outbuf > 0) {
				poll_mask |= HVC_POLL_WRITE;
				// Output that moves is polled again at once.
				hvc_set_timeout(written > 0 ? 0 : hvc_rules::POLL_INTERVAL_MIN);
			}
		}
		tty = tty_port_tty_get(&hp->port);
		if (!tty)
			return poll_mask;

		if (!test_bit(TTY_THROTTLED, &tty->flags)) {
			// A polled terminal has no other way to learn of input.
			if (!hp->irq_requested)
				poll_mask |= HVC_POLL_READ;
			for (;;) {
				const int room = tty_buffer_request_room(&hp->port, HVC_INPUT_CHUNK);
				if (room == 0) {
					poll_mask |= HVC_POLL_READ;
					break;
				}
				char buf[HVC_INPUT_CHUNK];
				const int want = room < HVC_INPUT_CHUNK ? room : HVC_INPUT_CHUNK;
				int n = hp->ops->get_chars(hp->vtermno, buf, want);
				// A back end that claims more than it was offered room for
				// does not make the poll read past its buffer.
				if (n > want)
					n = want;
				if (n <= 0) {
					if (n == -EPIPE)
						guard.call_unlocked([tty] { tty_hangup(tty); });
					else if (n == -EAGAIN)
						poll_mask |= HVC_POLL_READ;
					break;
				}
				const bool console_terminal = hvc_is_console_terminal(hp);
				for (int i = 0; i < n; i++) {
					if (console_terminal) {
						if (buf[i] == HVC_SYSRQ_PREFIX) {
							sysrq_pressed = !sysrq_pressed;
							if (sysrq_pressed)
								continue;
						} else if (sysrq_pressed) {
							handle_sysrq(static_cast<unsigned char>(buf[i]));
							sysrq_pressed = 0;
							continue;
						}
					}
					tty_insert_flip_char(&hp->port, static_cast<unsigned char>(buf[i]), TTY_NORMAL);
				}
				read_total += n;
			}
		}
		if (hp->do_wakeup) {
			hp->do_wakeup = 0;
			tty_wakeup(tty);
		}
	}
	if (read_total) {
		// Input that arrives makes the thread poll fast again.
		hvc_set_timeout(hvc_rules::POLL_INTERVAL_MIN);
		tty_flip_buffer_push(&hp->port);
	}
	tty_kref_put(tty);
	return poll_mask;
}
EXPORT_SYMBOL_GPL(hvc_poll);

extern "C" void hvc_kick(void)
{
	WRITE_ONCE(hvc_kicked, 1);
	smp_mb();
	// The stopper waits for this section to end before the task may go.
	RcuReadGuard rcu;
	struct task_struct *task = READ_ONCE(hvc_task);
	if (task)
		wake_up_process(task);
}
EXPORT_SYMBOL_GPL(hvc_kick);

extern "C" void __hvc_resize(struct hvc_struct *hp, struct winsize ws)
{
	lockdep_assert_held(&hp->lock);
	hp->ws = ws;
	schedule_work(&hp->tty_resize);
}
EXPORT_SYMBOL_GPL(__hvc_resize);

// ------------------------------------------------------------ interrupt back ends

extern "C" int notifier_add_irq(struct hvc_struct *hp, int irq)
{
	if (!irq) {
		hp->irq_requested = 0;
		return 0;
	}
	const int rc = request_irq(static_cast<unsigned int>(irq), hvc_handle_interrupt, 0, "hvc_console", hp);
	if (!rc)
		hp->irq_requested = 1;
	return rc;
}
EXPORT_SYMBOL_GPL(notifier_add_irq);

extern "C" void notifier_del_irq(struct hvc_struct *hp, int irq)
{
	if (!hp->irq_requested)
		return;
	free_irq(static_cast<unsigned int>(irq), hp);
	hp->irq_requested = 0;
}
EXPORT_SYMBOL_GPL(notifier_del_irq);

extern "C" void notifier_hangup_irq(struct hvc_struct *hp, int irq)
{
	notifier_del_irq(hp, irq);
}
EXPORT_SYMBOL_GPL(notifier_hangup_irq);
