// Virtual-terminal requests: their errors, automatic and process-controlled
// switching with the owner's release and acquire signals, the event queue
// woken by a switch or cut short by a signal, freeing busy and idle
// consoles, the first free console, the switch lock and the suspend switch.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_console.h>
#include <varno/ktest_cred.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_tty.h>
#include <varno/ktest_wait.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/selection.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/tty.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>

#include <uapi/varno/kd.h>
#include <uapi/varno/vt.h>

namespace {

long ioctl_ptr(KtestConsoleLine &line, unsigned int cmd, const void *arg)
{
	return line.ioctl(cmd, reinterpret_cast<unsigned long>(arg));
}

// Shows console num (0-based) through VT_ACTIVATE and VT_WAITACTIVE.
bool show(KtestConsoleLine &line, int num)
{
	return line.ioctl(VT_ACTIVATE, static_cast<unsigned long>(num) + 1) == 0 &&
	       line.ioctl(VT_WAITACTIVE, static_cast<unsigned long>(num) + 1) == 0 && READ_ONCE(fg_console) == num;
}

// Brings the console shown at the start back at the end.
class RestoreForeground {
public:
	RestoreForeground() : old_(READ_ONCE(fg_console)) {}
	~RestoreForeground()
	{
		{
			ConsoleLockGuard guard;
			set_console(old_);
		}
		ktest_wait_bounded([this] { return READ_ONCE(fg_console) == old_; });
	}
	RestoreForeground(const RestoreForeground &) = delete;
	RestoreForeground &operator=(const RestoreForeground &) = delete;
	int old() const { return old_; }

private:
	int old_;
};

// A console line handed back to automatic switching at the end, whatever
// the case left.
class AutoAtEnd {
public:
	explicit AutoAtEnd(struct vc_data *vc) : vc_(vc) {}
	~AutoAtEnd()
	{
		if (!vc_)
			return;
		ConsoleLockGuard guard;
		reset_vc(vc_);
	}
	AutoAtEnd(const AutoAtEnd &) = delete;
	AutoAtEnd &operator=(const AutoAtEnd &) = delete;

private:
	struct vc_data *vc_;
};

// Console 50's line, for a case that shows it; the console shown before
// comes back at the end.
struct SwitchFixture {
	KtestPrivateFiles files;
	KtestConsoleLine line{"kvt51", 50};
	RestoreForeground restore;
};

bool signal_pending_of(int sig)
{
	return sigismember(&current->pending.signal, sig) || sigismember(&current->signal->shared_pending.signal, sig);
}

// Once the sleeper sleeps interruptibly (in the request under test), runs
// the action: a console switch, or a signal to the sleeper.
struct Poke {
	struct task_struct *sleeper;
	int switch_to; // -1: signal instead
	int sig;
};

int poke_when_asleep(void *arg)
{
	auto *p = static_cast<Poke *>(arg);
	ktest_wait_until([p] { return p->sleeper->state == TASK_INTERRUPTIBLE; });
	if (p->switch_to >= 0) {
		ConsoleLockGuard guard;
		set_console(p->switch_to);
	} else {
		send_sig(p->sig, p->sleeper, 0);
	}
	ktest_sleep_until_stopped();
	return 0;
}

class PokeThread {
public:
	explicit PokeThread(Poke *p) : task_(kthread_run(poke_when_asleep, p, "kvtpoke")) {}
	~PokeThread()
	{
		if (!IS_ERR(task_))
			kthread_stop(task_);
	}
	PokeThread(const PokeThread &) = delete;
	PokeThread &operator=(const PokeThread &) = delete;
	bool ok() const { return !IS_ERR(task_); }

private:
	struct task_struct *task_;
};

} // namespace

