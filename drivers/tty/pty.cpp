// Pseudo-terminals: pairs of linked terminals whose master is opened
// through /dev/ptmx and whose slave is a node of devpts. Bytes written to
// one side go straight into the other side's flip buffer. Only the Unix98
// form exists: the "ptm" and "pts" drivers and the multiplexer device 5:2.
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/devpts_fs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/panic.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

#include <uapi/varno/ioctls.h>
#include <uapi/varno/termbits.h>

namespace {

constexpr int UNIX98_PTY_MASTER_MAJOR = 128;
constexpr int UNIX98_PTY_SLAVE_MAJOR = 136;
constexpr unsigned int NR_UNIX98_PTY_LINES = 1u << 20;
// What one side's flip buffer holds for the other.
constexpr int PTY_BUFFER_LIMIT = 8192;

// The master's requests.
constexpr unsigned int TIOCSPTLCK = 0x40045431;
constexpr unsigned int TIOCGPTLCK = 0x80045439;
constexpr unsigned int TIOCPKT = 0x00005420;
constexpr unsigned int TIOCGPKT = 0x80045438;
constexpr unsigned int TIOCGPTN = 0x80045430;
constexpr unsigned int TIOCSIG = 0x40045436;

constexpr unsigned long PTY_DRIVER_FLAGS = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV |
					   TTY_DRIVER_DEVPTS_MEM | TTY_DRIVER_DYNAMIC_ALLOC;
static_assert(PTY_DRIVER_FLAGS == 0x5e);
constexpr unsigned int PTY_CFLAG = B38400 | CS8 | CREAD;
static_assert(PTY_CFLAG == 0xbf);

struct tty_driver *ptm_driver;
struct tty_driver *pts_driver;
// Serialises pty number allocation and the lookups and removals of the
// slaves' devpts nodes.
DEFINE_MUTEX(devpts_mutex);

bool is_master(const struct tty_struct *tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

void pty_close(struct tty_struct *tty, struct file *)
{
	if (is_master(tty)) {
		if (tty->count > 1)
			pr_warn("pty_close: master %s still open %d times\n", tty->name, tty->count);
	} else {
		if (test_bit(TTY_IO_ERROR, &tty->flags))
			return;
		// The master's reference and another open file remain.
		if (tty->count > 2)
			return;
	}
	set_bit(TTY_IO_ERROR, &tty->flags);
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	{
		SpinLockIrqGuard guard(tty->ctrl_lock);
		tty->packet = 0;
	}
	struct tty_struct *link = tty->link;
	if (!link)
		return;
	set_bit(TTY_OTHER_CLOSED, &link->flags);
	wake_up_interruptible(&link->read_wait);
	wake_up_interruptible(&link->write_wait);
	if (is_master(tty)) {
		set_bit(TTY_OTHER_CLOSED, &tty->flags);
		{
			MutexGuard guard(devpts_mutex);
			if (link->driver_data)
				devpts_pty_kill(static_cast<struct inode *>(link->driver_data));
		}
		// The hangup takes the slave's lock, which may not nest in
		// ours: the tty core called us with it held and gets it back.
		tty_unlock(tty);
		tty_vhangup(link);
		tty_lock(tty);
	}
}

// Wakes the writers of the other side once this side's discipline has room
// again; the throttled flag stays set so that the next room is reported too.
void pty_unthrottle(struct tty_struct *tty)
{
	tty_wakeup(tty->link);
	set_bit(TTY_THROTTLED, &tty->flags);
}

int pty_write(struct tty_struct *tty, const unsigned char *buf, int c)
{
	struct tty_struct *to = tty->link;
	if (tty->stopped)
		return 0;
	if (c > 0) {
		c = tty_insert_flip_string(to->port, buf, static_cast<size_t>(c));
		if (c)
			tty_flip_buffer_push(to->port);
	}
	return c;
}

int pty_write_room(struct tty_struct *tty)
{
	if (tty->stopped)
		return 0;
	int room = tty_buffer_space_avail(tty->link->port);
	return room < PTY_BUFFER_LIMIT ? room : PTY_BUFFER_LIMIT;
}

int pty_chars_in_buffer(struct tty_struct *) { return 0; }

int pty_set_lock(struct tty_struct *tty, int __user *arg)
{
	int val;
	if (get_user(val, arg))
		return -EFAULT;
	if (val)
		set_bit(TTY_PTY_LOCK, &tty->flags);
	else
		clear_bit(TTY_PTY_LOCK, &tty->flags);
	return 0;
}

int pty_get_lock(struct tty_struct *tty, int __user *arg)
{
	int locked = test_bit(TTY_PTY_LOCK, &tty->flags) ? 1 : 0;
	return put_user(locked, arg);
}

int pty_set_pktmode(struct tty_struct *tty, int __user *arg)
{
	int pktmode;
	if (get_user(pktmode, arg))
		return -EFAULT;
	SpinLockIrqGuard guard(tty->ctrl_lock);
	if (pktmode) {
		if (!tty->packet) {
			tty->link->ctrl_status = 0;
			// Seen by the reader before the first event.
			smp_mb();
			tty->packet = 1;
		}
	} else {
		tty->packet = 0;
	}
	return 0;
}

int pty_get_pktmode(struct tty_struct *tty, int __user *arg)
{
	int pktmode = tty->packet ? 1 : 0;
	return put_user(pktmode, arg);
}

// Sends an interrupt, quit or stop signal to the slave's foreground group.
int pty_signal(struct tty_struct *tty, int sig)
{
	if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
		return -EINVAL;
	if (tty->link) {
		struct pid *pgrp;
		{
			SpinLockIrqSaveGuard guard(tty->link->ctrl_lock);
			pgrp = get_pid(tty->link->pgrp);
		}
		if (pgrp)
			kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
	}
	return 0;
}

void pty_flush_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;
	if (!to)
		return;
	if (to->packet) {
		SpinLockIrqSaveGuard guard(tty->ctrl_lock);
		tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
		wake_up_interruptible(&to->read_wait);
	}
}

int pty_open(struct tty_struct *tty, struct file *)
{
	if (!tty || !tty->link)
		return -ENODEV;
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || test_bit(TTY_PTY_LOCK, &tty->link->flags) ||
	    (!is_master(tty) && tty->link->count != 1)) {
		set_bit(TTY_IO_ERROR, &tty->flags);
		return -EIO;
	}
	clear_bit(TTY_IO_ERROR, &tty->flags);
	clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTY_THROTTLED, &tty->flags);
	return 0;
}

