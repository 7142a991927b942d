// Tty ports on a line of the test driver: first open and activation,
// non-blocking and carrier-waiting opens, the two halves of close with
// their draining choices, console ports, hangup, and the extra pause after
// draining.
#include <varno/bitops.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/tty.h>
#include <varno/tty_port.h>
#include <varno/wait.h>

#include <uapi/varno/fcntl.h>

#include "../../kernel/sched/sync_ktest.h"
#include "tty_fake_ktest.h"

using namespace sync_ktest;
using namespace tty_fake;

namespace {

struct PortCounts {
	int activates;
	int activate_result;
	int shutdowns;
	int raises;
	int lowers;
	bool carrier;
};

constinit PortCounts counts;

int port_carrier_raised(struct tty_port *)
{
	return counts.carrier;
}

void port_dtr_rts(struct tty_port *, int raise)
{
	if (raise)
		counts.raises++;
	else
		counts.lowers++;
}

void port_shutdown(struct tty_port *)
{
	counts.shutdowns++;
}

int port_activate(struct tty_port *, struct tty_struct *)
{
	counts.activates++;
	return counts.activate_result;
}

constexpr struct tty_port_operations port_ops = {
	.carrier_raised = port_carrier_raised,
	.dtr_rts = port_dtr_rts,
	.shutdown = port_shutdown,
	.activate = port_activate,
};

void line_with_port(FakeLine *f)
{
	fake_line_init(f);
	f->port.ops = &port_ops;
	counts = {};
}

// A fresh line with the port, and a file that opens it without waiting
// for the carrier.
void line_and_nonblocking_file(FakeLine *f, struct file *filp)
{
	line_with_port(f);
	memset(static_cast<void *>(filp), 0, sizeof(*filp));
	filp->f_flags = O_NONBLOCK;
}

// Opens as the tty layer does: with the tty locked.
int open_locked(FakeLine *f, struct file *filp)
{
	tty_lock(&f->tty);
	int r = tty_port_open(&f->port, &f->tty, filp);
	if (r == 0)
		f->tty.count++;
	tty_unlock(&f->tty);
	return r;
}

void close_locked(FakeLine *f, struct file *filp)
{
	tty_lock(&f->tty);
	tty_port_close(&f->port, &f->tty, filp);
	f->tty.count--;
	tty_unlock(&f->tty);
}

struct Opener {
	FakeLine *line;
	struct file filp;
	atomic_t state; // 1 returned
	int result;
	struct completion exited;
};

int opener_thread(void *arg)
{
	auto *o = static_cast<Opener *>(arg);
	o->result = open_locked(o->line, &o->filp);
	atomic_set(&o->state, 1);
	complete(&o->exited);
	return 0;
}

bool start_opener(Opener *o, FakeLine *f)
{
	memset(static_cast<void *>(&o->filp), 0, sizeof(o->filp));
	o->line = f;
	o->result = 1;
	atomic_set(&o->state, 0);
	init_completion(&o->exited);
	return spawn(opener_thread, o);
}

} // namespace

KTEST(tty_port, initial_values)
{
	static FakeLine f;
	fake_line_init(&f);
	KT_EXPECT_EQ(f.port.close_delay, 125u);
	KT_EXPECT_EQ(f.port.closing_wait, 7500u);
	KT_EXPECT_EQ(atomic_read(&f.port.kref.refcount), 1);
	KT_EXPECT_EQ(f.port.count, 0);
	KT_EXPECT_EQ(f.port.flags, 0UL);
	KT_EXPECT(f.port.buf.head == &f.port.buf.sentinel);
	KT_EXPECT_EQ(tty_port_carrier_raised(&f.port), 1);
	KT_EXPECT_EQ(tty_port_alloc_xmit_buf(&f.port), 0);
	KT_EXPECT(f.port.xmit_buf != nullptr);
	KT_EXPECT_EQ(f.port.xmit_buf[100], 0);
	tty_port_free_xmit_buf(&f.port);
	KT_EXPECT(f.port.xmit_buf == nullptr);
	fake_line_fini(&f);
}