KTEST(vt_ioctl, requests_and_their_errors)
{
	KtestPrivateFiles files;
	KtestConsoleLine line("kvt51", 50);
	KT_ASSERT(line.ok());
	AutoAtEnd restore(line.vc);
	struct Case {
		unsigned int cmd;
		unsigned long arg;
		long result;
	};
	const Case cases[] = {
		{VT_ACTIVATE, 0, -ENXIO},
		{VT_ACTIVATE, 64, -ENXIO},
		{VT_WAITACTIVE, 0, -ENXIO},
		{VT_WAITACTIVE, 64, -ENXIO},
		{VT_DISALLOCATE, 64, -ENXIO},
		// Automatic switching: nothing to release or acknowledge.
		{VT_RELDISP, 0, -EINVAL},
		{VT_RELDISP, 1, -EINVAL},
		{VT_RELDISP, VT_ACKACQ, -EINVAL},
		{KDSETMODE, 4, -EINVAL},
		{KDMAPDISP, 0, -EINVAL},
		{KDUNMAPDISP, 0, -EINVAL},
		{KDADDIO, GPFIRST - 1, -EINVAL},
		{KDDELIO, GPLAST + 1, -EINVAL},
		{KDSIGACCEPT, 9, -EINVAL},
		{KDSIGACCEPT, 65, -EINVAL},
		{PIO_FONTRESET, 0, -ENOSYS},
		{VT_GETMODE, 0, -EFAULT},
		{VT_SETMODE, 0, -EFAULT},
		{VT_GETSTATE, 0, -EFAULT},
		{VT_OPENQRY, 0, -EFAULT},
		{VT_WAITEVENT, 0, -EFAULT},
		{VT_RESIZE, 0, -EFAULT},
		{VT_RESIZEX, 0, -EFAULT},
		{VT_SETACTIVATE, 0, -EFAULT},
		{VT_GETHIFONTMASK, 0, -EFAULT},
		{KDGETMODE, 0, -EFAULT},
		{KDFONTOP, 0, -EFAULT},
		{GIO_FONTX, 0, -EFAULT},
		// Waiting for the console shown returns at once.
		{VT_WAITACTIVE, static_cast<unsigned long>(fg_console) + 1, 0},
	};
	for (const Case &c : cases)
		KT_EXPECT_EQ(line.ioctl(c.cmd, c.arg), c.result);

	struct vt_mode bad_mode = {2, 0, 0, 0, 0};
	KT_EXPECT_EQ(ioctl_ptr(line, VT_SETMODE, &bad_mode), -EINVAL);
	struct vt_event bad_mask = {0x10, 0, 0, {}};
	KT_EXPECT_EQ(ioctl_ptr(line, VT_WAITEVENT, &bad_mask), -EINVAL);
	struct vt_setactivate bad_console = {64, {}};
	KT_EXPECT_EQ(ioctl_ptr(line, VT_SETACTIVATE, &bad_console), -ENXIO);
	// 400 scan lines in characters of 16 are 25 rows, not 24; and no
	// character is taller than 32. Neither changes a console.
	struct vt_consize mismatch = {24, 0, 400, 16, 0, 0};
	KT_EXPECT_EQ(ioctl_ptr(line, VT_RESIZEX, &mismatch), -EINVAL);
	struct vt_consize too_tall = {0, 0, 400, 33, 0, 0};
	KT_EXPECT_EQ(ioctl_ptr(line, VT_RESIZEX, &too_tall), -EINVAL);
	KT_EXPECT_EQ(line.vc->vc_rows, 25u);

	// Display modes 2 and 3 are text; the mode reads back.
	int mode = -1;
	KT_EXPECT_EQ(line.ioctl(KDSETMODE, KD_GRAPHICS), 0);
	KT_EXPECT_EQ(ioctl_ptr(line, KDGETMODE, &mode), 0);
	KT_EXPECT_EQ(mode, 1);
	KT_EXPECT_EQ(line.ioctl(KDSETMODE, KD_TEXT1), 0);
	KT_EXPECT_EQ(ioctl_ptr(line, KDGETMODE, &mode), 0);
	KT_EXPECT_EQ(mode, 0);

	// Process control: an acknowledgement with no switch pending is
	// accepted, a release is not.
	struct vt_mode process = {VT_PROCESS, 1, SIGUSR1, SIGUSR2, 7};
	KT_ASSERT_EQ(ioctl_ptr(line, VT_SETMODE, &process), 0);
	struct vt_mode got = {};
	KT_EXPECT_EQ(ioctl_ptr(line, VT_GETMODE, &got), 0);
	KT_EXPECT_EQ(got.mode, VT_PROCESS);
	KT_EXPECT_EQ(got.waitv, 1);
	KT_EXPECT_EQ(got.relsig, SIGUSR1);
	KT_EXPECT_EQ(got.acqsig, SIGUSR2);
	KT_EXPECT_EQ(got.frsig, 0);
	KT_EXPECT(line.vc->vt_pid == task_pid(current));
	KT_EXPECT_EQ(line.ioctl(VT_RELDISP, VT_ACKACQ), 0);
	KT_EXPECT_EQ(line.ioctl(VT_RELDISP, 1), -EINVAL);

	struct vt_stat st = {0, 0xBEEF, 0};
	KT_EXPECT_EQ(ioctl_ptr(line, VT_GETSTATE, &st), 0);
	KT_EXPECT_EQ(st.v_active, fg_console + 1);
	KT_EXPECT_EQ(st.v_signal, 0xBEEF);
	KT_EXPECT((st.v_state & 1) != 0);
	unsigned short mask = 0xFFFF;
	KT_EXPECT_EQ(ioctl_ptr(line, VT_GETHIFONTMASK, &mask), 0);
	KT_EXPECT_EQ(mask, line.vc->vc_hi_font_mask);

	// Neither the controlling terminal nor allowed to configure ttys.
	const unsigned int refused[] = {VT_LOCKSWITCH, VT_UNLOCKSWITCH, VT_SETMODE, VT_RELDISP,
					VT_ACTIVATE,   VT_WAITACTIVE,	KDSETMODE,  VT_RESIZE,
					VT_RESIZEX,    VT_SETACTIVATE,	PIO_FONT,   PIO_CMAP};
	long results[sizeof(refused) / sizeof(refused[0])] = {};
	long read_result = -1;
	ktest_without_capabilities([&] {
		for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
			results[i] = line.ioctl(refused[i], 1);
		// Reading needs no permission.
		read_result = ioctl_ptr(line, VT_GETMODE, &got);
	});
	for (long r : results)
		KT_EXPECT_EQ(r, -EPERM);
	KT_EXPECT_EQ(read_result, 0);
}