// A pty is always 8 bits wide, receiving and without parity.
void pty_set_termios(struct tty_struct *tty, struct ktermios *)
{
	tty->termios.c_cflag &= ~(CSIZE | PARENB);
	tty->termios.c_cflag |= CS8 | CREAD;
}

// The master's window-size change: one SIGWINCH to each foreground group
// (once when both sides share it), and both sides take the new size.
int pty_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct tty_struct *pty = tty->link;
	MutexGuard guard(tty->winsize_mutex);
	if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
		return 0;
	struct pid *pgrp = tty_get_pgrp(tty);
	struct pid *rpgrp = tty_get_pgrp(pty);
	if (pgrp)
		kill_pgrp(pgrp, SIGWINCH, 1);
	if (rpgrp && rpgrp != pgrp)
		kill_pgrp(rpgrp, SIGWINCH, 1);
	put_pid(pgrp);
	put_pid(rpgrp);
	tty->winsize = *ws;
	pty->winsize = *ws;
	return 0;
}

void pty_cleanup(struct tty_struct *tty)
{
	tty_port_put(tty->port);
}

// Makes the slave for a master being opened and links the pair.
int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
	int idx = tty->index;
	struct tty_struct *o_tty = alloc_tty_struct();
	auto *port0 = static_cast<struct tty_port *>(kzalloc(sizeof(struct tty_port), GFP_KERNEL));
	auto *port1 = static_cast<struct tty_port *>(kzalloc(sizeof(struct tty_port), GFP_KERNEL));
	if (!o_tty || !port0 || !port1 || !try_module_get(driver->other->owner)) {
		kfree(port0);
		kfree(port1);
		if (o_tty)
			free_tty_struct(o_tty);
		return -ENOMEM;
	}
	initialize_tty_struct(o_tty, driver->other, idx);
	memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
	tty->termios = driver->init_termios;
	memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
	o_tty->termios = driver->other->init_termios;

	tty_driver_kref_get(driver->other);
	if (driver->subtype == PTY_TYPE_MASTER)
		o_tty->count++; // the master's reference to its slave
	tty->link = o_tty;
	o_tty->link = tty;
	tty_port_init(port0);
	tty_port_init(port1);
	tty_buffer_set_limit(port0, PTY_BUFFER_LIMIT);
	tty_buffer_set_limit(port1, PTY_BUFFER_LIMIT);
	o_tty->port = port0;
	tty->port = port1;
	o_tty->port->itty = o_tty;

	tty_driver_kref_get(driver);
	tty->count++;
	return 0;
}

