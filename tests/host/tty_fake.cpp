// A fake terminal for the host tests of N_TTY and the flip buffers: one tty
// with a driver that records its output, the calls N_TTY makes into the tty
// core recorded or answered, and a small plain-typed interface the tests
// (built hosted) drive it through. Built freestanding with the kernel's
// headers, like the code under test.
#include <uapi/varno/fcntl.h>
#include <varno/fs.h>
#include <varno/n_tty.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/string.h>
#include <varno/termios.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/jiffies.h>
#include <varno/sprintf.h>
#include <cstdarg>

extern "C" void *calloc(size_t n, size_t size);
extern "C" void free(void *p);

namespace {

constexpr size_t OUT_MAX = 65536;
constexpr int MAX_SIGNALS = 32;

struct fake {
	struct tty_struct tty;
	struct tty_driver driver;
	struct tty_operations ops;
	struct tty_port port;
	struct tty_ldisc ldisc;
	struct file file;
	struct file_operations fops;
	unsigned char out[OUT_MAX];
	size_t out_len;
	// Driver write room; the driver accepts no more than this per call.
	int room;
	int signals[MAX_SIGNALS];
	int nsignals;
	int throttles;
	int unthrottles;
	int driver_flushes;
	bool halted;
	long last_timeout;
	// Times the port's hand-over work was queued without running it.
	int work_queued;
	struct fake *next;
};

fake *fakes;
// The last message printed, without its level.
char last_message[128];
struct pid fake_pgrp;
struct task_struct fake_task;
struct signal_struct fake_signal;
alignas(16) unsigned char fake_stack[16384];

fake *fake_of(struct tty_struct *tty)
{
	return container_of(tty, fake, tty);
}

int fake_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	fake *f = fake_of(tty);
	int n = count < f->room ? count : f->room;
	if (n < 0)
		n = 0;
	if (f->out_len + static_cast<size_t>(n) > OUT_MAX)
		n = static_cast<int>(OUT_MAX - f->out_len);
	memcpy(f->out + f->out_len, buf, static_cast<size_t>(n));
	f->out_len += static_cast<size_t>(n);
	return n;
}

int fake_put_char(struct tty_struct *tty, unsigned char ch)
{
	return fake_write(tty, &ch, 1);
}

int fake_write_room(struct tty_struct *tty)
{
	return fake_of(tty)->room;
}

const struct ktermios std_termios = TTY_STD_TERMIOS;

void ensure_task()
{
	if (current_task)
		return;
	fake_task.stack = fake_stack;
	reinterpret_cast<struct thread_info *>(fake_stack)->task = &fake_task;
	fake_task.signal = &fake_signal;
	current_task = &fake_task;
}

} // namespace

extern "C" {

// ---- What N_TTY and the flip buffers call -------------------------------

int tty_put_char(struct tty_struct *tty, unsigned char ch)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return tty->ops->write(tty, &ch, 1);
}
int tty_write_room(struct tty_struct *tty)
{
	return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}
