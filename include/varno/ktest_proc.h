// In-kernel tests' way into /proc: a file opened below the initial PID
// namespace's proc mount, whatever root the test task has.
#pragma once

#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/pid.h>
#include <uapi/varno/fcntl.h>

inline struct file *ktest_open_in_proc(const char *name, int flags = O_RDONLY)
{
	struct vfsmount *mnt = init_pid_ns.proc_mnt;
	return file_open_root(mnt->mnt_root, mnt, name, flags);
}
