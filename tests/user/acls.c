/* POSIX access control lists on tmpfs, as root and as users 1000 and 1001:
 * a named-user entry decides through the mask, chmod rewrites the mask,
 * a directory's default list is inherited without the umask (by unnamed
 * O_TMPFILE files too, which otherwise take the umask), an
 * equivalent list is kept as the mode alone, and malformed values are
 * refused. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include "check.h"

#define ACCESS "system.posix_acl_access"
#define DEFAULT "system.posix_acl_default"
#define DIR_PATH "/tmp/acl-dir"
#define FILE_PATH DIR_PATH "/file"

enum { USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, GROUP = 8, MASK = 0x10, OTHER = 0x20 };
#define NO_ID 0xffffffffu

struct entry {
	uint16_t tag, perm;
	uint32_t id;
};

struct value {
	uint32_t version;
	struct entry e[8];
};

static size_t make(struct value *v, const struct entry *entries, int n)
{
	v->version = 2;
	memcpy(v->e, entries, sizeof(entries[0]) * (size_t)n);
	return 4 + 8 * (size_t)n;
}

static int set_acl(const char *path, const char *name, const struct entry *entries, int n)
{
	struct value v;
	return setxattr(path, name, &v, make(&v, entries, n), 0);
}

/* The errno of open(path, flags) by uid (0 when it opened). */
static int open_as(uid_t uid, const char *path, int flags)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (setresgid(uid, uid, uid) || setresuid(uid, uid, uid))
			_exit(100);
		int fd = open(path, flags);
		_exit(fd < 0 ? errno : 0);
	}
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static mode_t mode_of(const char *path)
{
	struct stat st;
	return stat(path, &st) ? 0 : st.st_mode & 07777;
}