void pty_unix98_remove(struct tty_driver *, struct tty_struct *) {}

// Returns the pty number to its devpts instance.
void pty_unix98_shutdown(struct tty_struct *tty)
{
	devpts_kill_index(static_cast<struct inode *>(tty->driver_data), tty->index);
}

int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	int __user *p = reinterpret_cast<int __user *>(arg);
	switch (cmd) {
	case TIOCSPTLCK:
		return pty_set_lock(tty, p);
	case TIOCGPTLCK:
		return pty_get_lock(tty, p);
	case TIOCPKT:
		return pty_set_pktmode(tty, p);
	case TIOCGPKT:
		return pty_get_pktmode(tty, p);
	case TIOCGPTN:
		return put_user(static_cast<unsigned int>(tty->index), reinterpret_cast<unsigned int __user *>(arg));
	case TIOCSIG:
		return pty_signal(tty, static_cast<int>(arg));
	}
	return -ENOIOCTLCMD;
}

// Masters are reached only through /dev/ptmx.
struct tty_struct *ptm_unix98_lookup(struct tty_driver *, struct inode *, int)
{
	return ERR_PTR<struct tty_struct>(-EIO);
}

// The slave behind a devpts node, once its master is open.
struct tty_struct *pts_unix98_lookup(struct tty_driver *, struct inode *pts_inode, int)
{
	struct tty_struct *tty;
	{
		MutexGuard guard(devpts_mutex);
		tty = static_cast<struct tty_struct *>(devpts_get_priv(pts_inode));
	}
	if (!tty)
		return ERR_PTR<struct tty_struct>(-EIO);
	return tty;
}

// The operations both sides of a pair share; each side finds its tty by
// its own lookup.
constexpr struct tty_operations unix98_ops(decltype(tty_operations::lookup) lookup)
{
	return {
		.lookup = lookup,
		.install = pty_unix98_install,
		.remove = pty_unix98_remove,
		.open = pty_open,
		.close = pty_close,
		.shutdown = pty_unix98_shutdown,
		.cleanup = pty_cleanup,
		.write = pty_write,
		.write_room = pty_write_room,
		.chars_in_buffer = pty_chars_in_buffer,
		.set_termios = pty_set_termios,
		.unthrottle = pty_unthrottle,
		.flush_buffer = pty_flush_buffer,
	};
}

// The master alone answers the pty ioctls and sets the window size.
constexpr struct tty_operations master_unix98_ops()
{
	struct tty_operations ops = unix98_ops(ptm_unix98_lookup);
	ops.ioctl = pty_unix98_ioctl;
	ops.resize = pty_resize;
	return ops;
}

