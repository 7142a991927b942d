// Line disciplines: the registry of discipline operation tables, the
// per-tty discipline object and its references, and the changes of a
// tty's discipline on request, hangup and final release.
//
// A reference on a tty's discipline is a read hold on the tty's
// ldisc_sem; a change, hangup or release takes the semaphores of the tty
// and its pair for writing (lower address first) and so halts the
// discipline: no new reference can be taken, and the flip-buffer worker
// leaves data queued.
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/panic.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/n_tty.h>
#include <varno/workqueue.h>

#include "tty_internal.h"

namespace {

// Registered tables by discipline number; tty_ldiscs_lock, taken with
// interrupts saved (the flip-buffer path may look tables up from any
// context).
constinit struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];
constinit DEFINE_SPINLOCK(tty_ldiscs_lock);

// Takes a use of the table registered as `disc`.
struct tty_ldisc_ops *get_ldops(int disc)
{
	SpinLockIrqSaveGuard guard(tty_ldiscs_lock);
	struct tty_ldisc_ops *ldops = tty_ldiscs[disc];
	if (!ldops)
		return ERR_PTR<struct tty_ldisc_ops>(-EINVAL);
	if (!try_module_get(ldops->owner))
		return ERR_PTR<struct tty_ldisc_ops>(-EAGAIN);
	ldops->refcount++;
	return ldops;
}

void put_ldops(struct tty_ldisc_ops *ldops)
{
	SpinLockIrqSaveGuard guard(tty_ldiscs_lock);
	ldops->refcount--;
	module_put(ldops->owner);
}

// A new discipline object of number `disc` for `tty`, or an error
// pointer.
struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return ERR_PTR<struct tty_ldisc>(-EINVAL);

	struct tty_ldisc_ops *ldops = get_ldops(disc);
	if (IS_ERR(ldops)) {
		request_module("tty-ldisc-%d", disc);
		ldops = get_ldops(disc);
		if (IS_ERR(ldops))
			return ERR_CAST<struct tty_ldisc>(ldops);
	}

	auto *ld = static_cast<struct tty_ldisc *>(kmalloc(sizeof(struct tty_ldisc), GFP_KERNEL));
	if (!ld) {
		put_ldops(ldops);
		return ERR_PTR<struct tty_ldisc>(-ENOMEM);
	}
	ld->ops = ldops;
	ld->tty = tty;
	return ld;
}

void tty_ldisc_put(struct tty_ldisc *ld)
{
	if (WARN_ON_ONCE(!ld))
		return;
	put_ldops(ld->ops);
	kfree(ld);
}

int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret)
			clear_bit(TTY_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
	clear_bit(TTY_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

int ldisc_lock(struct tty_struct *tty, long timeout)
{
	return ldsem_down_write(&tty->ldisc_sem, timeout);
}

void ldisc_unlock(struct tty_struct *tty)
{
	ldsem_up_write(&tty->ldisc_sem);
}

// Halts the disciplines of a tty and its pair. 0, or -EBUSY when a
// reader did not leave within the time-out.
int tty_ldisc_lock_pair_timeout(struct tty_struct *tty, struct tty_struct *tty2, long timeout)
{
	WARN_ON_ONCE(tty == tty2);
	if (tty2 == tty)
		tty2 = nullptr;

	struct tty_struct *first = tty, *second = tty2;
	if (tty2 && tty2 < tty) {
		first = tty2;
		second = tty;
	}
	if (!ldisc_lock(first, timeout))
		return -EBUSY;
	if (second && !ldisc_lock(second, timeout)) {
		ldisc_unlock(first);
		return -EBUSY;
	}
	set_bit(TTY_LDISC_HALTED, &tty->flags);
	if (tty2)
		set_bit(TTY_LDISC_HALTED, &tty2->flags);
	return 0;
}

void tty_ldisc_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	tty_ldisc_lock_pair_timeout(tty, tty2, MAX_SCHEDULE_TIMEOUT);
}

// Releases the write holds, leaving the ttys halted.
void tty_ldisc_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	ldisc_unlock(tty);
	if (tty2 && tty2 != tty)
		ldisc_unlock(tty2);
}

void tty_ldisc_enable_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	if (tty2 && tty2 != tty)
		clear_bit(TTY_LDISC_HALTED, &tty2->flags);
	tty_ldisc_unlock_pair(tty, tty2);
}

