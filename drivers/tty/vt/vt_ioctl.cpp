// The ioctls of the virtual-console ttys, and the switching between
// consoles they drive: automatic switching, and process-controlled
// switching where the owner of the foreground console is asked to let it
// go (its release signal) and the new console's owner is told it has it
// (its acquire signal). Also the queue of console events programs wait
// on, freeing consoles, the secure-attention work and the switch used
// around suspend.
//
// The switching state of a console (vt_mode, vt_pid, vt_newvt, vc_mode)
// is guarded by the console lock, and the whole switch runs under it.
// The event waiters are guarded by vt_event_lock alone, which posting
// takes with interrupts saved and never sleeps under, so that the console
// code may post with the console lock held and interrupts off.
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kbd_kern.h>
#include <varno/list.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/selection.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/tty.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/uaccess.h>
#include <varno/vt_kern.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <asm/i8253.h>
#include <asm/syscall.h>

#include <uapi/varno/kd.h>
#include <uapi/varno/vt.h>

#include "vt_internal.h"
#include "vt_rules.h"
#include "keyboard_rules.h"

extern "C" {
// Set by VT_LOCKSWITCH and cleared by VT_UNLOCKSWITCH, both under the
// console lock; set_console reads it from the keyboard's interrupt
// without the lock, so it is written and read once.
constinit char vt_dont_switch;
}
EXPORT_SYMBOL(vt_dont_switch);

// Cleared through pm_set_vt_switch: suspend then leaves the foreground
// console alone. Console lock.
static constinit int disable_vt_switch;

// ---- Events ---------------------------------------------------------

// One waiter of VT_WAITEVENT or vt_waitactive, on its caller's stack for
// the length of one wait.
struct vt_event_wait {
	struct list_head list; // in vt_events; vt_event_lock
	struct vt_event event; // the mask waited for, then the event; vt_event_lock
	int done; // set under vt_event_lock, read by the waiter
};

static constinit spinlock_t vt_event_lock = __SPIN_LOCK_UNLOCKED(vt_event_lock);
static constinit struct list_head vt_events = LIST_HEAD_INIT(vt_events); // vt_event_lock
static constinit wait_queue_head_t vt_event_waitqueue = __WAIT_QUEUE_HEAD_INITIALIZER(vt_event_waitqueue);

extern "C" void vt_event_post(unsigned int event, unsigned int old, unsigned int new_console)
{
	bool wake = false;
	{
		SpinLockIrqSaveGuard guard(vt_event_lock);
		struct vt_event_wait *ve;
		list_for_each_entry(ve, &vt_events, list) {
			if (!(ve->event.event & event))
				continue;
			ve->event.event = event;
			ve->event.oldev = old + 1;
			ve->event.newev = new_console + 1;
			WRITE_ONCE(ve->done, 1);
			wake = true;
		}
	}
	if (wake)
		wake_up_interruptible_all(&vt_event_waitqueue);
}
EXPORT_SYMBOL_GPL(vt_event_post);

// A waiter queued for the events of its mask: dequeued again however the
// wait ends.
class VtEventWaiter {
public:
	explicit VtEventWaiter(unsigned int mask)
	{
		wait_.event = {};
		wait_.event.event = mask;
		wait_.done = 0;
		SpinLockIrqSaveGuard guard(vt_event_lock);
		list_add(&wait_.list, &vt_events);
	}
	~VtEventWaiter()
	{
		SpinLockIrqSaveGuard guard(vt_event_lock);
		list_del(&wait_.list);
	}
	VtEventWaiter(const VtEventWaiter &) = delete;
	VtEventWaiter &operator=(const VtEventWaiter &) = delete;

	// Asleep until an event is posted to it; false when a signal came
	// first.
	bool wait()
	{
		(void)wait_event_interruptible(vt_event_waitqueue, READ_ONCE(wait_.done) != 0);
		return READ_ONCE(wait_.done) != 0;
	}
	// The event, once wait() has returned true.
	struct vt_event event()
	{
		SpinLockIrqSaveGuard guard(vt_event_lock);
		return wait_.event;
	}

private:
	struct vt_event_wait wait_;
};

static int vt_event_wait_ioctl(struct vt_event __user *event)
{
	struct vt_event ev;
	if (copy_from_user(&ev, event, sizeof(ev)))
		return -EFAULT;
	if (ev.event & ~VT_MAX_EVENT)
		return -EINVAL;
	struct vt_event got;
	{
		VtEventWaiter waiter(ev.event);
		if (!waiter.wait())
			return -EINTR;
		got = waiter.event();
	}
	return copy_to_user(event, &got, sizeof(got)) ? -EFAULT : 0;
}