constinit const struct tty_operations ptm_unix98_ops = master_unix98_ops();
constinit const struct tty_operations pty_unix98_ops = unix98_ops(pts_unix98_lookup);

// Opens a new pair: a pty number from the devpts instance of the inode,
// the master (locked against slave opens) for this file and the slave's
// node.
int ptmx_open(struct inode *inode, struct file *filp)
{
	nonseekable_open(inode, filp);
	filp->f_mode |= FMODE_NONOTIFY;
	int retval = tty_alloc_file(filp);
	if (retval)
		return retval;

	int index;
	{
		MutexGuard guard(devpts_mutex);
		index = devpts_new_index(inode);
	}
	if (index < 0) {
		tty_free_file(filp);
		return index;
	}

	struct tty_struct *tty;
	{
		MutexGuard guard(tty_mutex);
		tty = tty_init_dev(ptm_driver, index);
	}
	if (IS_ERR(tty)) {
		devpts_kill_index(inode, index);
		tty_free_file(filp);
		return static_cast<int>(PTR_ERR(tty));
	}
	// tty_init_dev hands the tty back locked.
	set_bit(TTY_PTY_LOCK, &tty->flags);
	tty->driver_data = inode;
	tty_add_file(tty, filp);

	struct inode *slave_inode = devpts_pty_new(inode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, index), index, tty->link);
	if (IS_ERR(slave_inode)) {
		retval = static_cast<int>(PTR_ERR(slave_inode));
	} else {
		tty->link->driver_data = slave_inode;
		retval = ptm_driver->ops->open(tty, filp);
	}
	tty_unlock(tty);
	if (retval)
		tty_release(inode, filp);
	return retval;
}

struct file_operations ptmx_fops;
struct cdev ptmx_cdev;

void init_pty_termios(struct ktermios *t, unsigned int iflag, unsigned int oflag, unsigned int lflag)
{
	*t = tty_std_termios;
	t->c_iflag = iflag;
	t->c_oflag = oflag;
	t->c_lflag = lflag;
	t->c_cflag = PTY_CFLAG;
	t->c_ispeed = 38400;
	t->c_ospeed = 38400;
}

} // namespace

static int __init pty_init(void)
{
	ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_LINES, PTY_DRIVER_FLAGS);
	if (IS_ERR(ptm_driver))
		panic("Couldn't allocate Unix98 ptm driver");
	pts_driver = tty_alloc_driver(NR_UNIX98_PTY_LINES, PTY_DRIVER_FLAGS);
	if (IS_ERR(pts_driver))
		panic("Couldn't allocate Unix98 pts driver");

	ptm_driver->driver_name = "pty_master";
	ptm_driver->name = "ptm";
	ptm_driver->major = UNIX98_PTY_MASTER_MAJOR;
	ptm_driver->minor_start = 0;
	ptm_driver->type = TTY_DRIVER_TYPE_PTY;
	ptm_driver->subtype = PTY_TYPE_MASTER;
	init_pty_termios(&ptm_driver->init_termios, 0, 0, 0);
	ptm_driver->other = pts_driver;
	tty_set_operations(ptm_driver, &ptm_unix98_ops);

	pts_driver->driver_name = "pty_slave";
	pts_driver->name = "pts";
	pts_driver->major = UNIX98_PTY_SLAVE_MAJOR;
	pts_driver->minor_start = 0;
	pts_driver->type = TTY_DRIVER_TYPE_PTY;
	pts_driver->subtype = PTY_TYPE_SLAVE;
	init_pty_termios(&pts_driver->init_termios, tty_std_termios.c_iflag, tty_std_termios.c_oflag,
			 tty_std_termios.c_lflag);
	pts_driver->other = ptm_driver;
	tty_set_operations(pts_driver, &pty_unix98_ops);

	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");

	tty_default_fops(&ptmx_fops);
	ptmx_fops.open = ptmx_open;
	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx");
	return 0;
}
device_initcall(pty_init);
