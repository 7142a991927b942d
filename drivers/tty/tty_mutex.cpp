// The per-tty lock. Holding it also holds a reference on the tty, so the
// tty cannot go away under its holder. Two ttys are locked in address
// order.
#include <varno/bug.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/tty.h>

extern "C" void tty_lock(struct tty_struct *tty)
{
	if (tty->magic != TTY_MAGIC) {
		pr_err("L Bad %p\n", tty);
		WARN_ON(1);
		return;
	}
	tty_kref_get(tty);
	mutex_lock(&tty->legacy_mutex);
}

extern "C" void tty_unlock(struct tty_struct *tty)
{
	if (tty->magic != TTY_MAGIC) {
		pr_err("U Bad %p\n", tty);
		WARN_ON(1);
		return;
	}
	mutex_unlock(&tty->legacy_mutex);
	tty_kref_put(tty);
}

extern "C" void tty_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	if (tty2 == nullptr || tty2 == tty) {
		tty_lock(tty);
		return;
	}
	if (tty < tty2) {
		tty_lock(tty);
		tty_lock(tty2);
	} else {
		tty_lock(tty2);
		tty_lock(tty);
	}
}

extern "C" void tty_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	tty_unlock(tty);
	if (tty2 && tty2 != tty)
		tty_unlock(tty2);
}