int tty_chars_in_buffer(struct tty_struct *) { return 0; }
// Terminal auditing is not part of these tests.
void tty_audit_add_data(struct tty_struct *, const void *, size_t, unsigned) {}
void tty_audit_push(struct tty_struct *) {}
void tty_driver_flush_buffer(struct tty_struct *tty) { fake_of(tty)->driver_flushes++; }
void start_tty(struct tty_struct *tty) { tty->stopped = 0; }
void stop_tty(struct tty_struct *tty) { tty->stopped = 1; }
int tty_throttle_safe(struct tty_struct *tty)
{
	fake_of(tty)->throttles++;
	set_bit(TTY_THROTTLED, &tty->flags);
	return 0;
}
int tty_unthrottle_safe(struct tty_struct *tty)
{
	if (test_and_clear_bit(TTY_THROTTLED, &tty->flags))
		fake_of(tty)->unthrottles++;
	return 0;
}
void tty_unthrottle(struct tty_struct *tty) { clear_bit(TTY_THROTTLED, &tty->flags); }
char *tty_name(struct tty_struct *tty, char *buf)
{
	strcpy(buf, tty ? tty->name : "NULL tty");
	return buf;
}
int n_tty_ioctl_helper(struct tty_struct *, struct file *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }
int tty_check_change(struct tty_struct *) { return 0; }
int tty_hung_up_p(struct file *) { return 0; }
int is_ignored(int) { return 0; }
int is_current_pgrp_orphaned(void) { return 0; }
ssize_t redirected_tty_write(struct file *, const char *, size_t, loff_t *) { return 0; }
struct pid *tty_get_pgrp(struct tty_struct *) { return &fake_pgrp; }
void put_pid(struct pid *) {}
int kill_pgrp(struct pid *, int sig, int)
{
	// Signals go to the most recent fake's record.
	for (fake *f = fakes; f; f = f->next) {
		if (f->nsignals < MAX_SIGNALS)
			f->signals[f->nsignals++] = sig;
		break;
	}
	return 0;
}
void kill_fasync(struct fasync_struct **, int, int) {}
int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	// A level is the SOH byte and one digit.
	if (fmt[0] == '\001' && fmt[1])
		fmt += 2;
	const int n = vsnprintf(last_message, sizeof(last_message), fmt, args);
	va_end(args);
	return n;
}
int tty_register_ldisc(int, struct tty_ldisc_ops *) { return 0; }
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	fake *f = fake_of(tty);
	return f->halted ? nullptr : &f->ldisc;
}
void tty_ldisc_deref(struct tty_ldisc *) {}

void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}
int default_wake_function(wait_queue_t *, unsigned, int, void *) { return 0; }
// One pretend processor and no interrupts: the locks only need to link.
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *) { return 0; }
void _raw_spin_unlock_irqrestore(raw_spinlock_t *, unsigned long) {}
void add_wait_queue(wait_queue_head_t *, wait_queue_t *) {}
void remove_wait_queue(wait_queue_head_t *, wait_queue_t *) {}
long schedule_timeout(long timeout)
{
	for (fake *f = fakes; f; f = f->next) {
		f->last_timeout = timeout;
		break;
	}
	return 0;
}
void __mutex_init(struct mutex *, const char *, void *) {}
int mutex_trylock(struct mutex *) { return 1; }
int mutex_lock_interruptible(struct mutex *) { return 0; }
void __init_rwsem(struct rw_semaphore *, const char *, void *) {}
void down_read(struct rw_semaphore *) {}
int ___ratelimit(struct ratelimit_state *, const char *) { return 0; }
void *vzalloc(unsigned long size) { return calloc(1, size); }
void vfree(const void *p) { free(const_cast<void *>(p)); }
struct workqueue_struct *system_unbound_wq;
bool flush_work(struct work_struct *) { return false; }
bool queue_work_on(int, struct workqueue_struct *, struct work_struct *work)
{
	for (fake *f = fakes; f; f = f->next) {
		if (work == &f->port.buf.work)
			f->work_queued++;
	}
	return true;
}

// ---- The tests' interface -----------------------------------------------

