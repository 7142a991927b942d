/* Extended attributes on tmpfs, as root and as user 1000: the create and
 * replace flags, the name and value limits, reading with a small or empty
 * buffer, listing, removal, the namespaces tmpfs keeps ("trusted." for
 * holders of CAP_SYS_ADMIN, "security.") and the ones it refuses, and the
 * rules for "user." names on links. */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include "check.h"

#define USER 1000
#define FILE_PATH "/tmp/xattr-file"
#define LINK_PATH "/tmp/xattr-link"

enum op { SET, GET, GET_SIZE, REMOVE, LSET, LGET };

static char big_value[65537];
static char long_name[300];

/* The result of one call: the value length or 0, or -errno. */
static long run(enum op op, const char *path, const char *name, size_t size, int flags)
{
	char buf[16];
	long r;
	errno = 0;
	switch (op) {
	case SET:
		r = setxattr(path, name, big_value, size, flags);
		break;
	case LSET:
		r = lsetxattr(path, name, big_value, size, flags);
		break;
	case GET:
		r = getxattr(path, name, size > sizeof(buf) ? big_value : buf, size);
		break;
	case LGET:
		r = lgetxattr(path, name, buf, sizeof(buf));
		break;
	case GET_SIZE:
		r = getxattr(path, name, NULL, 0);
		break;
	default:
		r = removexattr(path, name);
		break;
	}
	return r < 0 ? -errno : r;
}

/* A name of exactly len bytes in the "trusted." namespace. */
static const char *trusted_name(size_t len)
{
	memcpy(long_name, "trusted.", 8);
	memset(long_name + 8, 'n', len - 8);
	long_name[len] = 0;
	return long_name;
}

static void table(void)
{
	const char *n255 = strdup(trusted_name(255));
	const char *n256 = strdup(trusted_name(256));
	static const struct {
		enum op op;
		int on_link;
		const char *name; /* NULL: the 255-byte name, "" the empty one, "#" 256 bytes */
		size_t size;
		int flags;
		long expected;
	} cases[] = {
		{SET, 0, "trusted.a", 2, 0, 0},
		{SET, 0, "trusted.a", 2, XATTR_CREATE, -EEXIST},
		{SET, 0, "trusted.b", 2, XATTR_REPLACE, -ENODATA},
		{SET, 0, "trusted.a", 3, XATTR_REPLACE, 0},
		{GET_SIZE, 0, "trusted.a", 0, 0, 3},
		{GET, 0, "trusted.a", 2, 0, -ERANGE},
		{GET, 0, "trusted.a", 16, 0, 3},
		{SET, 0, "trusted.a", 2, 4, -EINVAL},
		{SET, 0, NULL, 1, 0, 0},
		{GET_SIZE, 0, NULL, 0, 0, 1},
		{SET, 0, "#", 1, 0, -ERANGE},
		{SET, 0, "", 1, 0, -ERANGE},
		{SET, 0, "trusted.big", 65536, 0, 0},
		{GET, 0, "trusted.big", 65536, 0, 65536},
		{SET, 0, "trusted.big", 65537, 0, -E2BIG},
		{SET, 0, "trusted.empty", 0, 0, 0},
		{GET_SIZE, 0, "trusted.empty", 0, 0, 0},
		{SET, 0, "security.label", 4, 0, 0},
		{GET, 0, "security.label", 16, 0, 4},
		{SET, 0, "security.", 4, 0, -EINVAL},
		{SET, 0, "trusted.", 4, 0, -EINVAL},
		{SET, 0, "user.colour", 4, 0, -EOPNOTSUPP},
		{SET, 0, "other.name", 4, 0, -EOPNOTSUPP},
		{GET, 0, "trusted.none", 16, 0, -ENODATA},
		{REMOVE, 0, "trusted.empty", 0, 0, 0},
		{REMOVE, 0, "trusted.empty", 0, 0, -ENODATA},
		/* Links: "user." names only on files and directories. */
		{LSET, 1, "user.colour", 4, 0, -EPERM},
		{LGET, 1, "user.colour", 0, 0, -ENODATA},
		{LSET, 1, "trusted.l", 4, 0, 0},
		{LGET, 1, "trusted.l", 0, 0, 4},
		{GET, 1, "trusted.l", 16, 0, -ENODATA},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *name = cases[i].name ? cases[i].name : n255;
		if (!strcmp(name, "#"))
			name = n256;
		long got = run(cases[i].op, cases[i].on_link ? LINK_PATH : FILE_PATH, name, cases[i].size,
			       cases[i].flags);
		if (got != cases[i].expected)
			printf("case %zu (%s): gave %ld, expected %ld\n", i, name, got, cases[i].expected);
		CHECK_EQ(got, cases[i].expected);
	}
}

/* Whether list holds name. */
static int listed(const char *list, ssize_t len, const char *name)
{
	for (ssize_t at = 0; at < len; at += (ssize_t)strlen(list + at) + 1)
		if (!strcmp(list + at, name))
			return 1;
	return 0;
}

static void listing(void)
{
	char list[4096];
	ssize_t len = listxattr(FILE_PATH, list, sizeof(list));
	CHECK(len > 0);
	CHECK(listed(list, len, "trusted.a"));
	CHECK(listed(list, len, "security.label"));
	CHECK(!listed(list, len, "trusted.empty"));
	CHECK_EQ(listxattr(FILE_PATH, NULL, 0), len);
	CHECK_ERR(listxattr(FILE_PATH, list, 4), ERANGE);
	int fd = open(FILE_PATH, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(flistxattr(fd, list, sizeof(list)), len);
	CHECK_OK(fsetxattr(fd, "trusted.f", "fd", 2, 0));
	char buf[4];
	CHECK_EQ(fgetxattr(fd, "trusted.f", buf, sizeof(buf)), 2);
	CHECK_OK(fremovexattr(fd, "trusted.f"));
	close(fd);
	CHECK_ERR(fsetxattr(-1, "trusted.f", "fd", 2, 0), EBADF);
}

/* Without CAP_SYS_ADMIN: "trusted." names cannot be written, read as
 * absent and are left out of the list; "security.capability" needs
 * CAP_SETFCAP. */
static void as_user(void)
{
	CHECK_OK(chmod(FILE_PATH, 0666));
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (setresgid(USER, USER, USER) || setresuid(USER, USER, USER))
			_exit(100);
		CHECK_ERR(setxattr(FILE_PATH, "trusted.u", "v", 1, 0), EPERM);
		char buf[16];
		CHECK_ERR(getxattr(FILE_PATH, "trusted.a", buf, sizeof(buf)), ENODATA);
		CHECK_ERR(setxattr(FILE_PATH, "security.capability", "\0\0\0\2", 4, 0), EPERM);
		CHECK_ERR(setxattr(FILE_PATH, "security.other", "v", 1, 0), EPERM);
		CHECK_EQ(getxattr(FILE_PATH, "security.label", buf, sizeof(buf)), 4);
		char list[4096];
		ssize_t len = listxattr(FILE_PATH, list, sizeof(list));
		CHECK(len > 0);
		CHECK(!listed(list, len, "trusted.a"));
		CHECK(listed(list, len, "security.label"));
		_exit(check_result());
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void)
{
	memset(big_value, 'v', sizeof(big_value));
	unlink(FILE_PATH);
	unlink(LINK_PATH);
	int fd = open(FILE_PATH, O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
	CHECK_OK(symlink("xattr-file", LINK_PATH));
	table();
	listing();
	as_user();
	unlink(LINK_PATH);
	unlink(FILE_PATH);
	return check_result();
}