extern "C" int vt_waitactive(int n)
{
	for (;;) {
		VtEventWaiter waiter(VT_EVENT_SWITCH);
		if (n == READ_ONCE(fg_console) + 1)
			return 0;
		if (!waiter.wait())
			return -EINTR;
		if (waiter.event().newev == static_cast<unsigned int>(n))
			return 0;
	}
}

// ---- Switching ------------------------------------------------------

extern "C" void reset_vc(struct vc_data *vc)
{
	vc->vc_mode = KD_TEXT;
	vt_reset_unicode(vc->vc_num);
	vc->vt_mode = {};
	vc->vt_mode.mode = VT_AUTO;
	put_pid(vc->vt_pid);
	vc->vt_pid = nullptr;
	vc->vt_newvt = -1;
	if (!in_interrupt())
		reset_palette(vc);
}

// Tells a console's owner through one of its signals; false when the
// owner is gone (or the signal cannot be sent).
static bool signal_owner(const struct vc_data *vc, short sig)
{
	return vc->vt_pid && kill_pid(vc->vt_pid, sig, 1) == 0;
}

// The screen follows the display mode of the console now shown.
static void follow_display_mode(const struct vc_data *vc, unsigned char old_vc_mode)
{
	if (old_vc_mode == vc->vc_mode)
		return;
	if (vc->vc_mode == KD_TEXT)
		do_unblank_screen(1);
	else
		do_blank_screen(1);
}

extern "C" void complete_change_console(struct vc_data *vc)
{
	warn_console_unlocked();
	const int old = fg_console;
	last_console = old;
	const unsigned char old_vc_mode = vc_cons[old].d ? vc_cons[old].d->vc_mode : KD_TEXT;
	redraw_screen(vc, 1);
	follow_display_mode(vc, old_vc_mode);
	if (vc->vt_mode.mode == VT_PROCESS && !signal_owner(vc, vc->vt_mode.acqsig)) {
		// The new owner is gone: the console is automatic again, and in
		// text mode.
		reset_vc(vc);
		follow_display_mode(vc, old_vc_mode);
	}
	vt_event_post(VT_EVENT_SWITCH, static_cast<unsigned int>(old), vc->vc_num);
}

extern "C" void change_console(struct vc_data *new_vc)
{
	warn_console_unlocked();
	if (!new_vc || new_vc->vc_num == fg_console || vt_dont_switch)
		return;
	struct vc_data *vc = vc_cons[fg_console].d;
	if (vc && vc->vt_mode.mode == VT_PROCESS) {
		// The target is noted before the owner can answer.
		vc->vt_newvt = new_vc->vc_num;
		if (signal_owner(vc, vc->vt_mode.relsig))
			return;
		// The owner is gone: switch as if the console were automatic.
		reset_vc(vc);
	}
	// A program drawing on an automatic console in graphics mode keeps it.
	if (vc && vc->vc_mode == KD_GRAPHICS)
		return;
	complete_change_console(new_vc);
}

// VT_RELDISP, on the console whose owner answers.
static int vt_release_display(struct vc_data *vc, unsigned long arg)
{
	ConsoleLockGuard guard;
	if (vc->vt_mode.mode != VT_PROCESS)
		return -EINVAL;
	if (vc->vt_newvt < 0)
		return arg == VT_ACKACQ ? 0 : -EINVAL;
	const int newvt = vc->vt_newvt;
	vc->vt_newvt = -1;
	if (arg == 0)
		return 0;
	int ret = vc_allocate(static_cast<unsigned int>(newvt));
	if (ret)
		return ret;
	complete_change_console(vc_cons[newvt].d);
	return 0;
}

// The caller's process becomes the owner of vc, in mode.
static void set_vt_owner_locked(struct vc_data *vc, const struct vt_mode &mode)
{
	warn_console_unlocked();
	vc->vt_mode = mode;
	vc->vt_mode.frsig = 0;
	put_pid(vc->vt_pid);
	vc->vt_pid = get_pid(task_pid(current));
}

