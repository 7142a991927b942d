// Whole-file helpers shared by the in-kernel tests. Each closes its file
// and flushes the deferred release, so that a program written here can be
// executed at once (a file still open for writing refuses execution).
#include <uapi/varno/fcntl.h>
#include <varno/file.h>
#include <varno/ktest_files.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

extern "C" bool ktest_write_file(const char *path, const char *data, unsigned long len, umode_t mode)
{
	KernelAddrLimitGuard ds;
	long fd = sys_open(path, O_CREAT | O_TRUNC | O_WRONLY, mode);
	if (fd < 0)
		return false;
	long w = sys_write(static_cast<unsigned int>(fd), data, len);
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	return w == static_cast<long>(len);
}

extern "C" long ktest_read_file(const char *path, char *buf, unsigned long len)
{
	KernelAddrLimitGuard ds;
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long r = sys_read(static_cast<unsigned int>(fd), buf, len);
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	return r;
}