// Puts back the discipline `old_num` after a failed change, or N_TTY
// when that cannot be had or opened. Without even N_TTY the tty would be
// left without a working discipline.
void tty_ldisc_restore(struct tty_struct *tty, int old_num)
{
	char name[64];
	struct tty_ldisc *old = tty_ldisc_get(tty, old_num);
	if (IS_ERR(old)) {
		WARN(1, "tty: cannot get discipline %d back: %ld\n", old_num, PTR_ERR(old));
	} else {
		tty->ldisc = old;
		tty_set_termios_ldisc(tty, old_num);
		if (tty_ldisc_open(tty, old) >= 0)
			return;
		tty_ldisc_put(old);
	}
	struct tty_ldisc *n_tty = tty_ldisc_get(tty, N_TTY);
	if (IS_ERR(n_tty))
		panic("n_tty: get");
	tty->ldisc = n_tty;
	tty_set_termios_ldisc(tty, N_TTY);
	int r = tty_ldisc_open(tty, n_tty);
	if (r < 0)
		panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(tty, name), r);
}

// Replaces the (halted) discipline by a new object of number `disc`,
// closing the old one. The new one is not opened.
int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
	if (IS_ERR(ld))
		return PTR_ERR(ld);
	if (tty->ldisc) {
		// An object whose open failed is not closed again.
		if (test_bit(TTY_LDISC_OPEN, &tty->flags))
			tty_ldisc_close(tty, tty->ldisc);
		tty_ldisc_put(tty->ldisc);
	}
	tty->ldisc = ld;
	tty_set_termios_ldisc(tty, disc);
	return 0;
}

// Closes and gives back a tty's discipline; the tty is left without one.
void tty_ldisc_kill(struct tty_struct *tty)
{
	if (!tty->ldisc)
		return;
	if (test_bit(TTY_LDISC_OPEN, &tty->flags))
		tty_ldisc_close(tty, tty->ldisc);
	tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
	tty_set_termios_ldisc(tty, N_TTY);
}

void tty_reset_termios(struct tty_struct *tty)
{
	WriteSemGuard guard(tty->termios_rwsem);
	tty->termios = tty->driver->init_termios;
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

void queue_flip_work(struct tty_struct *tty)
{
	if (tty && tty->port)
		schedule_work(&tty->port->buf.work);
}

// The registry listing, one line per registered discipline.
void *tty_ldiscs_seq_start(struct seq_file *, loff_t *pos)
{
	return *pos < NR_LDISCS ? pos : nullptr;
}

void *tty_ldiscs_seq_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return *pos < NR_LDISCS ? pos : nullptr;
}

void tty_ldiscs_seq_stop(struct seq_file *, void *) {}

int tty_ldiscs_seq_show(struct seq_file *m, void *v)
{
	int disc = static_cast<int>(*static_cast<loff_t *>(v));
	struct tty_ldisc_ops *ldops = get_ldops(disc);
	if (IS_ERR(ldops))
		return 0;
	seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", disc);
	put_ldops(ldops);
	return 0;
}

const struct seq_operations tty_ldiscs_seq_ops = {
	.start = tty_ldiscs_seq_start,
	.stop = tty_ldiscs_seq_stop,
	.next = tty_ldiscs_seq_next,
	.show = tty_ldiscs_seq_show,
};

} // namespace

extern "C" const struct file_operations tty_ldiscs_proc_fops = seq_file_fops<&tty_ldiscs_seq_ops>;

extern "C" int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(tty_ldiscs_lock);
	tty_ldiscs[disc] = new_ldisc;
	new_ldisc->num = disc;
	new_ldisc->refcount = 0;
	return 0;
}

struct tty_ldisc_ops *tty_ldisc_swap_ops(int disc, struct tty_ldisc_ops *ops)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return ERR_PTR<struct tty_ldisc_ops>(-EINVAL);
	// Both counts stay as they are: objects made from the old table give
	// it back later, under this same lock.
	SpinLockIrqSaveGuard guard(tty_ldiscs_lock);
	struct tty_ldisc_ops *old = tty_ldiscs[disc];
	tty_ldiscs[disc] = ops;
	ops->num = disc;
	return old;
}

extern "C" int tty_unregister_ldisc(int disc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(tty_ldiscs_lock);
	if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
		return -EBUSY;
	tty_ldiscs[disc] = nullptr;
	return 0;
}

extern "C" struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
	ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	struct tty_ldisc *ld = tty->ldisc;
	if (WARN_ON(!ld)) {
		ldsem_up_read(&tty->ldisc_sem);
		return nullptr;
	}
	return ld;
}

extern "C" struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	if (!ldsem_down_read_trylock(&tty->ldisc_sem))
		return nullptr;
	struct tty_ldisc *ld = tty->ldisc;
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}

extern "C" void tty_ldisc_deref(struct tty_ldisc *ld)
{
	ldsem_up_read(&ld->tty->ldisc_sem);
}