extern "C" void vc_SAK(struct work_struct *work)
{
	struct vc *vc_con = container_of(work, struct vc, SAK_work);
	ConsoleLockGuard guard;
	struct vc_data *vc = vc_con->d;
	if (!vc)
		return;
	if (vc->port.tty)
		__do_SAK(vc->port.tty);
	reset_vc(vc);
}

extern "C" void pm_set_vt_switch(int do_switch)
{
	ConsoleLockGuard guard;
	disable_vt_switch = !do_switch;
}
EXPORT_SYMBOL(pm_set_vt_switch);

extern "C" int vt_move_to_console(unsigned int vt, int alloc)
{
	int prev;
	{
		ConsoleLockGuard guard;
		if (disable_vt_switch)
			return 0;
		prev = fg_console;
		if (alloc && vc_allocate(vt))
			return -ENOSPC;
		if (set_console(static_cast<int>(vt)))
			return -EIO;
	}
	if (vt_waitactive(static_cast<int>(vt) + 1)) {
		pr_debug("Suspend: Can't switch VCs.");
		return -EINTR;
	}
	return prev;
}

// ---- Freeing consoles -----------------------------------------------

// Console i's tty is open: the console is in use. The console lock keeps
// the console from being freed under the look; the tty is read without
// its own lock, as a snapshot.
static bool vt_in_use_locked(unsigned int i)
{
	warn_console_unlocked();
	const struct vc_data *vc = vc_cons[i].d;
	const struct tty_struct *tty = vc ? READ_ONCE(vc->port.tty) : nullptr;
	return tty && READ_ONCE(tty->count) != 0;
}

// Not to be freed: shown, or with a tty at all. A tty whose last close
// is still under way has no opens left but still points at the console
// (its shutdown clears the port's tty under the console lock), so it
// counts as busy too.
static bool vt_busy(unsigned int i)
{
	const struct vc_data *vc = vc_cons[i].d;
	return (vc && (vc->port.tty || vc == sel_cons)) || static_cast<int>(i) == fg_console;
}

// A console taken out of the table: its port and memory go after the
// console lock is dropped.
static void vt_free_console(struct vc_data *vc)
{
	tty_port_destroy(&vc->port);
	kfree(vc);
}

static int vt_disallocate(unsigned int vc_num)
{
	struct vc_data *vc = nullptr;
	{
		ConsoleLockGuard guard;
		if (vt_busy(vc_num))
			return -EBUSY;
		if (vc_num)
			vc = vc_deallocate(vc_num);
	}
	if (vc)
		vt_free_console(vc);
	return 0;
}

// Every console but the first that is not busy, the last one included.
static void vt_disallocate_all()
{
	struct vc_data *gone[MAX_NR_CONSOLES] = {};
	{
		ConsoleLockGuard guard;
		for (unsigned int i = 1; i < MAX_NR_CONSOLES; i++)
			if (!vt_busy(i))
				gone[i] = vc_deallocate(i);
	}
	for (struct vc_data *vc : gone)
		if (vc)
			vt_free_console(vc);
}

// ---- Resizing -------------------------------------------------------

static int vt_resize_all(const struct vt_sizes __user *sizes)
{
	unsigned short rows, cols;
	if (get_user(rows, &sizes->v_rows) || get_user(cols, &sizes->v_cols))
		return -EFAULT;
	ConsoleLockGuard guard;
	for (struct vc &entry : vc_cons) {
		if (!entry.d)
			continue;
		entry.d->vc_resize_user = 1;
		vc_resize(entry.d, cols, rows);
	}
	return 0;
}

static int vt_resizex(struct vc_data *vc, const struct vt_consize __user *cs)
{
	struct vt_consize v;
	if (copy_from_user(&v, cs, sizeof(v)))
		return -EFAULT;
	vt_rules::Consize g = {v.v_rows, v.v_cols, v.v_vlin, v.v_clin, v.v_vcol, v.v_ccol};
	if (!vt_rules::consize_geometry(g, vc->vc_scan_lines))
		return -EINVAL;
	for (struct vc &entry : vc_cons) {
		ConsoleLockGuard guard;
		struct vc_data *each = entry.d;
		if (!each)
			continue;
		if (g.vlin)
			each->vc_scan_lines = g.vlin;
		if (g.clin)
			each->vc_font.height = g.clin;
		each->vc_resize_user = 1;
		vc_resize(each, g.cols, g.rows);
	}
	return 0;
}

// ---- Display mode, video ports, fonts -------------------------------

