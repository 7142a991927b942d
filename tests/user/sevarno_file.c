/* SEVarno's file and inode hooks met through real system calls, under an
 * enforced policy: opens for reading and writing, exec, mappings and
 * protection changes (shared writable ones needing "write"), executable
 * anonymous and heap memory, clearing the append flag, ioctl and locks,
 * creating, removing and renaming names, relabelling through
 * "security.sevarno" and the other "security." attributes, an access()
 * refusal that is not audited, and a refusal granted and audited in
 * permissive mode.
 *
 * Files live on a tmpfs that the policy labels by attribute; each type
 * below is outside any_t and gets only the rights its test leaves. */
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#include <termios.h>

#include "sevarno_hooks.h"

#define DIR "/tmp/svf"
#define XATTR "security.sevarno"

static const struct svp_type types[] = {
	SVH_BASE_TYPES,
	{.name = "ro_t"},     /* read only */
	{.name = "wo_t"},     /* write only */
	{.name = "noexec_t"}, /* read, no execute */
	{.name = "append_t"}, /* append, no write */
	{.name = "access_t"}, /* read only, never audited for access() */
	{.name = "fixed_t"},  /* no relabelling to */
	{.name = "keep_d_t"}, /* a directory without add_name and remove_name */
	{.name = "move_d_t"}, /* a directory that may not be reparented */
	{.name = "lim_exec_t", .attrs = svh_any},
	{.name = "limited_t"},
	{0},
};
static const char *const domains[] = {"kernel_t", "limited_t", 0};
static const struct svp_role roles[] = {{.name = "system_r", .types = domains}, {0}};
static const char *const user_roles[] = {"system_r", 0};
static const struct svp_user users[] = {{.name = "system_u", .roles = user_roles}, {0}};

static const char *const p_ro[] = {"getattr", "open", "read", "ioctl", "relabelfrom", "relabelto", 0};
static const char *const p_wo[] = {"getattr", "open", "write", "relabelto", 0};
static const char *const p_noexec[] = {"getattr", "open", "read", "execute_no_trans", "relabelto", 0};
static const char *const p_append[] = {"getattr", "open", "append", "relabelto", 0};
static const char *const p_access[] = {"getattr", "open", "read", "relabelto", 0};
static const char *const p_fixed[] = {"getattr", 0};
static const char *const p_keep_d[] = {"getattr", "open", "read", "search", "write", "relabelto", 0};
static const char *const p_move_d[] = {"getattr", "open",   "read",	   "search", "write",
				       "add_name", "remove_name", "rename", "relabelto", 0};
static const char *const p_associate[] = {"associate", 0};
/* limited_t on itself: every process right but executable memory. */
static const char *const p_limited_self[] = {
	"fork",	     "transition", "sigchld",  "sigkill",	"sigstop",  "signull",	     "signal",
	"ptrace",    "getsched",   "setsched", "getsession",	"getpgid",  "setpgid",	     "getcap",
	"setcap",    "share",	   "getattr",  "setexec",	"setfscreate", "noatsecure", "siginh",
	"setrlimit", "rlimitinh",  "dyntransition", "setcurrent", "setkeycreate", "setsockcreate", 0};
static const char *const p_enter[] = {"transition", "noatsecure", "siginh", "rlimitinh", "sigchld", "sigkill", 0};

static const char *const p_audit_access[] = {"audit_access", 0};

static struct svh_rules rules;
static struct svp_isid isids[28];

static void restricted(const char *type, const char *tclass, const char *const *perms)
{
	svh_allow(&rules, "kernel_t", type, tclass, perms);
	svh_allow(&rules, type, "fs_t", "filesystem", p_associate);
}

static int load_policy(void)
{
	svh_allow_all(&rules, "kernel_t", "any_t");
	svh_allow_all(&rules, "limited_t", "any_t");
	for (unsigned int i = 0; i < SVP_NUM_SYSTEM_CLASSES; i++) {
		const char *c = svp_system_classes[i].name;
		if (strcmp(c, "process") && strcmp(c, "capability2"))
			svh_allow(&rules, "limited_t", "limited_t", c, 0);
	}
	svh_allow(&rules, "limited_t", "limited_t", "process", p_limited_self);
	svh_allow(&rules, "kernel_t", "limited_t", "process", p_enter);
	svh_rule(&rules, SVP_TYPE_TRANSITION, "kernel_t", "lim_exec_t", "process", 0, "limited_t");
	restricted("ro_t", "file", p_ro);
	restricted("wo_t", "file", p_wo);
	restricted("noexec_t", "file", p_noexec);
	restricted("append_t", "file", p_append);
	restricted("access_t", "file", p_access);
	/* access() refusals of access_t are not audited. */
	svh_rule(&rules, SVP_DONTAUDIT, "kernel_t", "access_t", "file", p_audit_access, 0);
	restricted("fixed_t", "file", p_fixed);
	restricted("keep_d_t", "dir", p_keep_d);
	restricted("move_d_t", "dir", p_move_d);
	svh_allow_associate(&rules);
	svh_isids(isids);

	struct svp_policy p = {0};
	p.all_system_classes = 1;
	p.types = types;
	p.roles = roles;
	p.users = users;
	p.rules = rules.r;
	p.isids = isids;
	p.fs_use = svh_fs_use;
	p.genfs = svh_genfs;
	return svh_load(&p);
}