// The first open activates the hardware once; a non-blocking open passes
// at once with DTR and RTS raised; closing one of two opens leaves the
// hardware running; the last close shuts it down and drops DTR (HUPCL).
KTEST(tty_port, open_and_close_counts)
{
	static FakeLine f;
	static struct file filp;
	line_and_nonblocking_file(&f, &filp);
	f.port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
	set_bit(TTY_IO_ERROR, &f.tty.flags);

	KT_EXPECT_EQ(open_locked(&f, &filp), 0);
	KT_EXPECT_EQ(counts.activates, 1);
	KT_EXPECT_EQ(counts.raises, 1);
	KT_EXPECT(!test_bit(TTY_IO_ERROR, &f.tty.flags));
	KT_EXPECT(test_bit(ASYNCB_INITIALIZED, &f.port.flags));
	KT_EXPECT(test_bit(ASYNCB_NORMAL_ACTIVE, &f.port.flags));
	KT_EXPECT(f.port.tty == &f.tty);

	KT_EXPECT_EQ(open_locked(&f, &filp), 0);
	KT_EXPECT_EQ(counts.activates, 1);
	KT_EXPECT_EQ(f.port.count, 2);

	tty_lock(&f.tty);
	KT_EXPECT_EQ(tty_port_close_start(&f.port, &f.tty, &filp), 0);
	tty_unlock(&f.tty);
	f.tty.count--;
	KT_EXPECT_EQ(f.port.count, 1);
	KT_EXPECT_EQ(counts.shutdowns, 0);
	KT_EXPECT(test_bit(ASYNCB_INITIALIZED, &f.port.flags));

	close_locked(&f, &filp);
	KT_EXPECT_EQ(f.port.count, 0);
	KT_EXPECT_EQ(counts.shutdowns, 1);
	KT_EXPECT_EQ(counts.lowers, 1);
	// Output was not waited for.
	KT_EXPECT_EQ(f.wait_until_sent_calls, 0);
	KT_EXPECT(test_bit(TTY_IO_ERROR, &f.tty.flags));
	KT_EXPECT(!test_bit(ASYNCB_INITIALIZED, &f.port.flags));
	KT_EXPECT(!test_bit(ASYNCB_NORMAL_ACTIVE, &f.port.flags));
	KT_EXPECT(!test_bit(ASYNCB_CLOSING, &f.port.flags));
	KT_EXPECT(f.port.tty == nullptr);
	KT_EXPECT(!f.tty.closing);
	fake_line_fini(&f);
}

// closing_wait 0 waits for output without limit (the driver is asked with
// no time-out); a console port is never shut down; a count mismatch on the
// last close is repaired.
KTEST(tty_port, close_drains_and_console_stays_up)
{
	static FakeLine f;
	static struct file filp;
	line_and_nonblocking_file(&f, &filp);
	f.port.closing_wait = ASYNC_CLOSING_WAIT_INF;
	f.port.console = 1;

	KT_EXPECT_EQ(open_locked(&f, &filp), 0);
	// The port thinks there are more opens than the tty has.
	f.port.count = 3;
	close_locked(&f, &filp);
	KT_EXPECT_EQ(f.port.count, 0);
	KT_EXPECT_EQ(f.wait_until_sent_calls, 1);
	KT_EXPECT_EQ(f.wait_until_sent_timeout, 0);
	KT_EXPECT_EQ(counts.shutdowns, 0);
	KT_EXPECT(test_bit(ASYNCB_INITIALIZED, &f.port.flags));
	fake_line_fini(&f);
}

KTEST(tty_port, failed_activation_leaves_the_hardware_down)
{
	static FakeLine f;
	static struct file filp;
	line_and_nonblocking_file(&f, &filp);
	counts.activate_result = -EIO;

	KT_EXPECT_EQ(open_locked(&f, &filp), -EIO);
	KT_EXPECT(!test_bit(ASYNCB_INITIALIZED, &f.port.flags));
	// The count is the caller's close to undo.
	KT_EXPECT_EQ(f.port.count, 1);
	tty_port_tty_set(&f.port, nullptr);
	fake_line_fini(&f);
}

// A blocking open of a line without carrier and without CLOCAL sleeps
// until the carrier comes up.
KTEST(tty_port, blocking_open_waits_for_carrier)
{
	static FakeLine f;
	static Opener o;
	line_with_port(&f);
	KT_ASSERT(!(f.tty.termios.c_cflag & CLOCAL));

	KT_ASSERT(start_opener(&o, &f));
	KT_ASSERT(yield_until([] { return f.port.blocked_open == 1; }));
	let_others_run();
	KT_EXPECT_EQ(atomic_read(&o.state), 0);
	KT_EXPECT_EQ(f.port.count, 0);
	KT_EXPECT(counts.raises >= 1);

	counts.carrier = true;
	wake_up_interruptible(&f.port.open_wait);
	wait_for_completion(&o.exited);
	KT_EXPECT_EQ(o.result, 0);
	KT_EXPECT_EQ(f.port.count, 1);
	KT_EXPECT_EQ(f.port.blocked_open, 0);
	KT_EXPECT(test_bit(ASYNCB_NORMAL_ACTIVE, &f.port.flags));

	f.port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
	close_locked(&f, &o.filp);
	fake_line_fini(&f);
}

