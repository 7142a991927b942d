/*
 * The file-handle calls as programs use them, on the root file system of
 * the test archive, which offers no export operations: name_to_handle_at
 * refuses with EOPNOTSUPP (after its flags and the path), open_by_handle_at
 * checks the privilege first, then the handle size, then finds nothing to
 * decode (ESTALE); a bad descriptor is EBADF.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"

struct handle {
	unsigned int handle_bytes;
	int handle_type;
	unsigned char f_handle[128];
};

static long to_handle(const char *path, struct handle *h, int *mnt_id, int flags)
{
	return syscall(SYS_name_to_handle_at, AT_FDCWD, path, h, mnt_id, flags);
}

static long by_handle(int fd, void *h, int flags)
{
	return syscall(SYS_open_by_handle_at, fd, h, flags);
}

int main(void)
{
	struct handle h = {128, 0, {0}};
	int mnt_id;
	CHECK_ERR(to_handle("/tests", &h, &mnt_id, 0), EOPNOTSUPP);
	CHECK_ERR(to_handle("/tests", &h, &mnt_id, AT_EMPTY_PATH | AT_SYMLINK_FOLLOW), EOPNOTSUPP);
	CHECK_ERR(to_handle("/tests", &h, &mnt_id, 0x2), EINVAL);
	CHECK_ERR(to_handle("/no/such/path", &h, &mnt_id, 0), ENOENT);
	CHECK_ERR(to_handle("", &h, &mnt_id, 0), ENOENT);
	CHECK_ERR(to_handle("/tests", (struct handle *)8, &mnt_id, 0), EOPNOTSUPP);

	h.handle_bytes = 0;
	CHECK_ERR(by_handle(AT_FDCWD, &h, O_RDONLY), EINVAL);
	h.handle_bytes = 129;
	CHECK_ERR(by_handle(AT_FDCWD, &h, O_RDONLY), EINVAL);
	h.handle_bytes = 8;
	h.handle_type = 1;
	CHECK_ERR(by_handle(AT_FDCWD, &h, O_RDONLY), ESTALE);
	CHECK_ERR(by_handle(999, &h, O_RDONLY), EBADF);
	CHECK_ERR(by_handle(AT_FDCWD, (void *)8, O_RDONLY), EFAULT);

	/* Without the privilege nothing else is looked at. */
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		if (setgid(65534) || setuid(65534))
			_exit(2);
		CHECK_ERR(by_handle(AT_FDCWD, (void *)8, O_RDONLY), EPERM);
		CHECK_ERR(by_handle(AT_FDCWD, &h, O_RDONLY), EPERM);
		_exit(check_result());
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return check_result();
}
