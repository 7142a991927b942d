// The terminal layer: tty drivers, their operations and the tty objects of
// open terminal lines.
//
// Lock order: tty_mutex, then the line-discipline semaphores (as writer,
// lower tty address first), then the per-tty locks (lower address first),
// then termios_rwsem, then ctrl_lock. A task's signal-handler lock is taken
// before a tty's ctrl_lock; the tty lock before tty_files_lock.
#pragma once

#include <cstddef>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/winsize.h>
#include <varno/cdev.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rwsem.h>
#include <varno/spinlock.h>
#include <varno/termios.h>
#include <varno/tty_ldisc.h>
#include <varno/types.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

struct device;
struct attribute_group;
struct class_;
struct file;
struct file_operations;
struct inode;
struct module;
struct pid;
struct proc_dir_entry;
struct serial_icounter_struct;
struct task_struct;
struct termiox;
struct tty_port;
struct tty_struct;
struct signal_struct;
struct fasync_struct;

// Magic numbers checked on entry to the tty operations.
inline constexpr int TTY_MAGIC = 0x5401;
inline constexpr int TTY_DRIVER_MAGIC = 0x5402;
// A tty whose memory has been given back.
inline constexpr int TTY_MAGIC_FREED = static_cast<int>(0xdeaddeadU);

// The device majors of the virtual consoles and of /dev/tty, /dev/console
// and /dev/ptmx.
inline constexpr unsigned int TTY_MAJOR = 4;
inline constexpr unsigned int TTYAUX_MAJOR = 5;

// Writers waiting for room are woken once fewer characters than this
// wait to go out.
inline constexpr int WAKEUP_CHARS = 256;

// Driver types and subtypes.
inline constexpr short TTY_DRIVER_TYPE_SYSTEM = 1;
inline constexpr short TTY_DRIVER_TYPE_CONSOLE = 2;
inline constexpr short TTY_DRIVER_TYPE_SERIAL = 3;
inline constexpr short TTY_DRIVER_TYPE_PTY = 4;
inline constexpr short SERIAL_TYPE_NORMAL = 1;
inline constexpr short PTY_TYPE_MASTER = 1;
inline constexpr short PTY_TYPE_SLAVE = 2;

// tty_driver.flags.
// Set by tty_register_driver; the destructor undoes the device and proc
// registration only when set.
inline constexpr unsigned long TTY_DRIVER_INSTALLED = 0x01;
// Settings are never saved per line; hangup resets the line's termios.
inline constexpr unsigned long TTY_DRIVER_RESET_TERMIOS = 0x02;
// N_TTY may take the driver's data down its real-raw path.
inline constexpr unsigned long TTY_DRIVER_REAL_RAW = 0x04;
// Registration makes no device nodes: the driver registers each line.
inline constexpr unsigned long TTY_DRIVER_DYNAMIC_DEV = 0x08;
// No ttys and termios tables: lines are found through the lookup operation.
inline constexpr unsigned long TTY_DRIVER_DEVPTS_MEM = 0x10;
// break_ctl takes a duration and times the break itself.
inline constexpr unsigned long TTY_DRIVER_HARDWARE_BREAK = 0x20;
// No ports table; one character device covers all lines.
inline constexpr unsigned long TTY_DRIVER_DYNAMIC_ALLOC = 0x40;
// The single line's node is named by the driver name alone (num == 1).
inline constexpr unsigned long TTY_DRIVER_UNNUMBERED_NODE = 0x80;

// Bit numbers of tty_struct.flags.
inline constexpr int TTY_THROTTLED = 0; // the driver was asked to stop input
inline constexpr int TTY_IO_ERROR = 1; // reads and writes fail with -EIO
inline constexpr int TTY_OTHER_CLOSED = 2; // the other side of a pair closed
inline constexpr int TTY_EXCLUSIVE = 3; // further opens need CAP_SYS_ADMIN
inline constexpr int TTY_DO_WRITE_WAKEUP = 5; // pass write wake-ups to the discipline
inline constexpr int TTY_CLOSING = 7; // the last close is under way
inline constexpr int TTY_LDISC_OPEN = 11; // the discipline's open has run
inline constexpr int TTY_PTY_LOCK = 16; // pseudo-terminal slave locked
inline constexpr int TTY_NO_WRITE_SPLIT = 17; // 64 KiB write chunks instead of 2 KiB
inline constexpr int TTY_HUPPED = 18; // hung up (cleared by the next open)
inline constexpr int TTY_HUPPING = 21; // a hangup is in progress
inline constexpr int TTY_LDISC_HALTED = 22; // discipline halted for a change

struct tty_driver;