KTEST(vt_ioctl, first_free_console)
{
	KtestPrivateFiles files;
	KtestConsoleLine line("kvt51", 50);
	KT_ASSERT(line.ok());
	int first = 0;
	KT_ASSERT_EQ(ioctl_ptr(line, VT_OPENQRY, &first), 0);
	KT_ASSERT(first >= 1 && first <= 63);
	// Every console below it has its line open; that one has not.
	auto open = [](int i) {
		const struct vc_data *vc = vc_cons[i].d;
		return vc && vc->port.tty && vc->port.tty->count;
	};
	for (int i = 0; i < first - 1; i++)
		KT_EXPECT(open(i));
	KT_EXPECT(!open(first - 1));
	KT_EXPECT(first != 51);
}

KTEST(vt_ioctl, automatic_switch_wakes_an_event_waiter)
{
	SwitchFixture f;
	KT_ASSERT(f.line.ok());
	if (f.restore.old() == 50)
		KT_SKIP("console 50 is shown already");
	KtestConsoleLine &line = f.line;
	RestoreForeground &restore = f.restore;
	Poke poke = {current, 50, 0};
	struct vt_event ev = {VT_EVENT_SWITCH, 0, 0, {}};
	long ret;
	{
		PokeThread poker(&poke);
		KT_ASSERT(poker.ok());
		ret = ioctl_ptr(line, VT_WAITEVENT, &ev);
	}
	KT_EXPECT_EQ(ret, 0);
	KT_EXPECT_EQ(ev.event, VT_EVENT_SWITCH);
	KT_EXPECT_EQ(ev.oldev, static_cast<unsigned int>(restore.old()) + 1);
	KT_EXPECT_EQ(ev.newev, 51u);
	KT_EXPECT_EQ(fg_console, 50);
	KT_EXPECT_EQ(last_console, restore.old());
	// And back through the requests.
	KT_EXPECT(show(line, restore.old()));
}

