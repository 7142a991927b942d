// The syslog system call's actions and its entry points.
#pragma once

#include <varno/compiler.h>

enum : int {
	SYSLOG_ACTION_CLOSE = 0,
	SYSLOG_ACTION_OPEN = 1,
	SYSLOG_ACTION_READ = 2,
	SYSLOG_ACTION_READ_ALL = 3,
	SYSLOG_ACTION_READ_CLEAR = 4,
	SYSLOG_ACTION_CLEAR = 5,
	SYSLOG_ACTION_CONSOLE_OFF = 6,
	SYSLOG_ACTION_CONSOLE_ON = 7,
	SYSLOG_ACTION_CONSOLE_LEVEL = 8,
	SYSLOG_ACTION_SIZE_UNREAD = 9,
	SYSLOG_ACTION_SIZE_BUFFER = 10,
};

// Whether a syslog call comes from the log file (which checked at open).
inline constexpr bool SYSLOG_FROM_READER = false;
inline constexpr bool SYSLOG_FROM_PROC = true;

struct file_operations;

extern "C" {
// When set, reading the whole log and its size need the syslog privilege.
extern int dmesg_restrict;

int check_syslog_permissions(int type, bool from_file);
int do_syslog(int type, char __user *buf, int len, bool from_file);
long sys_syslog(int type, char __user *buf, int len);

// /dev/kmsg (character device 1:11).
extern const struct file_operations kmsg_fops;
}
