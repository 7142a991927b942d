/* File-system calls on the root file system (ramfs): open flags, reads and
 * writes, directories, links, renames, the path walk's corner cases,
 * descriptors and their limits. */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define D "/tmp/files"

static void open_flags(void)
{
	CHECK_OK(mkdir(D, 0755));
	CHECK_ERR(mkdir(D, 0755), EEXIST);
	int fd = open(D "/a", O_RDWR | O_CREAT | O_EXCL, 0640);
	CHECK(fd >= 0);
	CHECK_ERR(open(D "/a", O_RDWR | O_CREAT | O_EXCL, 0640), EEXIST);
	CHECK_EQ(write(fd, "hello world", 11), 11);
	CHECK_EQ(lseek(fd, 0, SEEK_CUR), 11);
	CHECK_EQ(lseek(fd, 6, SEEK_SET), 6);
	char buf[32] = {0};
	CHECK_EQ(read(fd, buf, sizeof(buf)), 5);
	CHECK(!strcmp(buf, "world"));
	CHECK_EQ(read(fd, buf, sizeof(buf)), 0);
	CHECK_ERR(lseek(fd, -100, SEEK_SET), EINVAL);
	/* A hole past the end reads as zeros. */
	CHECK_EQ(pwrite(fd, "z", 1, 100), 1);
	CHECK_EQ(pread(fd, buf, 4, 50), 4);
	CHECK(buf[0] == 0 && buf[3] == 0);
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ(st.st_size, 101);
	CHECK(S_ISREG(st.st_mode));
	CHECK_EQ(st.st_mode & 0777, 0640 & ~022);
	close(fd);

	/* O_TRUNC, O_APPEND. */
	fd = open(D "/a", O_WRONLY | O_TRUNC);
	CHECK(fd >= 0);
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ(st.st_size, 0);
	close(fd);
	CHECK_OK(create_text(D "/a", "abc"));
	fd = open(D "/a", O_WRONLY | O_APPEND);
	CHECK_OK(lseek(fd, 0, SEEK_SET));
	CHECK_EQ(write(fd, "def", 3), 3);
	close(fd);
	CHECK_OK(stat(D "/a", &st));
	CHECK_EQ(st.st_size, 6);
	/* Access modes are enforced on the descriptor. */
	fd = open(D "/a", O_RDONLY);
	CHECK_ERR(write(fd, "x", 1), EBADF);
	close(fd);
	fd = open(D "/a", O_WRONLY);
	CHECK_ERR(read(fd, buf, 1), EBADF);
	close(fd);
	/* Directories. */
	CHECK_ERR(open(D, O_WRONLY), EISDIR);
	CHECK_ERR(open(D "/a", O_RDONLY | O_DIRECTORY), ENOTDIR);
	fd = open(D, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	CHECK_ERR(read(fd, buf, 1), EISDIR);
	close(fd);
	CHECK_ERR(open(D "/missing", O_RDONLY), ENOENT);
	CHECK_ERR(open(D "/missing/x", O_RDONLY | O_CREAT, 0600), ENOENT);
	CHECK_ERR(open("", O_RDONLY), ENOENT);
	CHECK_ERR(open((char *)1, O_RDONLY), EFAULT);
	/* O_PATH descriptors cannot be read. */
	fd = open(D "/a", O_PATH);
	CHECK(fd >= 0);
	CHECK_ERR(read(fd, buf, 1), EBADF);
	close(fd);
}

static void path_walk(void)
{
	struct stat st, root;
	CHECK_OK(stat("/", &root));
	static const char *const same_as_root[] = {"////", "/..", "/../..", "/./.", "/tmp/..", "//tmp/../"};
	for (unsigned i = 0; i < sizeof(same_as_root) / sizeof(same_as_root[0]); i++) {
		CHECK_OK(stat(same_as_root[i], &st));
		CHECK(st.st_ino == root.st_ino && st.st_dev == root.st_dev);
	}
	/* A trailing slash on a file. */
	CHECK_ERR(stat(D "/a/", &st), ENOTDIR);
	CHECK_ERR(open(D "/a/", O_RDONLY), ENOTDIR);
	CHECK_ERR(stat(D "/a/b", &st), ENOTDIR);
	/* Names too long. */
	char name[NAME_MAX + 2];
	memset(name, 'n', sizeof(name) - 1);
	name[sizeof(name) - 1] = 0;
	char path[NAME_MAX + 16];
	snprintf(path, sizeof(path), D "/%s", name);
	CHECK_ERR(open(path, O_RDONLY | O_CREAT, 0600), ENAMETOOLONG);
	static char longpath[PATH_MAX + 10];
	memset(longpath, '/', sizeof(longpath) - 1);
	CHECK_ERR(stat(longpath, &st), ENAMETOOLONG);
	/* Symbolic links and their limits. */
	CHECK_OK(symlink("a", D "/link"));
	CHECK_OK(stat(D "/link", &st));
	CHECK(S_ISREG(st.st_mode));
	CHECK_OK(lstat(D "/link", &st));
	CHECK(S_ISLNK(st.st_mode));
	char target[64] = {0};
	CHECK_EQ(readlink(D "/link", target, sizeof(target)), 1);
	CHECK(!strcmp(target, "a"));
	CHECK_OK(symlink("loop2", D "/loop1"));
	CHECK_OK(symlink("loop1", D "/loop2"));
	CHECK_ERR(stat(D "/loop1", &st), ELOOP);
	CHECK_ERR(open(D "/link", O_RDONLY | O_NOFOLLOW), ELOOP);
	/* A chain of 40 links resolves, one more does not. */
	char from[64], to[64];
	for (int i = 1; i <= 41; i++) {
		snprintf(from, sizeof(from), D "/chain%d", i);
		if (i == 1)
			snprintf(to, sizeof(to), "a");
		else
			snprintf(to, sizeof(to), "chain%d", i - 1);
		CHECK_OK(symlink(to, from));
	}
	CHECK_OK(stat(D "/chain40", &st));
	CHECK_ERR(stat(D "/chain41", &st), ELOOP);
}

static void directories_links_renames(void)
{
	CHECK_OK(mkdir(D "/dir", 0755));
	CHECK_OK(create_text(D "/dir/f", "x"));
	CHECK_ERR(rmdir(D "/dir"), ENOTEMPTY);
	CHECK_ERR(unlink(D "/dir"), EISDIR);
	CHECK_ERR(rmdir(D "/dir/f"), ENOTDIR);
	CHECK_ERR(rmdir(D "/dir/."), EINVAL);
	/* Hard links count. */
	CHECK_OK(link(D "/dir/f", D "/f2"));
	struct stat st;
	CHECK_OK(stat(D "/f2", &st));
	CHECK_EQ(st.st_nlink, 2);
	CHECK_ERR(link(D "/dir", D "/dirlink"), EPERM);
	CHECK_OK(unlink(D "/f2"));
	CHECK_OK(stat(D "/dir/f", &st));
	CHECK_EQ(st.st_nlink, 1);
	/* A directory's link count: itself, ".", and each subdirectory's "..". */
	CHECK_OK(mkdir(D "/dir/sub", 0755));
	CHECK_OK(stat(D "/dir", &st));
	CHECK_EQ(st.st_nlink, 3);
	/* Renames. */
	CHECK_ERR(rename(D "/dir", D "/dir/sub/inside"), EINVAL);
	CHECK_OK(rename(D "/dir/f", D "/g"));
	CHECK_ERR(stat(D "/dir/f", &st), ENOENT);
	CHECK_OK(stat(D "/g", &st));
	CHECK_ERR(rename(D "/g", D "/dir"), EISDIR);
	CHECK_ERR(rename(D "/dir", D "/g"), ENOTDIR);
	CHECK_OK(mkdir(D "/full", 0755));
	CHECK_OK(create_text(D "/full/x", "x"));
	CHECK_ERR(rename(D "/dir", D "/full"), ENOTEMPTY);
	CHECK_OK(rename(D "/dir/sub", D "/moved"));
	CHECK_OK(stat(D "/moved", &st));
	CHECK(S_ISDIR(st.st_mode));
	/* Listing. */
	DIR *dir = opendir(D "/full");
	CHECK(dir != NULL);
	int dots = 0, x = 0, other = 0;
	struct dirent *d;
	while (dir && (d = readdir(dir))) {
		if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
			dots++;
		else if (!strcmp(d->d_name, "x"))
			x++;
		else
			other++;
	}
	if (dir)
		closedir(dir);
	CHECK_EQ(dots, 2);
	CHECK_EQ(x, 1);
	CHECK_EQ(other, 0);
	/* Working directory. */
	char cwd[256];
	CHECK_OK(chdir(D "/full"));
	CHECK(getcwd(cwd, sizeof(cwd)) && !strcmp(cwd, D "/full"));
	CHECK_OK(stat("x", &st));
	CHECK_OK(chdir(".."));
	CHECK(getcwd(cwd, sizeof(cwd)) && !strcmp(cwd, D));
	CHECK_ERR(chdir(D "/g"), ENOTDIR);
	CHECK(getcwd(cwd, 3) == NULL && errno == ERANGE);
	CHECK_OK(chdir("/"));
	/* Sticky directories: only the owner removes. */
	CHECK_OK(mkdir(D "/sticky", 0755));
	CHECK_OK(chmod(D "/sticky", 01777));
	CHECK_OK(create_text(D "/sticky/root-owned", "r"));
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		if (unlink(D "/sticky/root-owned") != -1 || errno != EPERM)
			_exit(3);
		int fd = open(D "/sticky/mine", O_WRONLY | O_CREAT, 0600);
		if (fd < 0)
			_exit(4);
		close(fd);
		_exit(unlink(D "/sticky/mine") == 0 ? 0 : 5);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	/* Permissions for an unprivileged user. */
	CHECK_OK(create_text(D "/private", "secret"));
	CHECK_OK(chmod(D "/private", 0600));
	pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(open(D "/private", O_RDONLY) == -1 && errno == EACCES ? 0 : 3);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static long read_nr_open(void)
{
	char buf[32] = {0};
	int fd = open("/proc/sys/fs/nr_open", O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? strtol(buf, NULL, 10) : -1;
}

/* Writes text to nr_open: 0, or the errno of the refusal. */
static int write_nr_open(const char *text)
{
	int fd = open("/proc/sys/fs/nr_open", O_WRONLY);
	if (fd < 0)
		return errno;
	long n = write(fd, text, strlen(text));
	int err = n < 0 ? errno : 0;
	close(fd);
	return err;
}

/* The ceiling of every table: 1024 * 1024 at start, never below one
 * embedded table of 64 nor above the largest int that is a multiple of
 * 64; a refused value leaves it as it was. */
static void nr_open_bounds(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_EQ(read_nr_open(), 1048576);
	CHECK_EQ(write_nr_open("63\n"), EINVAL);
	CHECK_EQ(write_nr_open("2147483585\n"), EINVAL);
	CHECK_EQ(read_nr_open(), 1048576);
	CHECK_EQ(write_nr_open("1048576\n"), 0);
	CHECK_EQ(read_nr_open(), 1048576);
}

static void descriptors(void)
{
	int fd = open("/", O_RDONLY);
	CHECK(fd >= 3);
	/* The lowest free number is handed out. */
	int a = dup(fd), b = dup(fd);
	CHECK_EQ(b, a + 1);
	close(a);
	CHECK_EQ(dup(fd), a);
	CHECK_EQ(dup2(fd, 50), 50);
	CHECK_EQ(fcntl(50, F_GETFD), 0);
	CHECK_EQ(fcntl(fd, F_DUPFD, 60), 60);
	CHECK_EQ(fcntl(fd, F_DUPFD_CLOEXEC, 60), 61);
	CHECK_EQ(fcntl(61, F_GETFD), FD_CLOEXEC);
	CHECK_ERR(dup2(fd, -1), EBADF);
	CHECK_ERR(dup(1000000), EBADF);
	CHECK_ERR(close(999), EBADF);
	CHECK_ERR(fcntl(999, F_GETFL), EBADF);
	CHECK_EQ(dup3(fd, 70, O_CLOEXEC), 70);
	CHECK_EQ(fcntl(70, F_GETFD), FD_CLOEXEC);
	CHECK_ERR(dup3(fd, fd, 0), EINVAL);
	/* RLIMIT_NOFILE. */
	struct rlimit rl = {20, 20};
	pid_t pid = fork();
	if (pid == 0) {
		/* The child's copy of the table: the open slots of both words
		 * of it with their close-on-exec flags, and no others. */
		if (fcntl(fd, F_GETFD) != 0 || fcntl(50, F_GETFD) != 0 || fcntl(61, F_GETFD) != FD_CLOEXEC ||
		    fcntl(70, F_GETFD) != FD_CLOEXEC || fcntl(69, F_GETFD) != -1 || fcntl(71, F_GETFD) != -1)
			_exit(4);
		if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
			_exit(2);
		int last = -1;
		for (;;) {
			int n = open("/", O_RDONLY);
			if (n < 0) {
				_exit(errno == EMFILE && last == 19 ? 0 : 3);
			}
			last = n;
		}
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	CHECK_ERR(dup2(fd, 1 << 20), EBADF);
	nr_open_bounds();
}

static void metadata(void)
{
	CHECK_OK(create_text(D "/meta", "0123456789"));
	CHECK_OK(truncate(D "/meta", 4));
	struct stat st;
	CHECK_OK(stat(D "/meta", &st));
	CHECK_EQ(st.st_size, 4);
	CHECK_ERR(truncate(D "/meta", -1), EINVAL);
	CHECK_OK(chmod(D "/meta", 0600));
	CHECK_OK(stat(D "/meta", &st));
	CHECK_EQ(st.st_mode & 07777, 0600);
	CHECK_OK(chown(D "/meta", 12, 34));
	CHECK_OK(stat(D "/meta", &st));
	CHECK(st.st_uid == 12 && st.st_gid == 34);
	CHECK_OK(access(D "/meta", R_OK | W_OK));
	CHECK_ERR(access(D "/nope", F_OK), ENOENT);
	mode_t old = umask(077);
	CHECK_OK(create_text(D "/masked", "m"));
	CHECK_OK(stat(D "/masked", &st));
	CHECK_EQ(st.st_mode & 0777, 0600);
	umask(old);
	/* Special files. */
	CHECK_OK(mknod(D "/node", S_IFCHR | 0600, makedev(1, 3)));
	CHECK_OK(stat(D "/node", &st));
	CHECK(S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3);
	CHECK_OK(mkfifo(D "/fifo", 0600) == 0 || errno == ENOSYS ? 0 : -1);
}

/* A second ramfs mounted inside the first: crossing it by name and by
 * "..", and what cannot cross it. */
static void mounts(void)
{
	CHECK_OK(mkdir(D "/mnt", 0755));
	CHECK_OK(mount("none", D "/mnt", "ramfs", 0, "mode=0755"));
	struct stat inner, outer, up;
	CHECK_OK(stat(D "/mnt", &inner));
	CHECK_OK(stat(D, &outer));
	CHECK(inner.st_dev != outer.st_dev);
	CHECK_OK(stat(D "/mnt/..", &up));
	CHECK(up.st_dev == outer.st_dev && up.st_ino == outer.st_ino);
	CHECK_OK(create_text(D "/mnt/inside", "i"));
	CHECK_OK(create_text(D "/outside", "o"));
	CHECK_ERR(rename(D "/mnt/inside", D "/moved-out"), EXDEV);
	CHECK_ERR(link(D "/outside", D "/mnt/linked"), EXDEV);
	CHECK_ERR(rmdir(D "/mnt"), EBUSY);
	CHECK_ERR(mount("none", D "/mnt", "nosuchfs", 0, NULL), ENODEV);
	/* Busy while a file is open on it; free after. */
	int fd = open(D "/mnt/inside", O_RDONLY);
	CHECK_ERR(umount(D "/mnt"), EBUSY);
	close(fd);
	CHECK_OK(umount(D "/mnt"));
	struct stat after;
	CHECK_OK(stat(D "/mnt", &after));
	CHECK(after.st_dev == outer.st_dev);
	CHECK_ERR(stat(D "/mnt/inside", &after), ENOENT);
	CHECK_ERR(umount(D "/mnt"), EINVAL);
	/* Only the privileged mount. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(mount("none", D "/mnt", "ramfs", 0, NULL) == -1 && errno == EPERM ? 0 : 3);
	}
	CHECK_CHILD_OK(pid);
}

int main(void)
{
	umask(022);
	open_flags();
	path_walk();
	directories_links_renames();
	descriptors();
	metadata();
	mounts();
	return check_result();
}
