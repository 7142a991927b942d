// The blkio controller mounted for an in-kernel test: a hierarchy of its
// own on a directory of the start-up root, gone again at the end.
#pragma once

#include <varno/errno.h>
#include <varno/file.h>
#include <varno/signal.h>
#include <varno/sprintf.h>
#include <varno/syscalls.h>
#include <varno/timer.h>

// The blkio controller mounted alone on a directory of the start-up root.
struct BlkioHierarchy {
	static constexpr const char *dir = "/ktest_blkio";
	long mounted = -1;

	// Flat semantics by default; nested with the sane behaviour.
	explicit BlkioHierarchy(const char *options = "blkio")
	{
		if (sys_mkdir(dir, 0755))
			return;
		// The hierarchy of the previous case may still be going away:
		// the mount asks to be tried again until it has gone.
		do {
			mounted = sys_mount(const_cast<char *>("cgroup"), const_cast<char *>(dir),
					    const_cast<char *>("cgroup"), 0, const_cast<char *>(options));
			if (mounted == -ERESTARTNOINTR)
				schedule_timeout_uninterruptible(1);
		} while (mounted == -ERESTARTNOINTR);
		// The restart's mark on this thread, with no signal behind it.
		recalc_sigpending();
	}
	~BlkioHierarchy()
	{
		// Closed files of a kernel thread hold the mount until the
		// delayed release runs.
		flush_delayed_fput();
		if (mounted == 0)
			sys_umount(const_cast<char *>(dir), 0);
		sys_rmdir(dir);
	}
	const char *path(const char *name)
	{
		snprintf(path_, sizeof(path_), "%s/%s", dir, name);
		return path_;
	}

private:
	char path_[96];
};