static void access_list(void)
{
	int fd = open(FILE_PATH, O_CREAT | O_WRONLY, 0600);
	CHECK(fd >= 0);
	close(fd);
	CHECK_OK(chmod(DIR_PATH, 0755));
	const struct entry acl[] = {{USER_OBJ, 6, NO_ID}, {USER, 6, 1000}, {GROUP_OBJ, 4, NO_ID}, {MASK, 6, NO_ID},
				    {OTHER, 0, NO_ID}};
	CHECK_OK(set_acl(FILE_PATH, ACCESS, acl, 5));
	/* The group bits show the mask. */
	CHECK_EQ(mode_of(FILE_PATH), 0660);
	CHECK_EQ(getxattr(FILE_PATH, ACCESS, NULL, 0), 44);
	struct value back;
	CHECK_EQ(getxattr(FILE_PATH, ACCESS, &back, sizeof(back)), 44);
	CHECK_EQ(back.version, 2);
	CHECK_EQ(back.e[1].tag, USER);
	CHECK_EQ(back.e[1].id, 1000);
	CHECK_EQ(back.e[0].id, NO_ID);

	static const struct {
		mode_t chmod_to; /* 0: leave */
		uid_t uid;
		int flags;
		int expected;
	} cases[] = {
		{0, 1000, O_RDWR, 0},	    /* the named-user entry decides */
		{0, 1001, O_RDONLY, EACCES}, /* other has nothing */
		{0640, 1000, O_RDWR, EACCES}, /* chmod rewrote the mask to r */
		{0, 1000, O_RDONLY, 0},
		{0664, 1001, O_RDONLY, 0},
		{0664, 1000, O_RDWR, 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (cases[i].chmod_to)
			CHECK_OK(chmod(FILE_PATH, cases[i].chmod_to));
		int got = open_as(cases[i].uid, FILE_PATH, cases[i].flags);
		if (got != cases[i].expected)
			printf("case %zu: uid %d gave %d\n", i, (int)cases[i].uid, got);
		CHECK_EQ(got, cases[i].expected);
	}
	/* chmod 0640 rewrote the mask entry, not the owning group's. */
	CHECK_OK(chmod(FILE_PATH, 0640));
	CHECK_EQ(getxattr(FILE_PATH, ACCESS, &back, sizeof(back)), 44);
	CHECK_EQ(back.e[2].tag, GROUP_OBJ);
	CHECK_EQ(back.e[2].perm, 4);
	CHECK_EQ(back.e[3].tag, MASK);
	CHECK_EQ(back.e[3].perm, 4);
	CHECK_EQ(back.e[1].perm, 6);
}

static void bad_values(void)
{
	struct value v;
	const struct entry no_mask[] = {{USER_OBJ, 6, NO_ID}, {USER, 6, 1000}, {GROUP_OBJ, 4, NO_ID}, {OTHER, 0, NO_ID}};
	const struct entry plain[] = {{USER_OBJ, 6, NO_ID}, {GROUP_OBJ, 4, NO_ID}, {OTHER, 4, NO_ID}};
	CHECK_ERR(set_acl(FILE_PATH, ACCESS, no_mask, 4), EINVAL);
	size_t size = make(&v, plain, 3);
	CHECK_ERR(setxattr(FILE_PATH, ACCESS, &v, 8, 0), EINVAL);
	CHECK_ERR(setxattr(FILE_PATH, ACCESS, &v, size - 1, 0), EINVAL);
	v.version = 1;
	CHECK_ERR(setxattr(FILE_PATH, ACCESS, &v, size, 0), EOPNOTSUPP);
	CHECK_ERR(set_acl(FILE_PATH, DEFAULT, plain, 3), EACCES);
	/* Only the owner (or CAP_FOWNER) sets a list. */
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(100);
		_exit(set_acl(FILE_PATH, ACCESS, plain, 3) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* A list that is only a mode is kept as the mode. */
	CHECK_OK(set_acl(FILE_PATH, ACCESS, plain, 3));
	CHECK_EQ(mode_of(FILE_PATH), 0644);
	CHECK_ERR(getxattr(FILE_PATH, ACCESS, &v, sizeof(v)), ENODATA);
}

static void default_list(void)
{
	const char *sub = DIR_PATH "/inherit";
	CHECK_OK(mkdir(sub, 0755));
	const struct entry def[] = {{USER_OBJ, 7, NO_ID}, {USER, 7, 1000}, {GROUP_OBJ, 5, NO_ID}, {MASK, 6, NO_ID},
				    {OTHER, 0, NO_ID}};
	CHECK_OK(set_acl(sub, DEFAULT, def, 5));
	mode_t old = umask(077);
	int fd = open(DIR_PATH "/inherit/new", O_CREAT | O_WRONLY, 0666);
	CHECK(fd >= 0);
	close(fd);
	CHECK_OK(mkdir(DIR_PATH "/inherit/newdir", 0777));
	umask(022);
	fd = open(DIR_PATH "/plain-new", O_CREAT | O_WRONLY, 0666);
	CHECK(fd >= 0);
	close(fd);
	umask(old);
	/* No umask with a default list: owner rw, mask rw, other nothing. */
	CHECK_EQ(mode_of(DIR_PATH "/inherit/new"), 0660);
	struct value v;
	CHECK_EQ(getxattr(DIR_PATH "/inherit/new", ACCESS, &v, sizeof(v)), 44);
	CHECK_EQ(v.e[1].id, 1000);
	CHECK_EQ(v.e[1].perm, 7); /* named entries are not masked in the list */
	CHECK_ERR(getxattr(DIR_PATH "/inherit/new", DEFAULT, &v, sizeof(v)), ENODATA);
	/* A new directory inherits the default list itself. */
	CHECK_EQ(getxattr(DIR_PATH "/inherit/newdir", DEFAULT, &v, sizeof(v)), 44);
	CHECK_EQ(mode_of(DIR_PATH "/inherit/newdir"), 0760);
	/* Without a default list the umask applies. */
	CHECK_EQ(mode_of(DIR_PATH "/plain-new"), 0644);
	CHECK_ERR(getxattr(DIR_PATH "/plain-new", ACCESS, &v, sizeof(v)), ENODATA);
	/* An unnamed file inherits as a named one does; without a default
	 * list it takes the umask. */
	umask(077);
	fd = open(sub, O_TMPFILE | O_RDWR, 0666);
	CHECK(fd >= 0);
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ(st.st_mode & 07777, 0660);
	CHECK_EQ(fgetxattr(fd, ACCESS, &v, sizeof(v)), 44);
	CHECK_EQ(v.e[1].id, 1000);
	close(fd);
	umask(022);
	fd = open(DIR_PATH, O_TMPFILE | O_RDWR, 0666);
	CHECK(fd >= 0);
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ(st.st_mode & 07777, 0644);
	CHECK_ERR(fgetxattr(fd, ACCESS, &v, sizeof(v)), ENODATA);
	close(fd);
	umask(old);
	/* Removing the default list. */
	CHECK_OK(removexattr(sub, DEFAULT));
	CHECK_ERR(getxattr(sub, DEFAULT, &v, sizeof(v)), ENODATA);
}

int main(void)
{
	mkdir(DIR_PATH, 0755);
	access_list();
	bad_values();
	default_list();
	return check_result();
}