static void make(const char *path, const char *type, const char *text)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	CHECK(fd >= 0);
	if (text)
		CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text));
	close(fd);
	if (type) {
		char ctx[128];
		snprintf(ctx, sizeof(ctx), SVH_OBJECT("%s"), type);
		CHECK_OK(setxattr(path, XATTR, ctx, strlen(ctx), 0));
	}
}

static void make_dir(const char *path, const char *type)
{
	CHECK_OK(mkdir(path, 0755));
	char ctx[128];
	snprintf(ctx, sizeof(ctx), SVH_OBJECT("%s"), type);
	CHECK_OK(setxattr(path, XATTR, ctx, strlen(ctx), 0));
}

static void opens(void)
{
	char c;
	int fd = open(DIR "/ro", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(read(fd, &c, 1), 1);
	close(fd);
	CHECK_ERR(open(DIR "/ro", O_WRONLY), EACCES);
	CHECK_ERR(open(DIR "/ro", O_RDWR), EACCES);
	CHECK_ERR(open(DIR "/wo", O_RDONLY), EACCES);
	fd = open(DIR "/wo", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "w", 1), 1);
	close(fd);
	/* Execution needs "execute". */
	pid_t pid = fork();
	if (pid == 0) {
		execl(DIR "/noexec", "noexec", (char *)0);
		_exit(errno == EACCES ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
}

static void mappings(void)
{
	int fd = open(DIR "/noexec", O_RDONLY);
	CHECK(fd >= 0);
	void *p = mmap(0, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
	CHECK(p != MAP_FAILED);
	CHECK(mmap(0, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED && errno == EACCES);
	if (p != MAP_FAILED) {
		CHECK_ERR(mprotect(p, 4096, PROT_READ | PROT_EXEC), EACCES);
		munmap(p, 4096);
	}
	close(fd);
	/* A shared writable mapping needs "write" on the file. */
	fd = open(DIR "/ro", O_RDONLY);
	CHECK(fd >= 0);
	p = mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED)
		munmap(p, 4096);
	close(fd);
	/* Opened for writing, then relabelled read only: a shared writable
	 * mapping is refused, a private writable one is not. */
	make(DIR "/rw", 0, "rw");
	fd = open(DIR "/rw", O_RDWR);
	CHECK(fd >= 0);
	CHECK_OK(setxattr(DIR "/rw", XATTR, SVH_OBJECT("ro_t"), strlen(SVH_OBJECT("ro_t")), 0));
	CHECK(mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EACCES);
	p = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED)
		munmap(p, 4096);
	close(fd);
}

static void append_flag(void)
{
	int fd = open(DIR "/append", O_WRONLY | O_APPEND);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "a", 1), 1);
	/* Keeping the append flag needs only the descriptor; clearing it
	 * needs "write". */
	CHECK_OK(fcntl(fd, F_SETFL, O_APPEND | O_NONBLOCK));
	CHECK_ERR(fcntl(fd, F_SETFL, 0), EACCES);
	CHECK(fcntl(fd, F_GETFL) & O_APPEND);
	close(fd);
	CHECK_ERR(open(DIR "/append", O_WRONLY), EACCES);
}