struct tty_operations {
	// A tty, NULL (none yet) or an error pointer.
	struct tty_struct *(*lookup)(struct tty_driver *driver, struct inode *inode, int idx);
	int (*install)(struct tty_driver *driver, struct tty_struct *tty);
	void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
	int (*open)(struct tty_struct *tty, struct file *filp);
	void (*close)(struct tty_struct *tty, struct file *filp);
	void (*shutdown)(struct tty_struct *tty);
	void (*cleanup)(struct tty_struct *tty);
	int (*write)(struct tty_struct *tty, const unsigned char *buf, int count);
	int (*put_char)(struct tty_struct *tty, unsigned char ch);
	void (*flush_chars)(struct tty_struct *tty);
	int (*write_room)(struct tty_struct *tty);
	int (*chars_in_buffer)(struct tty_struct *tty);
	// -ENOIOCTLCMD: the request is not the driver's.
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
	void (*throttle)(struct tty_struct *tty);
	void (*unthrottle)(struct tty_struct *tty);
	void (*stop)(struct tty_struct *tty);
	void (*start)(struct tty_struct *tty);
	void (*hangup)(struct tty_struct *tty);
	// state: -1 on, 0 off, or a duration in milliseconds for
	// TTY_DRIVER_HARDWARE_BREAK drivers.
	int (*break_ctl)(struct tty_struct *tty, int state);
	void (*flush_buffer)(struct tty_struct *tty);
	void (*set_ldisc)(struct tty_struct *tty);
	void (*wait_until_sent)(struct tty_struct *tty, int timeout);
	void (*send_xchar)(struct tty_struct *tty, char ch);
	int (*tiocmget)(struct tty_struct *tty);
	int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
	int (*resize)(struct tty_struct *tty, struct winsize *ws);
	int (*set_termiox)(struct tty_struct *tty, struct termiox *tnew);
	int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
	// The driver's /proc/tty/driver file.
	const struct file_operations *proc_fops;
};

// One kind of terminal device, owning a range of device numbers.
struct tty_driver {
	int magic; // TTY_DRIVER_MAGIC
	struct kref kref;
	// One entry with TTY_DRIVER_DYNAMIC_ALLOC, else one per line.
	struct cdev *cdevs;
	struct module *owner;
	const char *driver_name;
	const char *name; // device-node base name
	int name_base; // added to the line index in node names
	int major;
	int minor_start;
	unsigned int num; // lines
	short type;
	short subtype;
	// Settings of a line that has none saved.
	struct ktermios init_termios;
	unsigned long flags; // TTY_DRIVER_*
	struct proc_dir_entry *proc_entry;
	// A pseudo-terminal master's slave driver and vice versa.
	struct tty_driver *other;
	// The open tty of each line (no reference of its own); tty_mutex.
	struct tty_struct **ttys;
	struct tty_port **ports;
	// Saved settings per line, allocated on first save.
	struct ktermios **termios;
	void *driver_state;
	const struct tty_operations *ops;
	// Link in tty_drivers, newest first; tty_mutex.
	struct list_head tty_drivers;
};

// One open terminal line.
struct tty_struct {
	int magic; // TTY_MAGIC; 0 during the final release
	struct kref kref;
	struct device *dev;
	struct tty_driver *driver;
	const struct tty_operations *ops;
	int index;
	struct ld_semaphore ldisc_sem;
	struct tty_ldisc *ldisc;
	// Serialises writers.
	struct mutex atomic_write_lock;
	// tty_lock.
	struct mutex legacy_mutex;
	struct mutex throttle_mutex;
	struct rw_semaphore termios_rwsem; // guards termios
	struct mutex winsize_mutex; // guards winsize
	// Guards pgrp, session, ctrl_status and the stop bits.
	spinlock_t ctrl_lock;
	struct ktermios termios, termios_locked;
	struct termiox *termiox;
	char name[64];
	struct pid *pgrp; // foreground process group; ctrl_lock
	struct pid *session; // ctrl_lock
	unsigned long flags; // bit numbers TTY_*
	int count; // opens of this side
	struct winsize winsize; // winsize_mutex
	unsigned long stopped : 1, hw_stopped : 1, flow_stopped : 1, packet : 1;
	unsigned char ctrl_status; // TIOCPKT_* bits; ctrl_lock
	unsigned int receive_room;
	int flow_change;
	// The other side of a pseudo-terminal pair.
	struct tty_struct *link;
	struct fasync_struct *fasync;
	int alt_speed;
	wait_queue_head_t write_wait;
	wait_queue_head_t read_wait;
	// The hangup, and after the last reference the release.
	struct work_struct hangup_work;
	void *disc_data;
	void *driver_data;
	// The open files (struct tty_file_private); tty_files_lock.
	struct list_head tty_files;
	unsigned int closing : 1;
	// Write bounce buffer.
	unsigned char *write_buf;
	int write_cnt;
	struct work_struct SAK_work;
	struct tty_port *port;
};