namespace {

void wait_for_nothing_is_cut_by_a_signal(struct ktest *__kt, void *)
{
	allow_signal(SIGUSR1);
	KtestPrivateFiles files;
	KtestConsoleLine line("kvt51", 50);
	KT_ASSERT(line.ok());
	Poke poke = {current, -1, SIGUSR1};
	struct vt_event ev = {0, 0, 0, {}};
	long ret;
	{
		PokeThread poker(&poke);
		KT_ASSERT(poker.ok());
		ret = ioctl_ptr(line, VT_WAITEVENT, &ev);
	}
	KT_EXPECT_EQ(ret, -EINTR);
	flush_signals(current);
}

} // namespace

KTEST(vt_ioctl, waiting_for_no_event_ends_only_by_a_signal)
{
	ktest_run_in_process(__kt, wait_for_nothing_is_cut_by_a_signal, nullptr, true);
}

namespace {

void process_controlled_switch(struct ktest *__kt, void *)
{
	allow_signal(SIGUSR1);
	allow_signal(SIGUSR2);
	KtestPrivateFiles files;
	KtestConsoleLine a("kvt52", 51);
	KtestConsoleLine b("kvt53", 52);
	KT_ASSERT(a.ok() && b.ok());
	RestoreForeground restore;
	AutoAtEnd auto_a(a.vc), auto_b(b.vc);
	KT_ASSERT(show(a, 51));

	const struct vt_mode process = {VT_PROCESS, 0, SIGUSR1, SIGUSR2, 0};
	KT_ASSERT_EQ(ioctl_ptr(a, VT_SETMODE, &process), 0);
	KT_ASSERT_EQ(ioctl_ptr(b, VT_SETMODE, &process), 0);
	KT_EXPECT_EQ(a.vc->vt_newvt, -1);

	// The owner is asked to let the display go; refusing keeps it.
	KT_ASSERT_EQ(a.ioctl(VT_ACTIVATE, 53), 0);
	KT_ASSERT(ktest_wait_bounded([] { return signal_pending_of(SIGUSR1); }));
	flush_scheduled_work();
	KT_EXPECT_EQ(fg_console, 51);
	KT_EXPECT_EQ(a.vc->vt_newvt, 52);
	KT_EXPECT_EQ(a.ioctl(VT_RELDISP, 0), 0);
	KT_EXPECT_EQ(a.vc->vt_newvt, -1);
	KT_EXPECT_EQ(fg_console, 51);
	KT_EXPECT(!signal_pending_of(SIGUSR2));
	flush_signals(current);

	// Asked again, it releases: the switch completes at once and the new
	// console's owner is told it has the display.
	KT_ASSERT_EQ(a.ioctl(VT_ACTIVATE, 53), 0);
	KT_ASSERT(ktest_wait_bounded([] { return signal_pending_of(SIGUSR1); }));
	flush_scheduled_work();
	KT_EXPECT_EQ(fg_console, 51);
	KT_EXPECT_EQ(a.ioctl(VT_RELDISP, 1), 0);
	KT_EXPECT_EQ(fg_console, 52);
	KT_EXPECT_EQ(a.vc->vt_newvt, -1);
	KT_EXPECT(signal_pending_of(SIGUSR2));
	KT_EXPECT_EQ(b.ioctl(VT_RELDISP, VT_ACKACQ), 0);
	flush_signals(current);

	// An owner that cannot be signalled gives the console back to
	// automatic switching, and the switch goes ahead.
	{
		ConsoleLockGuard guard;
		b.vc->vt_mode.relsig = 65;
	}
	KT_ASSERT_EQ(b.ioctl(VT_ACTIVATE, 52), 0);
	// The switch shows the console first and tells a's owner after
	// (SIGUSR2: it acquires the display), from the switching work.
	KT_EXPECT(ktest_wait_bounded([] { return READ_ONCE(fg_console) == 51 && signal_pending_of(SIGUSR2); }));
	KT_EXPECT_EQ(b.vc->vt_mode.mode, VT_AUTO);
	KT_EXPECT(b.vc->vt_pid == nullptr);
	flush_signals(current);
}

} // namespace

