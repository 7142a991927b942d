// What the tty core's files share among themselves.
#pragma once

#include <varno/spinlock_types.h>
#include <varno/types.h>

struct file;
struct file_operations;
struct tty_struct;

// tty_io.cpp: the file /dev/console writes go to instead (TIOCCONS),
// changed by tty_file_ioctl.cpp; under redirect_lock.
namespace tty_console {
extern struct file *redirect;
extern spinlock_t redirect_lock;
// Ends the redirection, if any, and puts the file it held.
void end_redirect();
} // namespace tty_console
using tty_console::end_redirect;
using tty_console::redirect;
using tty_console::redirect_lock;

extern "C" {
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
extern const struct file_operations hung_up_tty_fops;
}

// Clears the tty from its session's tasks and signals the session leader
// (hangup); returns the number of controlling-terminal references that
// were cleared and must be dropped.
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);
// Hangs the tty up as its session leader exits.
void tty_vhangup_session(struct tty_struct *tty);

// The "active" attribute of /dev/console.
struct device;
struct device_attribute;
ssize_t show_cons_active(struct device *dev, struct device_attribute *attr, char *buf);

// For the in-kernel tests: puts ops in the registry slot disc in place
// of the table there, which it returns (an error pointer for a number out
// of range). Unlike registering, neither table's use count is reset, so
// objects made from either one still give it back exactly.
struct tty_ldisc_ops;
struct tty_ldisc_ops *tty_ldisc_swap_ops(int disc, struct tty_ldisc_ops *ops);

// The job-control requests.
int tiocsctty(struct tty_struct *tty, int arg);
int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p);
int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p);
int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p);