// The private data of one open file of a tty.
struct tty_file_private {
	struct tty_struct *tty;
	struct file *file;
	struct list_head list; // in tty->tty_files; tty_files_lock
};
static_assert(sizeof(struct tty_file_private) == 32);

extern "C" {
extern struct list_head tty_drivers;
extern struct mutex tty_mutex;
extern spinlock_t tty_files_lock;
extern struct class_ *tty_class;
extern struct ktermios tty_std_termios;

// Drivers.
struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags);
int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
void tty_driver_kref_put(struct tty_driver *driver);
void put_tty_driver(struct tty_driver *driver);
void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op);
struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *dev);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
					void *drvdata, const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned index);
// The driver and line of a device number, with a driver reference.
struct tty_driver *tty_lookup_driver_by_number(dev_t device, int *index);

// tty objects.
dev_t tty_devnum(struct tty_struct *tty);
char *tty_name(struct tty_struct *tty, char *buf);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
void release_tty(struct tty_struct *tty, int idx);
int tty_init_termios(struct tty_struct *tty);
void tty_free_termios(struct tty_struct *tty);
void initialize_tty_struct(struct tty_struct *tty, struct tty_driver *driver, int idx);
void deinitialize_tty_struct(struct tty_struct *tty);
struct tty_struct *alloc_tty_struct(void);
void free_tty_struct(struct tty_struct *tty);
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine);
int check_tty_count(struct tty_struct *tty, const char *routine);
struct tty_struct *tty_pair_get_tty(struct tty_struct *tty);
struct tty_struct *tty_pair_get_pty(struct tty_struct *tty);
int tty_put_char(struct tty_struct *tty, unsigned char ch);
void tty_default_fops(struct file_operations *fops);
void console_sysfs_notify(void);
// Fills buf (at least 64 bytes) with the node name of line index.
int tty_line_name(struct tty_driver *driver, int index, char *buf);

// Open files.
int tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
struct tty_struct *file_tty(struct file *file);

// File operations, hangup and SAK.
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
ssize_t tty_read(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t tty_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
ssize_t redirected_tty_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int tty_fasync(int fd, struct file *filp, int on);
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
void tty_vhangup_self(void);
int tty_hung_up_p(struct file *filp);
void do_SAK(struct tty_struct *tty);
void __do_SAK(struct tty_struct *tty);
void tty_write_message(struct tty_struct *tty, char *msg);
int tty_write_lock(struct tty_struct *tty, int ndelay);
void tty_write_unlock(struct tty_struct *tty);

// Flow control and wake-ups.
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void tty_wakeup(struct tty_struct *tty);

// Sessions and controlling terminals.
int tty_check_change(struct tty_struct *tty);
struct tty_struct *get_current_tty(void);
struct pid *tty_get_pgrp(struct tty_struct *tty);
void __proc_set_tty(struct task_struct *tsk, struct tty_struct *tty);
void proc_clear_tty(struct task_struct *p);
void session_clear_tty(struct pid *session);
void disassociate_ctty(int on_exit);
void no_tty(void);
int is_ignored(int sig);

// Ioctls.
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
int send_break(struct tty_struct *tty, unsigned int duration);

// Terminal input auditing of the current process: bytes N_TTY copied to a
// reader, the end of a read, a character about to be injected, and the
// group's buffer flushed on request (0, -EPERM while auditing is off for
// the process, -ESRCH while it exits), copied settings at fork and the
// buffer flushed at exit.
void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size, unsigned icanon);
void tty_audit_push(struct tty_struct *tty);
void tty_audit_tiocsti(struct tty_struct *tty, char ch);
int tty_audit_push_current(void);
void tty_audit_fork(struct signal_struct *sig);
void tty_audit_exit(void);

// Start-up.
int tty_init(void);
void console_init(void);
int vty_init(const struct file_operations *console_fops);
}

static inline struct tty_driver *tty_alloc_driver(unsigned int lines, unsigned long flags)
{
	return __tty_alloc_driver(lines, nullptr, flags);
}

static inline struct tty_driver *alloc_tty_driver(unsigned int lines)
{
	return tty_alloc_driver(lines, 0);
}

static inline struct tty_driver *tty_driver_kref_get(struct tty_driver *d)
{
	kref_get(&d->kref);
	return d;
}

static inline struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	if (tty)
		kref_get(&tty->kref);
	return tty;
}