static void ioctl_and_locks(void)
{
	int fd = open(DIR "/ro", O_RDONLY);
	CHECK(fd >= 0);
	int n = -1;
	CHECK_OK(ioctl(fd, FIONREAD, &n)); /* "getattr" */
	struct termios t;
	CHECK_ERR(ioctl(fd, TCGETS, &t), ENOTTY); /* "ioctl": allowed here */
	close(fd);
	fd = open(DIR "/noexec", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(ioctl(fd, TCGETS, &t), EACCES);
	CHECK_ERR(flock(fd, LOCK_SH), EACCES);
	struct flock fl = {.l_type = F_RDLCK, .l_whence = SEEK_SET};
	CHECK_ERR(fcntl(fd, F_SETLK, &fl), EACCES);
	close(fd);
}

static void names(void)
{
	/* keep_d_t: no names added or removed. */
	make_dir(DIR "/keep", "keep_d_t");
	CHECK_ERR(open(DIR "/keep/new", O_WRONLY | O_CREAT, 0600), EACCES);
	CHECK_ERR(mkdir(DIR "/keep/sub", 0700), EACCES);
	CHECK(access(DIR "/keep/new", F_OK) != 0);
	/* move_d_t: renamed within its parent, never to another one. */
	make_dir(DIR "/move", "move_d_t");
	CHECK_OK(rename(DIR "/move", DIR "/moved"));
	CHECK_OK(mkdir(DIR "/other", 0755));
	CHECK_ERR(rename(DIR "/moved", DIR "/other/moved"), EACCES);
	/* A file of a type the task may not unlink. */
	CHECK_ERR(unlink(DIR "/ro"), EACCES);
	CHECK_ERR(rename(DIR "/ro", DIR "/ro2"), EACCES);
	/* A type that may not be linked. */
	CHECK_ERR(link(DIR "/ro", DIR "/ro-link"), EACCES);
}

static void attributes(void)
{
	char ctx[128];
	/* Relabelling needs "relabelto" on the new type. */
	make(DIR "/plain", 0, "p");
	CHECK_ERR(setxattr(DIR "/plain", XATTR, SVH_OBJECT("fixed_t"), strlen(SVH_OBJECT("fixed_t")), 0), EACCES);
	CHECK_OK(setxattr(DIR "/plain", XATTR, SVH_OBJECT("ro_t"), strlen(SVH_OBJECT("ro_t")), 0));
	ssize_t n = getxattr(DIR "/plain", XATTR, ctx, sizeof(ctx) - 1);
	CHECK(n > 0);
	ctx[n > 0 ? n : 0] = 0;
	CHECK(strcmp(ctx, SVH_OBJECT("ro_t")) == 0);
	/* The new label is in force: no writing now. */
	CHECK_ERR(open(DIR "/plain", O_WRONLY), EACCES);
	/* A label may be changed, never removed. */
	make(DIR "/labelled", 0, 0);
	CHECK_ERR(removexattr(DIR "/labelled", XATTR), EACCES);
	/* Other "security." attributes need "setattr" (after sys_admin). */
	CHECK_ERR(setxattr(DIR "/ro", "security.other", "v", 1, 0), EACCES);
	CHECK_OK(setxattr(DIR "/labelled", "security.other", "v", 1, 0));
	CHECK_ERR(removexattr(DIR "/ro", "security.other"), EACCES);
	/* chmod needs "setattr". */
	CHECK_ERR(chmod(DIR "/ro", 0600), EACCES);
}

/* What a copy in limited_t checks. */
static int copy_limited(void)
{
	/* Executable anonymous memory and an executable heap. */
	CHECK(mmap(0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED &&
	      errno == EACCES);
	void *p = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	char *brk0 = sbrk(0);
	if (sbrk(8192) != (void *)-1) {
		char *page = (char *)(((unsigned long)brk0 + 4095) & ~4095UL);
		page[0] = 1;
		CHECK_ERR(mprotect(page, 4096, PROT_READ | PROT_WRITE | PROT_EXEC), EACCES);
	}
	/* Without mac_admin, an unknown context is refused. */
	CHECK_ERR(setxattr(DIR "/labelled", XATTR, SVH_OBJECT("nosuch_t"), strlen(SVH_OBJECT("nosuch_t")), 0),
		  EINVAL);
	return check_failures ? 1 : 0;
}

static void limited_domain(void)
{
	CHECK(svh_copy("/proc/self/exe", DIR "/limited"));
	CHECK_OK(setxattr(DIR "/limited", XATTR, SVH_OBJECT("lim_exec_t"), strlen(SVH_OBJECT("lim_exec_t")), 0));
	pid_t pid = fork();
	if (pid == 0) {
		execl(DIR "/limited", "limited", "limited", (char *)0);
		_exit(99);
	}
	CHECK_CHILD_OK(pid);
}

static void unaudited_access(void)
{
	/* An access() refusal writes no record; an open refusal does. */
	const char *const words[] = {"avc:  denied", "name=\"access\"", 0};
	CHECK_ERR(access(DIR "/access", W_OK), EACCES);
	CHECK(!svh_log_has(words));
	CHECK_ERR(open(DIR "/access", O_WRONLY), EACCES);
	CHECK(svh_log_has(words));
}

static void permissive(void)
{
	int fd = open(DIR "/wo", O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0)
		close(fd);
	const char *const words[] = {"avc:  denied  { read }", "name=\"wo\"", "tclass=file", "permissive=1", 0};
	CHECK(svh_log_has(words));
}

int main(int argc, char **argv)
{
	if (argc >= 2 && !strcmp(argv[1], "limited"))
		return copy_limited();

	if (!svh_mount()) {
		test_unmount_all();
		return check_result();
	}
	if (!load_policy())
		return 1;
	if (!test_mount(DIR, 0755, "tmpfs"))
		return 1;
	make(DIR "/ro", "ro_t", "read only");
	make(DIR "/wo", "wo_t", "write only");
	CHECK(svh_copy("/proc/self/exe", DIR "/noexec"));
	CHECK_OK(setxattr(DIR "/noexec", XATTR, SVH_OBJECT("noexec_t"), strlen(SVH_OBJECT("noexec_t")), 0));
	make(DIR "/append", "append_t", "x");
	make(DIR "/access", "access_t", "x");
	/* Permissive first, while the kernel log still takes every record
	 * (it passes a few per interval). */
	permissive();
	svh_enforce(1);
	unaudited_access();

	opens();
	mappings();
	append_flag();
	ioctl_and_locks();
	names();
	attributes();
	limited_domain();

	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
