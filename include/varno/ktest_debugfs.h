// Fixture of the in-kernel tests that read debug files: debugfs mounted
// at a directory of the test's own, with a private descriptor table, for
// the test's life.
#pragma once

#include <varno/ktest_files.h>

class KtestDebugfs {
public:
	explicit KtestDebugfs(const char *dir) : dir_(dir)
	{
		mounted_ = sys_mkdir(dir, 0755) == 0 &&
			   sys_mount(const_cast<char *>("debugfs"), const_cast<char *>(dir), const_cast<char *>("debugfs"), 0,
				     nullptr) == 0;
	}
	~KtestDebugfs()
	{
		flush_delayed_fput();
		if (mounted_)
			sys_umount(const_cast<char *>(dir_), 0);
		sys_rmdir(dir_);
	}
	KtestDebugfs(const KtestDebugfs &) = delete;
	KtestDebugfs &operator=(const KtestDebugfs &) = delete;

	bool ok() const { return mounted_; }
	// Reads the file at `name` below the mount, in one call, NUL-ended;
	// the count or an error.
	long read(const char *name, char *buf, size_t size) const
	{
		char path[160];
		snprintf(path, sizeof(path), "%s/%s", dir_, name);
		return ktest_read_text(path, buf, size);
	}

private:
	KtestPrivateFiles files_;
	const char *dir_;
	bool mounted_;
};