extern "C" void tty_ldisc_flush(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_ldisc_deref(ld);
	}
	tty_buffer_flush(tty);
}

extern "C" void tty_set_termios_ldisc(struct tty_struct *tty, int num)
{
	WriteSemGuard guard(tty->termios_rwsem);
	tty->termios.c_line = static_cast<cc_t>(num);
}

extern "C" int tty_set_ldisc(struct tty_struct *tty, int disc)
{
	struct tty_struct *o_tty = tty->link;

	struct tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
	if (IS_ERR(new_ldisc))
		return PTR_ERR(new_ldisc);

	if (tty_ldisc_lock_pair_timeout(tty, o_tty, TTY_LDISC_CHANGE_TIMEOUT)) {
		tty_ldisc_put(new_ldisc);
		return -EBUSY;
	}

	// Nothing to do: the discipline is the one asked for.
	if (tty->ldisc && tty->ldisc->ops->num == disc) {
		tty_ldisc_enable_pair(tty, o_tty);
		tty_ldisc_put(new_ldisc);
		return 0;
	}

	tty_lock(tty);
	if (test_bit(TTY_HUPPING, &tty->flags) || test_bit(TTY_HUPPED, &tty->flags) || !tty->ldisc) {
		// A hangup or the final release got here first.
		tty_ldisc_enable_pair(tty, o_tty);
		tty_ldisc_put(new_ldisc);
		tty_unlock(tty);
		return -EIO;
	}

	struct tty_ldisc *old_ldisc = tty->ldisc;
	int old_num = old_ldisc->ops->num;
	tty_ldisc_close(tty, old_ldisc);

	tty->ldisc = new_ldisc;
	tty_set_termios_ldisc(tty, disc);
	int retval = tty_ldisc_open(tty, new_ldisc);
	if (retval < 0) {
		tty_ldisc_put(new_ldisc);
		tty_ldisc_restore(tty, old_num);
	}

	if (tty->ldisc->ops->num != old_num && tty->ops->set_ldisc)
		tty->ops->set_ldisc(tty);

	tty_ldisc_put(old_ldisc);
	tty_ldisc_enable_pair(tty, o_tty);

	// Data held back while halted goes to the new discipline.
	queue_flip_work(tty);
	queue_flip_work(o_tty);

	tty_unlock(tty);
	return retval;
}

extern "C" void tty_ldisc_hangup(struct tty_struct *tty)
{
	bool reset = tty->driver->flags & TTY_DRIVER_RESET_TERMIOS;

	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		tty_ldisc_deref(ld);
	}

	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
	wake_up_interruptible_poll(&tty->read_wait, POLLIN);

	// Wait for every reference to go; the tty lock comes after the
	// discipline semaphores in the lock order.
	tty_unlock(tty);
	tty_ldisc_lock_pair(tty, tty->link);
	tty_lock(tty);

	if (tty->ldisc) {
		int err = 0;
		if (!reset) {
			err = tty_ldisc_reinit(tty, tty->termios.c_line);
			if (!err)
				err = tty_ldisc_open(tty, tty->ldisc);
		}
		if (reset || err) {
			if (tty_ldisc_reinit(tty, N_TTY)) {
				// Not even N_TTY: leave the tty without a
				// discipline rather than with a closed one.
				WARN(1, "tty: no discipline after hangup\n");
				tty_ldisc_kill(tty);
			} else {
				WARN_ON(tty_ldisc_open(tty, tty->ldisc));
			}
		}
	}
	tty_ldisc_enable_pair(tty, tty->link);
	if (reset)
		tty_reset_termios(tty);
}

extern "C" int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval)
		return retval;
	if (o_tty) {
		retval = tty_ldisc_open(o_tty, o_tty->ldisc);
		if (retval) {
			tty_ldisc_close(tty, tty->ldisc);
			return retval;
		}
	}
	return 0;
}

extern "C" void tty_ldisc_release(struct tty_struct *tty, struct tty_struct *o_tty)
{
	// No discipline is enabled again: the ttys stay halted until freed.
	tty_ldisc_lock_pair(tty, o_tty);
	tty_lock_pair(tty, o_tty);
	tty_ldisc_kill(tty);
	if (o_tty)
		tty_ldisc_kill(o_tty);
	tty_unlock_pair(tty, o_tty);
	tty_ldisc_unlock_pair(tty, o_tty);
}

extern "C" int tty_ldisc_init(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
	if (IS_ERR(ld))
		return -ENOMEM;
	tty->ldisc = ld;
	return 0;
}

extern "C" void tty_ldisc_deinit(struct tty_struct *tty)
{
	if (tty->ldisc)
		tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

extern "C" void tty_ldisc_begin(void)
{
	tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);
}