// A hangup wakes every opener waiting for carrier; with the hang-up
// notification flag they fail with -EAGAIN.
KTEST(tty_port, hangup_wakes_carrier_waiters)
{
	static FakeLine f;
	static Opener first, second;
	line_with_port(&f);
	set_bit(ASYNCB_HUP_NOTIFY, &f.port.flags);

	KT_ASSERT(start_opener(&first, &f));
	KT_ASSERT(start_opener(&second, &f));
	KT_ASSERT(yield_until([] { return f.port.blocked_open == 2; }));

	tty_port_hangup(&f.port);
	KT_EXPECT_EQ(counts.shutdowns, 1);
	wait_for_completion(&first.exited);
	wait_for_completion(&second.exited);
	KT_EXPECT_EQ(first.result, -EAGAIN);
	KT_EXPECT_EQ(second.result, -EAGAIN);
	KT_EXPECT_EQ(f.port.blocked_open, 0);
	KT_EXPECT(!test_bit(ASYNCB_INITIALIZED, &f.port.flags));
	KT_EXPECT(f.port.tty == nullptr);
	fake_line_fini(&f);
}

// An open that finds a close draining waits for it to end, then fails so
// that the open is tried again.
KTEST(tty_port, open_during_close_waits_for_it)
{
	static FakeLine f;
	static Opener o;
	line_with_port(&f);
	set_bit(ASYNCB_CLOSING, &f.port.flags);

	KT_ASSERT(start_opener(&o, &f));
	// Ending the close before the opener sleeps on it would send it on to
	// wait for a carrier that never comes.
	KT_ASSERT(yield_until([] { return waitqueue_active(&f.port.close_wait); }));
	KT_EXPECT_EQ(atomic_read(&o.state), 0);

	tty_port_close_end(&f.port, &f.tty);
	wait_for_completion(&o.exited);
	KT_EXPECT_EQ(o.result, -ERESTARTSYS);
	tty_port_tty_set(&f.port, nullptr);
	fake_line_fini(&f);
}

KTEST(tty_port, references_and_tty_pointer)
{
	static FakeLine f;
	fake_line_init(&f);
	int refs = atomic_read(&f.tty.kref.refcount);
	tty_port_tty_set(&f.port, &f.tty);
	KT_EXPECT_EQ(atomic_read(&f.tty.kref.refcount), refs + 1);
	struct tty_struct *got = tty_port_tty_get(&f.port);
	KT_EXPECT(got == &f.tty);
	KT_EXPECT_EQ(atomic_read(&f.tty.kref.refcount), refs + 2);
	tty_kref_put(got);
	tty_port_tty_set(&f.port, nullptr);
	KT_EXPECT_EQ(atomic_read(&f.tty.kref.refcount), refs);
	KT_EXPECT(tty_port_tty_get(&f.port) == nullptr);
	tty_port_put(nullptr);
	fake_line_fini(&f);
}

// A line stopped by flow control would hold the last close until the
// closing wait ran out: its queued output is discarded first.
KTEST(tty_port, close_of_a_stopped_line_discards_its_output)
{
	static FakeLine f;
	static struct file filp;
	line_and_nonblocking_file(&f, &filp);
	f.port.closing_wait = ASYNC_CLOSING_WAIT_NONE;

	KT_ASSERT_EQ(open_locked(&f, &filp), 0);
	const int flushes_at_open = f.flushes;
	f.tty.flow_stopped = 1;
	close_locked(&f, &filp);
	KT_EXPECT_EQ(f.flushes, flushes_at_open + 1);
	KT_EXPECT_EQ(counts.shutdowns, 1);

	// A running line keeps its output for the drain.
	f.tty.flow_stopped = 0;
	KT_ASSERT_EQ(open_locked(&f, &filp), 0);
	const int flushes_at_reopen = f.flushes;
	close_locked(&f, &filp);
	KT_EXPECT_EQ(f.flushes, flushes_at_reopen);
	fake_line_fini(&f);
}

namespace {

int destructs;

void count_destruct(struct tty_port *port)
{
	destructs++;
	kfree(port);
}

constexpr struct tty_port_operations destruct_ops = {
	.destruct = count_destruct,
};

} // namespace

// The last reference frees the transmit page and hands the port to its
// destructor; earlier ones leave it alone.
KTEST(tty_port, last_put_runs_the_destructor)
{
	auto *port = static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL));
	KT_ASSERT(port);
	tty_port_init(port);
	port->ops = &destruct_ops;
	KT_ASSERT_EQ(tty_port_alloc_xmit_buf(port), 0);
	destructs = 0;

	KT_EXPECT(tty_port_get(port) == port);
	tty_port_put(port);
	KT_EXPECT_EQ(destructs, 0);
	KT_EXPECT(port->xmit_buf != nullptr);
	tty_port_put(port);
	KT_EXPECT_EQ(destructs, 1);
}