KTEST(vt_ioctl, process_controlled_switch_waits_for_the_release)
{
	ktest_run_in_process(__kt, process_controlled_switch, nullptr, true);
}

KTEST(vt_ioctl, locked_switching_refuses_a_switch)
{
	SwitchFixture f;
	KT_ASSERT(f.line.ok());
	if (f.restore.old() == 50)
		KT_SKIP("console 50 is shown already");
	KtestConsoleLine &line = f.line;
	RestoreForeground &restore = f.restore;
	KT_ASSERT_EQ(line.ioctl(VT_LOCKSWITCH, 0), 0);
	KT_EXPECT_EQ(line.ioctl(VT_ACTIVATE, 51), 0);
	flush_scheduled_work();
	KT_EXPECT_EQ(fg_console, restore.old());
	{
		ConsoleLockGuard guard;
		KT_EXPECT_EQ(set_console(50), -EINVAL);
	}
	KT_ASSERT_EQ(line.ioctl(VT_UNLOCKSWITCH, 0), 0);
	KT_EXPECT(show(line, 50));
}

KTEST(vt_ioctl, freeing_busy_and_idle_consoles)
{
	KtestPrivateFiles files;
	KtestConsoleLine line("kvt51", 50);
	KT_ASSERT(line.ok());
	// Open, and shown: busy.
	KT_EXPECT_EQ(line.ioctl(VT_DISALLOCATE, 51), -EBUSY);
	KT_EXPECT_EQ(line.ioctl(VT_DISALLOCATE, static_cast<unsigned long>(fg_console) + 1), -EBUSY);
	KT_EXPECT(vc_cons_allocated(50));

	// Allocated but idle: freed, one by one or with every unused one, the
	// last console among them.
	constexpr unsigned int last = MAX_NR_CONSOLES - 1;
	const unsigned long frees[] = {54, 0};
	for (unsigned long arg : frees) {
		{
			ConsoleLockGuard guard;
			KT_ASSERT(!vc_cons_allocated(53));
			KT_ASSERT_EQ(vc_allocate(53), 0);
			if (arg == 0) {
				KT_ASSERT(!vc_cons_allocated(last));
				KT_ASSERT_EQ(vc_allocate(last), 0);
			}
		}
		KT_EXPECT_EQ(line.ioctl(VT_DISALLOCATE, arg), 0);
		KT_EXPECT(!vc_cons_allocated(53));
		if (arg == 0)
			KT_EXPECT(!vc_cons_allocated(last));
		KT_EXPECT(vc_cons_allocated(50));
		KT_EXPECT(vc_cons_allocated(0));
	}
	// Holding the selection: busy, until the selection is elsewhere.
	struct vc_data *held;
	{
		ConsoleLockGuard guard;
		KT_ASSERT_EQ(vc_allocate(53), 0);
		held = sel_cons;
		sel_cons = vc_cons[53].d;
	}
	KT_EXPECT_EQ(line.ioctl(VT_DISALLOCATE, 54), -EBUSY);
	KT_EXPECT_EQ(line.ioctl(VT_DISALLOCATE, 0), 0);
	KT_EXPECT(vc_cons_allocated(53));
	{
		ConsoleLockGuard guard;
		sel_cons = held;
	}
	KT_EXPECT_EQ(line.ioctl(VT_DISALLOCATE, 54), 0);
	KT_EXPECT(!vc_cons_allocated(53));
	// A console that does not exist is no error.
	KT_EXPECT_EQ(line.ioctl(VT_DISALLOCATE, 54), 0);
}