static int vt_set_display_mode(struct vc_data *vc, unsigned long arg)
{
	unsigned char mode;
	switch (arg) {
	case KD_GRAPHICS:
		mode = KD_GRAPHICS;
		break;
	case KD_TEXT0:
	case KD_TEXT1:
	case KD_TEXT:
		mode = KD_TEXT;
		break;
	default:
		return -EINVAL;
	}
	ConsoleLockGuard guard;
	if (vc->vc_mode == mode)
		return 0;
	vc->vc_mode = mode;
	if (vc->vc_num != fg_console)
		return 0;
	if (mode == KD_TEXT)
		do_unblank_screen(1);
	else
		do_blank_screen(1);
	return 0;
}

// Grants (on) or revokes the caller's access to ports first..first+count-1.
static int vt_video_ports(unsigned long first, unsigned long count, bool on)
{
	return sys_ioperm(first, count, on ? 1 : 0) ? -ENXIO : 0;
}

// The old font requests act on the foreground console, 8 pixels wide.
// Any caller may ask, from any console, while another switches away from
// the foreground console and frees it: the console is looked up only
// under the console lock, each time the operation takes it.
static int vt_old_font_op(unsigned int op, unsigned int flags, unsigned int height, unsigned int charcount,
			  unsigned char __user *data, struct console_font_op *out)
{
	struct console_font_op fop = {op, flags, 8, height, charcount, 0, data};
	int ret = con_font_op_foreground(&fop);
	if (out)
		*out = fop;
	return ret;
}

// GIO_FONTX and PIO_FONTX, given the caller's record; the size found is
// written back to the caller's count and height.
static int vt_font_with_size(unsigned int cmd, unsigned short charcount, unsigned short charheight,
			     unsigned char __user *data, unsigned short *out_count, unsigned short *out_height)
{
	struct console_font_op fop;
	unsigned int op = cmd == PIO_FONTX ? KD_FONT_OP_SET : KD_FONT_OP_GET;
	int ret = vt_old_font_op(op, KD_FONT_FLAG_OLD, charheight, charcount, data, &fop);
	if (ret)
		return ret;
	*out_count = static_cast<unsigned short>(fop.charcount);
	*out_height = static_cast<unsigned short>(fop.height);
	return 0;
}

// The caller may change the console: the tty is its controlling
// terminal, or it may configure ttys.
static bool vt_ioctl_perm(struct tty_struct *tty)
{
	return current->signal->tty == tty || capable(CAP_SYS_TTY_CONFIG);
}

// Loading a Unicode font map needs `perm`; reading one needs it unless the
// console is the foreground one.
static bool unimap_perm(struct tty_struct *tty, const struct vc_data *vc, unsigned int cmd)
{
	return vt_ioctl_perm(tty) || (cmd == GIO_UNIMAP && fg_console == vc->vc_num);
}

// The Unicode font map requests, given the user's count and entries
// pointer and where the full count goes back.
static int do_unimap_ioctl(unsigned int cmd, struct vc_data *vc, unsigned short ct, struct unipair __user *entries,
			   unsigned short __user *uct)
{
	if (entries && !access_ok(entries, size_t{ct} * sizeof(struct unipair)))
		return -EFAULT;
	if (cmd == PIO_UNIMAP)
		return con_set_unimap(vc, ct, entries);
	return con_get_unimap(vc, ct, uct, entries);
}

// The screen-map and Unicode-map requests; -ENOIOCTLCMD for any other.
static int vt_map_ioctl(struct tty_struct *tty, struct vc_data *vc, unsigned int cmd, unsigned long arg)
{
	bool perm = vt_ioctl_perm(tty);
	void __user *up = reinterpret_cast<void __user *>(arg);
	switch (cmd) {
	case GIO_SCRNMAP:
		return con_get_trans_old(static_cast<unsigned char __user *>(up));
	case PIO_SCRNMAP:
		if (!perm)
			return -EPERM;
		return con_set_trans_old(static_cast<unsigned char __user *>(up));
	case GIO_UNISCRNMAP:
		return con_get_trans_new(static_cast<unsigned short __user *>(up));
	case PIO_UNISCRNMAP:
		if (!perm)
			return -EPERM;
		return con_set_trans_new(static_cast<unsigned short __user *>(up));
	case PIO_UNIMAPCLR: {
		if (!perm)
			return -EPERM;
		struct unimapinit ui;
		if (copy_from_user(&ui, up, sizeof(ui)))
			return -EFAULT;
		// An empty map that cannot be made is reported, not hidden.
		return con_clear_unimap(vc, &ui);
	}
	case GIO_UNIMAP:
	case PIO_UNIMAP: {
		if (!unimap_perm(tty, vc, cmd))
			return -EPERM;
		auto *ud = static_cast<struct unimapdesc __user *>(up);
		struct unimapdesc tmp;
		if (copy_from_user(&tmp, ud, sizeof(tmp)))
			return -EFAULT;
		return do_unimap_ioctl(cmd, vc, tmp.entry_ct, tmp.entries, &ud->entry_ct);
	}
	case PIO_FONTRESET:
		if (!perm)
			return -EPERM;
		return -ENOSYS;
	default:
		return -ENOIOCTLCMD;
	}
}

