// Line disciplines: the operation table a discipline registers, the
// per-tty discipline object, the discipline semaphore that guards a tty's
// discipline, and the per-tty lock.
#pragma once

#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct file;
struct file_operations;
struct ktermios;
struct module;
struct poll_table_struct;
struct tty_struct;

inline constexpr int TTY_LDISC_MAGIC = 0x5403;

// Discipline numbers: 0-29; 0 is the default discipline.
inline constexpr int N_TTY = 0;
inline constexpr int NR_LDISCS = 30;

struct tty_ldisc_ops {
	int magic; // TTY_LDISC_MAGIC
	const char *name;
	int num; // set at registration
	int flags;

	int (*open)(struct tty_struct *tty);
	void (*close)(struct tty_struct *tty);
	void (*flush_buffer)(struct tty_struct *tty);
	ssize_t (*chars_in_buffer)(struct tty_struct *tty);
	ssize_t (*read)(struct tty_struct *tty, struct file *file, unsigned char __user *buf, size_t nr);
	ssize_t (*write)(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr);
	int (*ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
	unsigned int (*poll)(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
	int (*hangup)(struct tty_struct *tty);

	// Called from the flip-buffer worker with received bytes and, when
	// `fp` is not NULL, one flag byte per character.
	void (*receive_buf)(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);
	void (*write_wakeup)(struct tty_struct *tty);
	void (*dcd_change)(struct tty_struct *tty, unsigned int status);
	void (*fasync)(struct tty_struct *tty, int on);
	// Returns the number of bytes taken.
	int (*receive_buf2)(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);

	struct module *owner;
	// Discipline objects using this table; tty_ldiscs_lock.
	int refcount;
};

// A tty's discipline: one per tty, made for each installation.
struct tty_ldisc {
	struct tty_ldisc_ops *ops;
	struct tty_struct *tty;
};
static_assert(sizeof(struct tty_ldisc) == 16);

// The discipline semaphore. The low 32 bits of count are the active
// holders (a reader or the writer 1 each); a holding or waiting writer and
// each queued waiter add LDSEM_WAIT_BIAS, so the count is negative whenever
// a writer holds or waits or a reader waits.
struct ld_semaphore {
	atomic_long_t count;
	// Guards the lists and wait_readers; taken with interrupts off.
	raw_spinlock_t wait_lock;
	unsigned int wait_readers;
	struct list_head read_wait;
	struct list_head write_wait;
};

inline constexpr long LDSEM_UNLOCKED = 0;
inline constexpr long LDSEM_ACTIVE_BIAS = 1;
inline constexpr long LDSEM_WAIT_BIAS = -0x100000000L;
inline constexpr long LDSEM_ACTIVE_MASK = 0xffffffffL;
inline constexpr long LDSEM_READ_BIAS = LDSEM_ACTIVE_BIAS;
inline constexpr long LDSEM_WRITE_BIAS = LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS;
static_assert(LDSEM_WRITE_BIAS == -0xFFFFFFFFL);

// The time-outs of the discipline calls, in jiffies.
inline constexpr long TTY_LDISC_CHANGE_TIMEOUT = 1250; // 5 seconds

extern "C" {
// The registry and its listing (the file operations of /proc/tty/ldiscs).
extern const struct file_operations tty_ldiscs_proc_fops;
int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc);
int tty_unregister_ldisc(int disc);

// References on a tty's discipline.
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);
void tty_ldisc_flush(struct tty_struct *tty);

// A tty's discipline over its life.
int tty_set_ldisc(struct tty_struct *tty, int disc);
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
void tty_ldisc_hangup(struct tty_struct *tty);
void tty_ldisc_release(struct tty_struct *tty, struct tty_struct *o_tty);
// 0, or -ENOMEM when N_TTY could not be given to the tty.
int tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);
void tty_ldisc_begin(void);
void tty_set_termios_ldisc(struct tty_struct *tty, int num);

// The discipline semaphore; the timed calls return 1 when the lock was
// taken and 0 on time-out (in jiffies; MAX_SCHEDULE_TIMEOUT waits for
// ever).
void __init_ldsem(struct ld_semaphore *sem, const char *name, void *key);
int ldsem_down_read(struct ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(struct ld_semaphore *sem);
int ldsem_down_write(struct ld_semaphore *sem, long timeout);
int ldsem_down_write_trylock(struct ld_semaphore *sem);
void ldsem_up_read(struct ld_semaphore *sem);
void ldsem_up_write(struct ld_semaphore *sem);

// The per-tty lock; it holds a tty reference while held.
void tty_lock(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_pair(struct tty_struct *tty, struct tty_struct *tty2);
void tty_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2);
}

#define init_ldsem(sem) __init_ldsem((sem), #sem, nullptr)