namespace {

// An old-form font request from a thread of its own on a line's tty,
// made once the case says go.
struct FontRequest {
	struct tty_struct *tty;
	long result;
	int go; // each flag: release and acquire
	int started;
	int done;
};

int font_request_thread(void *arg)
{
	auto *r = static_cast<FontRequest *>(arg);
	ktest_wait_until([r] { return __atomic_load_n(&r->go, __ATOMIC_ACQUIRE) != 0; });
	__atomic_store_n(&r->started, 1, __ATOMIC_RELEASE);
	r->result = vt_ioctl(r->tty, GIO_FONT, 0);
	__atomic_store_n(&r->done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// A request on the foreground console that waits for the console lock
// while that console is switched away from and freed acts on the console
// shown when it gets the lock, never on the freed one.
KTEST(vt_ioctl, old_font_request_outlives_a_freed_foreground_console)
{
	KtestOwnConsole gone(53);
	KT_ASSERT(gone.vc != nullptr);
	SwitchFixture f;
	KT_ASSERT(f.line.ok());
	struct tty_struct *tty = ktest_tty_of_fd(f.line.fd());
	KT_ASSERT(tty != nullptr);
	KT_ASSERT(show(f.line, 53));

	FontRequest r = {tty, 0, 0, 0, 0};
	struct task_struct *t = kthread_run(font_request_thread, &r, "kvtfont");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	struct vc_data *removed = nullptr;
	auto stop_thread = [&] {
		__atomic_store_n(&r.go, 1, __ATOMIC_RELEASE);
		kthread_stop(t);
		put_task_struct(t);
		kfree(removed);
	};
	ScopeExit<decltype(stop_thread)> stopped(stop_thread);
	{
		ConsoleLockGuard guard;
		__atomic_store_n(&r.go, 1, __ATOMIC_RELEASE);
		KT_ASSERT(ktest_wait_bounded([&] {
			return __atomic_load_n(&r.started, __ATOMIC_ACQUIRE) &&
			       __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) == TASK_UNINTERRUPTIBLE;
		}));
		KT_ASSERT(!__atomic_load_n(&r.done, __ATOMIC_ACQUIRE));
		// Console 50 is shown and 53 is gone before the request runs; a
		// request that still held 53 would find it in graphics mode.
		change_console(vc_cons[50].d);
		KT_ASSERT_EQ(fg_console, 50);
		removed = vc_deallocate(53);
		gone.vc = nullptr;
		KT_ASSERT(removed != nullptr);
		removed->vc_mode = KD_GRAPHICS;
	}
	KT_ASSERT(ktest_wait_bounded([&] { return __atomic_load_n(&r.done, __ATOMIC_ACQUIRE) != 0; }));
	KT_EXPECT(r.result != -EINVAL);
	KT_EXPECT_EQ(r.result, vt_ioctl(tty, GIO_FONT, 0));
}

KTEST(vt_ioctl, suspend_switch_and_its_switch_off)
{
	KtestOwnConsole sc(53);
	KT_ASSERT(sc.vc != nullptr);
	RestoreForeground restore;
	if (restore.old() == 53)
		KT_SKIP("console 53 is shown already");
	pm_set_vt_switch(0);
	KT_EXPECT_EQ(vt_move_to_console(53, 1), 0);
	KT_EXPECT_EQ(fg_console, restore.old());
	pm_set_vt_switch(1);
	KT_EXPECT_EQ(vt_move_to_console(53, 1), restore.old());
	KT_EXPECT_EQ(fg_console, 53);
	KT_EXPECT_EQ(vt_move_to_console(static_cast<unsigned int>(restore.old()), 0), 53);
	KT_EXPECT_EQ(fg_console, restore.old());
}