// The keyboard's commands; -ENOIOCTLCMD for any other.
static int vt_keyboard_ioctl(struct tty_struct *tty, struct vc_data *vc, unsigned int cmd, unsigned long arg,
			     bool perm)
{
	int console = vc->vc_num;
	void __user *up = reinterpret_cast<void __user *>(arg);
	switch (cmd) {
	case KDSETSOUND:
		if (!perm)
			return -EPERM;
		{
			keyboard_rules::Tone t = keyboard_rules::sound_of(arg, PIT_TICK_RATE);
			kd_mksound(t.hz, t.ticks);
		}
		return 0;
	case KDSETTONE: {
		if (!perm)
			return -EPERM;
		keyboard_rules::Tone t = keyboard_rules::tone_of(arg, HZ, PIT_TICK_RATE);
		kd_mksound(t.hz, t.ticks);
		return 0;
	}
	case KDGKBTYPE:
		return put_user(KB_101, static_cast<unsigned char __user *>(up)) ? -EFAULT : 0;
	case KDGKBMODE:
		return put_user(vt_do_kdgkbmode(console), static_cast<int __user *>(up)) ? -EFAULT : 0;
	case KDSKBMODE: {
		if (!perm)
			return -EPERM;
		int ret = vt_do_kdskbmode(console, arg);
		if (ret == 0)
			tty_ldisc_flush(tty);
		return ret;
	}
	case KDGKBMETA:
		return put_user(vt_do_kdgkbmeta(console), static_cast<int __user *>(up)) ? -EFAULT : 0;
	case KDSKBMETA:
		return vt_do_kdskbmeta(console, arg);
	case KDGETKEYCODE:
	case KDSETKEYCODE:
		return vt_do_kbkeycode_ioctl(static_cast<int>(cmd), static_cast<struct kbkeycode __user *>(up),
					     perm && capable(CAP_SYS_TTY_CONFIG));
	case KDGKBENT:
	case KDSKBENT:
		return vt_do_kdsk_ioctl(static_cast<int>(cmd), static_cast<struct kbentry __user *>(up), perm, console);
	case KDGKBSENT:
	case KDSKBSENT:
		return vt_do_kdgkb_ioctl(static_cast<int>(cmd), static_cast<struct kbsentry __user *>(up), perm);
	case KDGKBDIACR:
	case KDGKBDIACRUC:
	case KDSKBDIACR:
	case KDSKBDIACRUC:
		return vt_do_diacrit(cmd, up, perm);
	case KDGKBLED:
	case KDSKBLED:
	case KDGETLED:
	case KDSETLED:
		return vt_do_kdskled(console, static_cast<int>(cmd), arg, perm);
	case KDSIGACCEPT: {
		if (!perm || !capable(CAP_KILL))
			return -EPERM;
		if (!valid_signal(arg) || arg < 1 || arg == SIGKILL)
			return -EINVAL;
		struct pid *old;
		{
			SpinLockIrqGuard guard(vt_spawn_con.lock);
			old = vt_spawn_con.pid;
			vt_spawn_con.pid = get_pid(task_pid(current));
			vt_spawn_con.sig = static_cast<int>(arg);
		}
		put_pid(old);
		return 0;
	}
	case KDKBDRATE: {
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		struct kbd_repeat kbrep;
		if (copy_from_user(&kbrep, up, sizeof(kbrep)))
			return -EFAULT;
		int ret = kbd_rate(&kbrep);
		if (ret)
			return ret;
		return copy_to_user(up, &kbrep, sizeof(kbrep)) ? -EFAULT : 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

static bool is_map_ioctl(unsigned int cmd)
{
	switch (cmd) {
	case GIO_SCRNMAP:
	case PIO_SCRNMAP:
	case GIO_UNISCRNMAP:
	case PIO_UNISCRNMAP:
	case PIO_UNIMAPCLR:
	case GIO_UNIMAP:
	case PIO_UNIMAP:
	case PIO_FONTRESET:
		return true;
	default:
		return false;
	}
}

// The display requests: I/O ports, text or graphics mode; -ENOIOCTLCMD
// for any other.
static int vt_display_ioctl(struct tty_struct *tty, struct vc_data *vc, unsigned int cmd, unsigned long arg,
			    bool perm)
{
	void __user *up = reinterpret_cast<void __user *>(arg);
	switch (cmd) {
	case TIOCVARNO:
		return tiocvarno(tty, arg);
	case KDADDIO:
	case KDDELIO:
		if (arg < GPFIRST || arg > GPLAST)
			return -EINVAL;
		return vt_video_ports(arg, 1, cmd == KDADDIO);
	case KDENABIO:
	case KDDISABIO:
		return vt_video_ports(GPFIRST, GPNUM, cmd == KDENABIO);
	case KDSETMODE:
		if (!perm)
			return -EPERM;
		return vt_set_display_mode(vc, arg);
	case KDGETMODE:
		return put_user(static_cast<int>(vc->vc_mode), static_cast<int __user *>(up)) ? -EFAULT : 0;
	case KDMAPDISP:
	case KDUNMAPDISP:
		return -EINVAL;
	default:
		return -ENOIOCTLCMD;
	}
}

// The font and colour-map requests; -ENOIOCTLCMD for any other.
static int vt_font_ioctl(struct vc_data *vc, unsigned int cmd, unsigned long arg, bool perm)
{
	void __user *up = reinterpret_cast<void __user *>(arg);
	switch (cmd) {
	case GIO_FONT:
		return vt_old_font_op(KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 32, 256, static_cast<unsigned char __user *>(up),
				      nullptr);
	case PIO_FONT:
		if (!perm)
			return -EPERM;
		return vt_old_font_op(KD_FONT_OP_SET, KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC, 0, 256,
				      static_cast<unsigned char __user *>(up), nullptr);
	case GIO_FONTX:
	case PIO_FONTX: {
		if (cmd == PIO_FONTX && !perm)
			return -EPERM;
		auto *desc = static_cast<struct consolefontdesc __user *>(up);
		struct consolefontdesc d;
		if (copy_from_user(&d, desc, sizeof(d)))
			return -EFAULT;
		int ret = vt_font_with_size(cmd, d.charcount, d.charheight, reinterpret_cast<unsigned char __user *>(d.chardata),
					    &d.charcount, &d.charheight);
		if (ret || cmd == PIO_FONTX)
			return ret;
		return copy_to_user(desc, &d, sizeof(d)) ? -EFAULT : 0;
	}
	case GIO_CMAP:
		return con_get_cmap(static_cast<unsigned char __user *>(up));
	case PIO_CMAP:
		if (!perm)
			return -EPERM;
		return con_set_cmap(static_cast<unsigned char __user *>(up));
	case KDFONTOP: {
		struct console_font_op op;
		if (copy_from_user(&op, up, sizeof(op)))
			return -EFAULT;
		if (!perm && op.op != KD_FONT_OP_GET)
			return -EPERM;
		int ret = con_font_op(vc, &op);
		if (ret)
			return ret;
		return copy_to_user(up, &op, sizeof(op)) ? -EFAULT : 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

// The virtual-terminal requests: modes, state, switching, allocation and
// sizes; -ENOIOCTLCMD for any other.
static int vt_terminal_ioctl(struct vc_data *vc, unsigned int cmd, unsigned long arg, bool perm)
{
	void __user *up = reinterpret_cast<void __user *>(arg);
	switch (cmd) {
	case VT_OPENQRY: {
		unsigned int i = 0;
		{
			ConsoleLockGuard guard;
			while (i < MAX_NR_CONSOLES && vt_in_use_locked(i))
				i++;
		}
		int first = i < MAX_NR_CONSOLES ? static_cast<int>(i) + 1 : -1;
		return put_user(first, static_cast<int __user *>(up)) ? -EFAULT : 0;
	}
	case VT_GETMODE: {
		struct vt_mode mode;
		{
			ConsoleLockGuard guard;
			mode = vc->vt_mode;
		}
		return copy_to_user(up, &mode, sizeof(mode)) ? -EFAULT : 0;
	}
	case VT_SETMODE: {
		if (!perm)
			return -EPERM;
		struct vt_mode mode;
		if (copy_from_user(&mode, up, sizeof(mode)))
			return -EFAULT;
		if (mode.mode != VT_AUTO && mode.mode != VT_PROCESS)
			return -EINVAL;
		ConsoleLockGuard guard;
		set_vt_owner_locked(vc, mode);
		vc->vt_newvt = -1;
		return 0;
	}
	case VT_GETSTATE: {
		auto *stat = static_cast<struct vt_stat __user *>(up);
		unsigned short state = 1;
		{
			ConsoleLockGuard guard;
			for (unsigned int i = 0; i < 15; i++)
				if (vt_in_use_locked(i))
					state = static_cast<unsigned short>(state | (1u << (i + 1)));
		}
		unsigned short active = static_cast<unsigned short>(READ_ONCE(fg_console) + 1);
		if (put_user(active, &stat->v_active) || put_user(state, &stat->v_state))
			return -EFAULT;
		return 0;
	}
	case VT_RELDISP:
		if (!perm)
			return -EPERM;
		return vt_release_display(vc, arg);
	case VT_ACTIVATE: {
		if (!perm)
			return -EPERM;
		if (arg == 0 || arg > MAX_NR_CONSOLES)
			return -ENXIO;
		const unsigned int target = static_cast<unsigned int>(arg - 1);
		{
			ConsoleLockGuard guard;
			int ret = vc_allocate(target);
			if (ret)
				return ret;
			set_console(static_cast<int>(target));
		}
		return 0;
	}
	case VT_SETACTIVATE: {
		if (!perm)
			return -EPERM;
		struct vt_setactivate sa;
		if (copy_from_user(&sa, up, sizeof(sa)))
			return -EFAULT;
		if (sa.console == 0 || sa.console > MAX_NR_CONSOLES)
			return -ENXIO;
		const unsigned int target = sa.console - 1;
		{
			ConsoleLockGuard guard;
			int ret = vc_allocate(target);
			if (ret)
				return ret;
			set_vt_owner_locked(vc_cons[target].d, sa.mode);
		}
		set_console(static_cast<int>(target));
		return 0;
	}
	case VT_WAITACTIVE:
		if (!perm)
			return -EPERM;
		if (arg == 0 || arg > MAX_NR_CONSOLES)
			return -ENXIO;
		return vt_waitactive(static_cast<int>(arg));
	case VT_DISALLOCATE:
		if (arg > MAX_NR_CONSOLES)
			return -ENXIO;
		if (arg == 0) {
			vt_disallocate_all();
			return 0;
		}
		return vt_disallocate(static_cast<unsigned int>(arg - 1));
	case VT_RESIZE:
		if (!perm)
			return -EPERM;
		return vt_resize_all(static_cast<const struct vt_sizes __user *>(up));
	case VT_RESIZEX:
		if (!perm)
			return -EPERM;
		return vt_resizex(vc, static_cast<const struct vt_consize __user *>(up));
	case VT_LOCKSWITCH:
	case VT_UNLOCKSWITCH:
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		{
			ConsoleLockGuard guard;
			WRITE_ONCE(vt_dont_switch, cmd == VT_LOCKSWITCH ? 1 : 0);
		}
		return 0;
	case VT_GETHIFONTMASK:
		return put_user(vc->vc_hi_font_mask, static_cast<unsigned short __user *>(up)) ? -EFAULT : 0;
	case VT_WAITEVENT:
		return vt_event_wait_ioctl(static_cast<struct vt_event __user *>(up));
	default:
		return -ENOIOCTLCMD;
	}
}

// The display, console-map, font, colour-map and virtual-terminal
// requests; -ENOIOCTLCMD for any other.
static int vt_console_ioctl(struct tty_struct *tty, struct vc_data *vc, unsigned int cmd, unsigned long arg)
{
	const bool perm = vt_ioctl_perm(tty);
	int ret = vt_display_ioctl(tty, vc, cmd, arg, perm);
	if (ret != -ENOIOCTLCMD)
		return ret;
	ret = vt_font_ioctl(vc, cmd, arg, perm);
	if (ret != -ENOIOCTLCMD)
		return ret;
	return vt_terminal_ioctl(vc, cmd, arg, perm);
}

static struct vc_data *vt_ioctl_console(struct tty_struct *tty)
{
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
	return vc && vc_cons_allocated(vc->vc_num) ? vc : nullptr;
}

extern "C" int vt_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct vc_data *vc = vt_ioctl_console(tty);
	if (!vc)
		return -ENOIOCTLCMD;
	if (is_map_ioctl(cmd))
		return vt_map_ioctl(tty, vc, cmd, arg);
	int ret = vt_console_ioctl(tty, vc, cmd, arg);
	if (ret != -ENOIOCTLCMD)
		return ret;
	return vt_keyboard_ioctl(tty, vc, cmd, arg, vt_ioctl_perm(tty));
}

// The requests whose argument is a value, not an address: a 32-bit
// caller's is passed on as it came.
static bool compat_arg_is_value(unsigned int cmd)
{
	switch (cmd) {
	case KDSETSOUND:
	case KDSETTONE:
	case KDADDIO:
	case KDDELIO:
	case KDSETMODE:
	case KDMAPDISP:
	case KDUNMAPDISP:
	case KDSKBMODE:
	case KDSKBMETA:
	case KDSKBLED:
	case KDSETLED:
	case KDSIGACCEPT:
	case VT_RELDISP:
	case VT_ACTIVATE:
	case VT_WAITACTIVE:
	case VT_DISALLOCATE:
	case VT_RESIZE:
	case VT_RESIZEX:
		return true;
	default:
		return false;
	}
}

static int compat_font_op_ioctl(struct tty_struct *tty, struct vc_data *vc,
				struct compat_console_font_op __user *uop)
{
	struct compat_console_font_op cop;
	if (copy_from_user(&cop, uop, sizeof(cop)))
		return -EFAULT;
	if (!vt_ioctl_perm(tty) && cop.op != KD_FONT_OP_GET)
		return -EPERM;
	struct console_font_op op = {cop.op,	    cop.flags, cop.width,
				     cop.height,    cop.charcount, 0,
				     static_cast<unsigned char __user *>(compat_ptr(cop.data))};
	int ret = con_font_op(vc, &op);
	if (ret)
		return ret;
	// Only the address goes back narrowed; the rest is the result.
	cop = {op.op, op.flags, op.width, op.height, op.charcount, ptr_to_compat(op.data)};
	return copy_to_user(uop, &cop, sizeof(cop)) ? -EFAULT : 0;
}

static int compat_fontx_ioctl(struct tty_struct *tty, unsigned int cmd, struct compat_consolefontdesc __user *udesc)
{
	if (cmd == PIO_FONTX && !vt_ioctl_perm(tty))
		return -EPERM;
	struct compat_consolefontdesc d;
	if (copy_from_user(&d, udesc, sizeof(d)))
		return -EFAULT;
	int ret = vt_font_with_size(cmd, d.charcount, d.charheight,
				    static_cast<unsigned char __user *>(compat_ptr(d.chardata)), &d.charcount,
				    &d.charheight);
	if (ret || cmd == PIO_FONTX)
		return ret;
	return copy_to_user(udesc, &d, sizeof(d)) ? -EFAULT : 0;
}

extern "C" long vt_compat_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	void __user *up = compat_ptr(static_cast<compat_uptr_t>(arg));
	struct vc_data *vc = vt_ioctl_console(tty);
	if (!vc)
		return -ENOIOCTLCMD;
	switch (cmd) {
	case GIO_UNIMAP:
	case PIO_UNIMAP: {
		if (!unimap_perm(tty, vc, cmd))
			return -EPERM;
		auto *ud = static_cast<struct compat_unimapdesc __user *>(up);
		struct compat_unimapdesc tmp;
		if (copy_from_user(&tmp, ud, sizeof(tmp)))
			return -EFAULT;
		return do_unimap_ioctl(cmd, vc, tmp.entry_ct, static_cast<struct unipair __user *>(compat_ptr(tmp.entries)),
				       &ud->entry_ct);
	}
	case KDFONTOP:
		return compat_font_op_ioctl(tty, vc, static_cast<struct compat_console_font_op __user *>(up));
	case GIO_FONTX:
	case PIO_FONTX:
		return compat_fontx_ioctl(tty, cmd, static_cast<struct compat_consolefontdesc __user *>(up));
	default:
		return vt_ioctl(tty, cmd, compat_arg_is_value(cmd) ? arg : reinterpret_cast<unsigned long>(up));
	}
}