void *ntty_fake_create(int pty, int real_raw_driver)
{
	ensure_task();
	auto *f = static_cast<fake *>(calloc(1, sizeof(fake)));
	f->ops.write = fake_write;
	f->ops.put_char = fake_put_char;
	f->ops.write_room = fake_write_room;
	f->driver.type = pty ? TTY_DRIVER_TYPE_PTY : TTY_DRIVER_TYPE_SERIAL;
	f->driver.subtype = pty ? PTY_TYPE_SLAVE : SERIAL_TYPE_NORMAL;
	f->driver.flags = real_raw_driver ? TTY_DRIVER_REAL_RAW : 0;
	f->tty.magic = TTY_MAGIC;
	atomic_set(&f->tty.atomic_write_lock.count, 1);
	f->tty.driver = &f->driver;
	f->tty.ops = &f->ops;
	f->tty.termios = std_termios;
	f->tty.count = 1;
	f->tty.port = &f->port;
	strcpy(f->tty.name, "ttyF0");
	f->ldisc.ops = &tty_ldisc_N_TTY;
	f->ldisc.tty = &f->tty;
	f->tty.ldisc = &f->ldisc;
	f->file.f_op = &f->fops;
	f->file.f_flags = O_NONBLOCK;
	f->room = 4096;
	tty_buffer_init(&f->port);
	f->port.itty = &f->tty;
	f->next = fakes;
	fakes = f;
	tty_ldisc_N_TTY.open(&f->tty);
	return f;
}

void ntty_fake_destroy(void *p)
{
	fake *f = static_cast<fake *>(p);
	tty_ldisc_N_TTY.close(&f->tty);
	tty_buffer_free_all(&f->port);
	for (fake **pp = &fakes; *pp; pp = &(*pp)->next) {
		if (*pp == f) {
			*pp = f->next;
			break;
		}
	}
	free(f);
}

// Changes the settings the way a settings change does.
void ntty_fake_set_termios(void *p, unsigned int iflag, unsigned int oflag, unsigned int lflag)
{
	fake *f = static_cast<fake *>(p);
	struct ktermios old = f->tty.termios;
	f->tty.termios.c_iflag = iflag;
	f->tty.termios.c_oflag = oflag;
	f->tty.termios.c_lflag = lflag;
	tty_ldisc_N_TTY.set_termios(&f->tty, &old);
}

void ntty_fake_set_cc(void *p, int index, unsigned char value)
{
	fake *f = static_cast<fake *>(p);
	struct ktermios old = f->tty.termios;
	f->tty.termios.c_cc[index] = value;
	tty_ldisc_N_TTY.set_termios(&f->tty, &old);
}

unsigned int ntty_fake_std_flag(int which)
{
	switch (which) {
	case 0:
		return std_termios.c_iflag;
	case 1:
		return std_termios.c_oflag;
	default:
		return std_termios.c_lflag;
	}
}

int ntty_fake_receive(void *p, const unsigned char *chars, const char *flags, int count)
{
	fake *f = static_cast<fake *>(p);
	return tty_ldisc_N_TTY.receive_buf2(&f->tty, chars, const_cast<char *>(flags), count);
}

// A read; blocking reads end as if their sleep timed out.
long ntty_fake_read(void *p, unsigned char *buf, size_t count, int nonblock)
{
	fake *f = static_cast<fake *>(p);
	f->file.f_flags = nonblock ? O_NONBLOCK : 0;
	return tty_ldisc_N_TTY.read(&f->tty, &f->file, buf, count);
}

long ntty_fake_write(void *p, const unsigned char *buf, size_t count)
{
	fake *f = static_cast<fake *>(p);
	f->file.f_flags = O_NONBLOCK;
	return tty_ldisc_N_TTY.write(&f->tty, &f->file, buf, count);
}

unsigned int ntty_fake_poll(void *p)
{
	fake *f = static_cast<fake *>(p);
	return tty_ldisc_N_TTY.poll(&f->tty, &f->file, nullptr);
}

int ntty_fake_ioctl(void *p, unsigned int cmd, int *value)
{
	fake *f = static_cast<fake *>(p);
	return tty_ldisc_N_TTY.ioctl(&f->tty, &f->file, cmd, reinterpret_cast<unsigned long>(value));
}

// Takes the driver's output so far.
size_t ntty_fake_output(void *p, unsigned char *buf, size_t max)
{
	fake *f = static_cast<fake *>(p);
	size_t n = f->out_len < max ? f->out_len : max;
	memcpy(buf, f->out, n);
	f->out_len = 0;
	return n;
}

