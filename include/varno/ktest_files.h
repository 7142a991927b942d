// Fixtures for in-kernel tests that open files through the system calls:
// a private descriptor table, a file-creation mask of 0, a hashed name and
// a file held open.
#pragma once

#include <varno/dcache.h>
#include <varno/fdtable.h>
#include <varno/fs_struct.h>
#include <varno/kdev_t.h>
#include <varno/sprintf.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/stat.h>

// Gives the test its own, empty descriptor table with a limit of 1024
// descriptors, and the kernel-wide address limit; restores both at the end
// and releases every file left.
class KtestPrivateFiles {
public:
	KtestPrivateFiles()
	{
		old_files_ = current->files;
		int err;
		struct files_struct *nf = dup_fd(old_files_, &err);
		// Start empty: close what the copy took over.
		task_lock(current);
		current->files = nf;
		task_unlock(current);
		for (unsigned int fd = 0; fd < files_fdtable(nf)->max_fds; fd++)
			if (fcheck(fd))
				sys_close(fd);
		old_fs_ = get_fs();
		set_fs(KERNEL_ADDR_LIMIT);
		old_nofile_ = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
		current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 1024;
	}
	~KtestPrivateFiles()
	{
		current->signal->rlim[RLIMIT_NOFILE].rlim_cur = old_nofile_;
		set_fs(old_fs_);
		struct files_struct *nf = current->files;
		task_lock(current);
		current->files = old_files_;
		task_unlock(current);
		put_files_struct(nf);
		flush_delayed_fput();
	}
	KtestPrivateFiles(const KtestPrivateFiles &) = delete;
	KtestPrivateFiles &operator=(const KtestPrivateFiles &) = delete;

private:
	struct files_struct *old_files_;
	unsigned long old_fs_;
	unsigned long old_nofile_;
};

// A file-creation mask of 0 while this lives.
class KtestNoUmask {
public:
	[[nodiscard]] KtestNoUmask() : old_(current->fs->umask) { current->fs->umask = 0; }
	~KtestNoUmask() { current->fs->umask = old_; }
	KtestNoUmask(const KtestNoUmask &) = delete;
	KtestNoUmask &operator=(const KtestNoUmask &) = delete;

private:
	int old_;
};

// The name s with its length and hash, as a lookup takes it.
inline struct qstr ktest_name(const char *s)
{
	struct qstr q;
	q.name = reinterpret_cast<const unsigned char *>(s);
	q.len = static_cast<u32>(strlen(s));
	q.hash = full_name_hash(q.name, q.len);
	return q;
}

extern "C" {
// Creates or truncates path with mode and writes len bytes; true when all
// were written. The file is closed and its release flushed, so a program
// written here can be executed at once.
bool ktest_write_file(const char *path, const char *data, unsigned long len, umode_t mode);
// Reads at most len bytes of path in one call; the count or an error.
long ktest_read_file(const char *path, char *buf, unsigned long len);
}

// What a program under test wrote to a file: strings separated by zeros.
struct KtestStrings {
	char buf[512];
	long len;
	// The n-th zero-terminated string, or NULL.
	const char *str(int n) const
	{
		long pos = 0;
		for (int i = 0; i < n && pos < len; i++)
			pos += static_cast<long>(strlen(buf + pos)) + 1;
		return pos < len ? buf + pos : nullptr;
	}
	// Reads path afresh, in one call; true when it held anything.
	bool read(const char *path)
	{
		memset(buf, 0, sizeof(buf));
		len = ktest_read_file(path, buf, sizeof(buf) - 1);
		return len > 0;
	}
};

// Writes text to an existing file (a control file, say) in one call; the
// count or an error.
inline long ktest_write_text(const char *path, const char *text)
{
	long fd = sys_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long ret = sys_write(static_cast<unsigned int>(fd), text, strlen(text));
	sys_close(static_cast<unsigned int>(fd));
	return ret;
}

// Reads at most size - 1 bytes of path in one call, ending them with a
// NUL (an empty string on an error); the count or an error.
inline long ktest_read_text(const char *path, char *buf, size_t size)
{
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0) {
		buf[0] = '\0';
		return fd;
	}
	long n = sys_read(static_cast<unsigned int>(fd), buf, size - 1);
	sys_close(static_cast<unsigned int>(fd));
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

// The file at path, made if it is not there and opened with flags, held
// through a descriptor and a reference of its own while this lives; at the
// end both are given up, the release flushed and the name removed.
class KtestHeldFile {
public:
	[[nodiscard]] KtestHeldFile(struct ktest *kt, const char *path, int flags) : kt_(kt), path_(path)
	{
		fd_ = sys_open(path, flags | O_CREAT, 0644);
		if (fd_ >= 0)
			file_ = fget(static_cast<unsigned int>(fd_));
	}
	~KtestHeldFile()
	{
		struct ktest *__kt = kt_;
		if (file_)
			fput(file_);
		if (fd_ < 0)
			return;
		sys_close(static_cast<unsigned int>(fd_));
		flush_delayed_fput();
		KT_EXPECT_EQ(sys_unlink(path_), 0L);
	}
	KtestHeldFile(const KtestHeldFile &) = delete;
	KtestHeldFile &operator=(const KtestHeldFile &) = delete;

	bool ok() const { return file_ != nullptr; }
	unsigned int fd() const { return static_cast<unsigned int>(fd_); }
	struct file *file() const { return file_; }
	struct inode *inode() const { return file_inode(file_); }

private:
	struct ktest *kt_;
	const char *path_;
	long fd_ = -1;
	struct file *file_ = nullptr;
};

// A character-device node on the root file system for the test's life;
// one built empty is made later, by make().
class KtestDeviceNode {
public:
	KtestDeviceNode() = default;
	KtestDeviceNode(const char *name, dev_t devt) { make(name, devt); }
	~KtestDeviceNode()
	{
		if (path_[0])
			sys_unlink(path_);
	}
	void make(const char *name, dev_t devt)
	{
		snprintf(path_, sizeof(path_), "/%s", name);
		sys_unlink(path_);
		ok_ = sys_mknod(path_, S_IFCHR | 0600, new_encode_dev(devt)) == 0;
	}
	KtestDeviceNode(const KtestDeviceNode &) = delete;
	KtestDeviceNode &operator=(const KtestDeviceNode &) = delete;
	const char *path() const { return path_; }
	bool ok() const { return ok_; }

private:
	char path_[32] = {};
	bool ok_ = false;
};
