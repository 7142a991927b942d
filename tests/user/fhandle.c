/*
 * The file-handle calls as programs use them. On proc, which offers no
 * export operations, name_to_handle_at refuses with EOPNOTSUPP (after its
 * flags and the path); open_by_handle_at checks the privilege first, then
 * the handle size, then finds nothing to decode (ESTALE); a bad descriptor
 * is EBADF. On tmpfs a handle is three words (generation, then the inode
 * number's halves): a smaller buffer is told the size, the handle opens
 * the file while it exists, and a stale or short one opens nothing.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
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

#define MNT "/tmp/fhandle-tmpfs"
/* A mount of a file system without export operations. */
#define NOEXPORT "/tmp/fhandle-proc"

static void tmpfs_handles(void)
{
	mkdir(MNT, 0755);
	CHECK_OK(mount("tmpfs", MNT, "tmpfs", 0, NULL));
	int fd = open(MNT "/f", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "handle", 6), 6);
	close(fd);
	struct stat st;
	CHECK_OK(stat(MNT "/f", &st));

	/* Two words of room: refused, with the size a handle needs. */
	struct handle h = {8, 0, {0}};
	int mnt_id;
	CHECK_ERR(to_handle(MNT "/f", &h, &mnt_id, 0), EOVERFLOW);
	CHECK_EQ(h.handle_bytes, 12);

	h.handle_bytes = 128;
	CHECK_OK(to_handle(MNT "/f", &h, &mnt_id, 0));
	CHECK_EQ(h.handle_bytes, 12);
	CHECK_EQ(h.handle_type, 1);
	unsigned int words[3];
	memcpy(words, h.f_handle, sizeof(words));
	CHECK_EQ(words[1], (unsigned int)st.st_ino);
	CHECK_EQ(words[2], (unsigned int)((unsigned long long)st.st_ino >> 32));

	/* The handle opens the file itself. */
	int mnt_fd = open(MNT, O_RDONLY | O_DIRECTORY);
	CHECK(mnt_fd >= 0);
	fd = (int)by_handle(mnt_fd, &h, O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		struct stat opened;
		CHECK_OK(fstat(fd, &opened));
		CHECK_EQ(opened.st_ino, st.st_ino);
		char buf[8] = {0};
		CHECK_EQ(read(fd, buf, sizeof(buf)), 6);
		CHECK(!memcmp(buf, "handle", 6));
		close(fd);
	}
	/* The mount's root has a handle too. */
	struct handle root = {128, 0, {0}};
	CHECK_OK(to_handle(MNT, &root, &mnt_id, 0));
	fd = (int)by_handle(mnt_fd, &root, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	if (fd >= 0)
		close(fd);

	/* Another generation, a short handle, a removed file: nothing. */
	struct handle other = h;
	words[0] ^= 1;
	memcpy(other.f_handle, words, sizeof(words));
	CHECK_ERR(by_handle(mnt_fd, &other, O_RDONLY), ESTALE);
	other = h;
	other.handle_bytes = 8;
	CHECK_ERR(by_handle(mnt_fd, &other, O_RDONLY), ESTALE);
	CHECK_OK(unlink(MNT "/f"));
	CHECK_ERR(by_handle(mnt_fd, &h, O_RDONLY), ESTALE);
	close(mnt_fd);
	CHECK_OK(umount(MNT));
}

int main(void)
{
	struct handle h = {128, 0, {0}};
	int mnt_id;
	mkdir(NOEXPORT, 0755);
	CHECK_OK(mount("proc", NOEXPORT, "proc", 0, NULL));
	CHECK_ERR(to_handle(NOEXPORT, &h, &mnt_id, 0), EOPNOTSUPP);
	CHECK_ERR(to_handle(NOEXPORT, &h, &mnt_id, AT_EMPTY_PATH | AT_SYMLINK_FOLLOW), EOPNOTSUPP);
	CHECK_ERR(to_handle(NOEXPORT, &h, &mnt_id, 0x2), EINVAL);
	CHECK_ERR(to_handle("/no/such/path", &h, &mnt_id, 0), ENOENT);
	CHECK_ERR(to_handle("", &h, &mnt_id, 0), ENOENT);
	CHECK_ERR(to_handle(NOEXPORT, (struct handle *)8, &mnt_id, 0), EOPNOTSUPP);
	CHECK_OK(umount(NOEXPORT));

	h.handle_bytes = 0;
	CHECK_ERR(by_handle(AT_FDCWD, &h, O_RDONLY), EINVAL);
	h.handle_bytes = 129;
	CHECK_ERR(by_handle(AT_FDCWD, &h, O_RDONLY), EINVAL);
	h.handle_bytes = 8;
	h.handle_type = 1;
	CHECK_ERR(by_handle(AT_FDCWD, &h, O_RDONLY), ESTALE);
	CHECK_ERR(by_handle(999, &h, O_RDONLY), EBADF);
	CHECK_ERR(by_handle(AT_FDCWD, (void *)8, O_RDONLY), EFAULT);

	tmpfs_handles();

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