void ntty_fake_set_room(void *p, int room) { static_cast<fake *>(p)->room = room; }
int ntty_fake_signals(void *p, int *sigs, int max)
{
	fake *f = static_cast<fake *>(p);
	int n = f->nsignals < max ? f->nsignals : max;
	for (int i = 0; i < n; i++)
		sigs[i] = f->signals[i];
	f->nsignals = 0;
	return n;
}
int ntty_fake_throttles(void *p) { return static_cast<fake *>(p)->throttles; }
int ntty_fake_driver_flushes(void *p) { return static_cast<fake *>(p)->driver_flushes; }
int ntty_fake_stopped(void *p) { return static_cast<fake *>(p)->tty.stopped; }
unsigned int ntty_fake_receive_room(void *p) { return static_cast<fake *>(p)->tty.receive_room; }
long ntty_fake_last_timeout(void *p) { return static_cast<fake *>(p)->last_timeout; }
void ntty_fake_set_halted(void *p, int halted) { static_cast<fake *>(p)->halted = halted; }

void ntty_fake_set_jiffies(unsigned long now) { jiffies = now; }
// Takes the last message printed ("" for none since the last call).
void ntty_fake_last_message(char *buf, size_t size)
{
	strncpy(buf, last_message, size - 1);
	buf[size - 1] = 0;
	last_message[0] = 0;
}

// ---- Flip buffers of the fake's port ------------------------------------

int ntty_fake_insert(void *p, const unsigned char *chars, char flag, size_t size)
{
	return tty_insert_flip_string_fixed_flag(&static_cast<fake *>(p)->port, chars, flag, size);
}
int ntty_fake_insert_flags(void *p, const unsigned char *chars, const char *flags, size_t size)
{
	return tty_insert_flip_string_flags(&static_cast<fake *>(p)->port, chars, flags, size);
}
int ntty_fake_set_limit(void *p, int limit) { return tty_buffer_set_limit(&static_cast<fake *>(p)->port, limit); }
int ntty_fake_space_avail(void *p) { return tty_buffer_space_avail(&static_cast<fake *>(p)->port); }
int ntty_fake_mem_used(void *p) { return atomic_read(&static_cast<fake *>(p)->port.buf.mem_used); }
// Pushes and runs the hand-over work at once.
void ntty_fake_push(void *p)
{
	fake *f = static_cast<fake *>(p);
	tty_flip_buffer_push(&f->port);
	flush_to_ldisc(&f->port.buf.work);
}
void ntty_fake_buffer_flush(void *p) { tty_buffer_flush(&static_cast<fake *>(p)->tty); }
// Runs the hand-over work as the work queue would.
void ntty_fake_run_work(void *p) { flush_to_ldisc(&static_cast<fake *>(p)->port.buf.work); }
void ntty_fake_lock_exclusive(void *p) { tty_buffer_lock_exclusive(&static_cast<fake *>(p)->port); }
void ntty_fake_unlock_exclusive(void *p) { tty_buffer_unlock_exclusive(&static_cast<fake *>(p)->port); }
// Takes the count of queued hand-over work.
int ntty_fake_work_queued(void *p)
{
	fake *f = static_cast<fake *>(p);
	const int n = f->work_queued;
	f->work_queued = 0;
	return n;
}
// The chain after the sentinel: per chunk its size, used count and whether
// it has no flag array; returns the number of chunks.
int ntty_fake_chunks(void *p, int *sizes, int *used, int *normal, int max)
{
	fake *f = static_cast<fake *>(p);
	int n = 0;
	for (struct tty_buffer *b = f->port.buf.head; b && n < max; b = b->next) {
		if (b == &f->port.buf.sentinel)
			continue;
		sizes[n] = b->size;
		used[n] = b->used;
		normal[n] = (b->flags & TTYB_NORMAL) != 0;
		n++;
	}
	return n;
}

} // extern "C"
