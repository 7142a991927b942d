/* SEVarno's process hooks met through real system calls, under a policy
 * loaded through /sys/fs/sevarno/load and enforced: domain transitions on
 * exec with AT_SECURE, the inherited resource limits and descriptors,
 * /proc/self/attr/current, prev, exec and fscreate, refused signals,
 * tracing and limit changes, a traced exec, nosuid mounts, and a refusal
 * granted and audited in permissive mode.
 *
 * The program runs itself again from copies whose labels choose the new
 * domain; argv[1] then names what the copy checks. */
#include <signal.h>
#include <sys/auxv.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include "sevarno_hooks.h"

#define DIR_LABELLED "/tmp/svt"
#define DIR_NOSUID "/tmp/svn"
#define XATTR "security.sevarno"

#define KERNEL SVH_DOMAIN("kernel_t")
#define CHILD SVH_DOMAIN("child_t")
#define CHILD2 SVH_DOMAIN("child2_t")

/* ---- what a copy checks, by argv[1] ---- */

/* report CURRENT AT_SECURE NOFILE: its context, its prev (the kernel's),
 * AT_SECURE and the soft descriptor limit ("-": not checked). */
static int copy_report(char **argv)
{
	char cur[256], prev[256];
	CHECK(svh_attr("current", cur, sizeof(cur)) > 0);
	CHECK(svh_attr("prev", prev, sizeof(prev)) > 0);
	CHECK(strcmp(cur, argv[2]) == 0);
	CHECK(strcmp(prev, KERNEL) == 0);
	CHECK_EQ(getauxval(AT_SECURE), atol(argv[3]));
	if (strcmp(argv[4], "-")) {
		struct rlimit rl;
		CHECK_OK(getrlimit(RLIMIT_NOFILE, &rl));
		CHECK_EQ(rl.rlim_cur, atol(argv[4]));
	}
	if (check_failures)
		printf("copy in %s (prev %s) secure %lu\n", cur, prev, getauxval(AT_SECURE));
	return check_failures ? 1 : 0;
}

/* nullfd FD: the descriptor the new context may not use reads and writes
 * the null device now. */
static int copy_nullfd(char **argv)
{
	int fd = atoi(argv[2]);
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	CHECK(S_ISCHR(st.st_mode));
	CHECK_EQ(major(st.st_rdev), 1);
	CHECK_EQ(minor(st.st_rdev), 3);
	char c;
	CHECK_EQ(read(fd, &c, 1), 0);
	CHECK_EQ(write(fd, "x", 1), 1);
	return check_failures ? 1 : 0;
}

/* hold READY HOLD: tells the parent it runs in its domain, then waits for
 * the parent to close HOLD. */
static int copy_hold(char **argv)
{
	int ready = atoi(argv[2]), hold = atoi(argv[3]);
	char c = 1;
	if (write(ready, &c, 1) != 1)
		return 2;
	while (read(hold, &c, 1) > 0)
		;
	return 0;
}

/* badfscreate: without mac_admin a context the policy does not know is
 * refused. */
static int copy_badfscreate(void)
{
	CHECK_EQ(svh_set_attr("fscreate", SVH_OBJECT("nosuch_t")), -EINVAL);
	return check_failures ? 1 : 0;
}

/* ---- the policy ---- */

static const struct svp_type types[] = {
	SVH_BASE_TYPES,
	{.name = "entry_t", .attrs = svh_any},
	{.name = "entry2_t", .attrs = svh_any},
	{.name = "plain_exec_t", .attrs = svh_any},
	{.name = "made_t", .attrs = svh_any},
	{.name = "secret_t"},
	{.name = "child_t"},
	{.name = "child2_t"},
	{.name = "nofd_t"}, /* everything on any_t but the descriptors of others */
	{0},
};
static const char *const domains[] = {"kernel_t", "child_t", "child2_t", "nofd_t", 0};
static const struct svp_role roles[] = {{.name = "system_r", .types = domains}, {0}};
static const char *const user_roles[] = {"system_r", 0};
static const struct svp_user users[] = {{.name = "system_u", .roles = user_roles}, {0}};

static const char *const p_child[] = {"transition", "sigkill", 0};
static const char *const p_child2[] = {"transition", "noatsecure", "rlimitinh", "siginh", 0};
static const char *const p_nofd[] = {"dyntransition", "sigkill", 0};

static struct svh_rules rules;
static struct svp_isid isids[28];

static int load_policy(void)
{
	svh_allow_all(&rules, "kernel_t", "any_t");
	svh_allow_all(&rules, "child_t", "any_t");
	svh_allow_all(&rules, "child2_t", "any_t");
	svh_allow_all(&rules, "child_t", "child_t");
	/* child2_t has no capability2, so no mac_admin. */
	for (unsigned int i = 0; i < SVP_NUM_SYSTEM_CLASSES; i++)
		if (strcmp(svp_system_classes[i].name, "capability2"))
			svh_allow(&rules, "child2_t", "child2_t", svp_system_classes[i].name, 0);
	svh_allow(&rules, "kernel_t", "secret_t", "file", 0);
	svh_allow(&rules, "secret_t", "fs_t", "filesystem", svh_associate);
	svh_allow(&rules, "kernel_t", "child_t", "process", p_child);
	svh_allow(&rules, "kernel_t", "child2_t", "process", p_child2);
	for (unsigned int i = 0; i < SVP_NUM_SYSTEM_CLASSES; i++)
		if (strcmp(svp_system_classes[i].name, "fd")) {
			svh_allow(&rules, "nofd_t", "any_t", svp_system_classes[i].name, 0);
			svh_allow(&rules, "nofd_t", "nofd_t", svp_system_classes[i].name, 0);
		}
	svh_allow(&rules, "kernel_t", "nofd_t", "process", p_nofd);
	svh_rule(&rules, SVP_TYPE_TRANSITION, "kernel_t", "entry_t", "process", 0, "child_t");
	svh_rule(&rules, SVP_TYPE_TRANSITION, "kernel_t", "entry2_t", "process", 0, "child2_t");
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

/* ---- the parent ---- */

static const char *self;

/* Runs path with the arguments; its exit status, or -1 when it did not end
 * by exiting. */
static int run(const char *path, const char *a1, const char *a2, const char *a3, const char *a4)
{
	pid_t pid = fork();
	if (pid == 0) {
		execl(path, path, a1, a2, a3, a4, (char *)0);
		_exit(errno == EACCES ? 13 : errno == EPERM ? 12 : 99);
	}
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void label(const char *path, const char *context)
{
	CHECK_OK(setxattr(path, XATTR, context, strlen(context), 0));
}

static void copy_labelled(const char *to, const char *context)
{
	CHECK(svh_copy(self, to));
	label(to, context);
}

static void transitions(void)
{
	/* entry_t: child_t, which may not skip AT_SECURE nor inherit limits. */
	struct rlimit rl;
	CHECK_OK(getrlimit(RLIMIT_NOFILE, &rl));
	struct rlimit low = {100, rl.rlim_max};
	CHECK_OK(setrlimit(RLIMIT_NOFILE, &low));
	char boot_soft[32];
	snprintf(boot_soft, sizeof(boot_soft), "%lu", (unsigned long)(rl.rlim_cur < rl.rlim_max ? rl.rlim_cur : rl.rlim_max));
	CHECK_EQ(run(DIR_LABELLED "/entry", "report", CHILD, "1", boot_soft), 0);
	/* entry2_t: child2_t, which may. */
	CHECK_EQ(run(DIR_LABELLED "/entry2", "report", CHILD2, "0", "100"), 0);
	CHECK_OK(setrlimit(RLIMIT_NOFILE, &rl));
	/* No transition rule: the kernel's domain, unchanged. */
	CHECK_EQ(run(DIR_LABELLED "/plain", "report", KERNEL, "0", "-"), 0);
}

static void exec_attribute(void)
{
	char buf[256];
	/* A context with its newline: the size without it. */
	const char *with_nl = CHILD2 "\n";
	CHECK_EQ(svh_set_attr("exec", with_nl), (long)strlen(with_nl) - 1);
	CHECK(svh_attr("exec", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, CHILD2) == 0);
	/* Taken by the next exec, even without a transition rule. */
	CHECK_EQ(run(DIR_LABELLED "/plain", "report", CHILD2, "0", "-"), 0);
	/* A newline alone, or one character, clears it. */
	CHECK_EQ(svh_set_attr("exec", CHILD2), (long)strlen(CHILD2));
	CHECK_EQ(svh_set_attr("exec", "\n"), 1);
	CHECK_EQ(svh_attr("exec", buf, sizeof(buf)), 0);
	CHECK_EQ(svh_set_attr("exec", CHILD2), (long)strlen(CHILD2));
	CHECK_EQ(svh_set_attr("exec", "x"), 1);
	CHECK_EQ(svh_attr("exec", buf, sizeof(buf)), 0);
	/* "prev" cannot be written, unknown names do not exist. */
	CHECK(svh_set_attr("prev", KERNEL) < 0);
}

static void nosuid_mount(void)
{
	if (!test_mount(DIR_NOSUID, 0755, "tmpfs"))
		return;
	CHECK_OK(mount("tmpfs", DIR_NOSUID, "tmpfs", MS_REMOUNT | MS_NOSUID, 0));
	copy_labelled(DIR_NOSUID "/entry", SVH_OBJECT("entry_t"));
	/* The transition is dropped silently: execute_no_trans instead. */
	CHECK_EQ(run(DIR_NOSUID "/entry", "report", KERNEL, "0", "-"), 0);
	/* An exec context on a nosuid mount is refused. */
	CHECK_EQ(svh_set_attr("exec", CHILD2), (long)strlen(CHILD2));
	CHECK_EQ(run(DIR_NOSUID "/entry", "report", CHILD2, "0", "-"), 13);
	CHECK_EQ(svh_set_attr("exec", "\n"), 1);
}

static void inherited_descriptor(void)
{
	int fd = open(DIR_LABELLED "/secret", O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0);
	label(DIR_LABELLED "/secret", SVH_OBJECT("secret_t"));
	CHECK_EQ(write(fd, "secret", 6), 6);
	CHECK_OK(dup2(fd, 9));
	close(fd);
	CHECK_EQ(run(DIR_LABELLED "/entry", "nullfd", "9", 0, 0), 0);
	/* The parent's own descriptor is untouched. */
	char buf[8] = {0};
	CHECK_EQ(pread(9, buf, 6, 0), 6);
	CHECK(strcmp(buf, "secret") == 0);
	close(9);
}

/* A task that changed its context without an exec keeps its descriptors,
 * but each read or write through one opened by another context checks
 * "use" of it again; its own opens need no such check. */
static void foreign_descriptor(void)
{
	int fd = open(DIR_LABELLED "/shared", O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "s", 1), 1);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		if (svh_set_attr("current", SVH_DOMAIN("nofd_t")) != (long)strlen(SVH_DOMAIN("nofd_t")))
			_exit(10);
		if (pread(fd, &c, 1, 0) != -1 || errno != EACCES)
			_exit(11);
		if (pwrite(fd, "t", 1, 0) != -1 || errno != EACCES)
			_exit(12);
		int own = open(DIR_LABELLED "/shared", O_RDWR);
		if (own < 0)
			_exit(13);
		if (pread(own, &c, 1, 0) != 1 || c != 's' || pwrite(own, "t", 1, 0) != 1)
			_exit(14);
		_exit(0);
	}
	CHECK_CHILD_OK(pid);
	/* The opener itself still uses it. */
	char c = 0;
	CHECK_EQ(pread(fd, &c, 1, 0), 1);
	CHECK_EQ(c, 't');
	close(fd);
}

static void fscreate(void)
{
	char buf[256];
	CHECK_EQ(svh_attr("fscreate", buf, sizeof(buf)), 0);
	CHECK_EQ(svh_set_attr("fscreate", SVH_OBJECT("made_t")), (long)strlen(SVH_OBJECT("made_t")));
	CHECK(svh_attr("fscreate", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, SVH_OBJECT("made_t")) == 0);
	int fd = open(DIR_LABELLED "/made", O_WRONLY | O_CREAT, 0600);
	CHECK(fd >= 0);
	close(fd);
	ssize_t n = getxattr(DIR_LABELLED "/made", XATTR, buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	CHECK(strcmp(buf, SVH_OBJECT("made_t")) == 0);
	CHECK_EQ(svh_set_attr("fscreate", "\n"), 1);
	CHECK_EQ(svh_attr("fscreate", buf, sizeof(buf)), 0);
	/* With mac_admin (the kernel's domain) an unknown context is kept;
	 * without it (child2_t) it is refused. */
	CHECK_EQ(svh_set_attr("fscreate", SVH_OBJECT("nosuch_t")), (long)strlen(SVH_OBJECT("nosuch_t")));
	CHECK_EQ(svh_set_attr("fscreate", "\n"), 1);
	CHECK_EQ(run(DIR_LABELLED "/entry2", "badfscreate", 0, 0, 0), 0);
}

/* A copy in child_t that waits; its pid, with *hold the pipe end that lets
 * it go when closed. */
static pid_t start_held(int *hold)
{
	int ready[2], h[2];
	CHECK_OK(pipe(ready));
	CHECK_OK(pipe(h));
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		close(h[1]);
		char r[8], hh[8];
		snprintf(r, sizeof(r), "%d", ready[1]);
		snprintf(hh, sizeof(hh), "%d", h[0]);
		execl(DIR_LABELLED "/entry", "entry", "hold", r, hh, (char *)0);
		_exit(99);
	}
	close(ready[1]);
	close(h[0]);
	char c = 0;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	close(ready[0]);
	*hold = h[1];
	return pid;
}

static void signals_tracing_limits(pid_t pid)
{
	CHECK_ERR(kill(pid, SIGUSR1), EACCES);
	CHECK_ERR(kill(pid, SIGSTOP), EACCES);
	CHECK_ERR(ptrace(PTRACE_ATTACH, pid, 0, 0), EACCES);
	/* Only a change of the hard limit is checked. */
	struct rlimit rl;
	CHECK_OK(prlimit(pid, RLIMIT_NOFILE, 0, &rl));
	struct rlimit soft = {rl.rlim_cur - 1, rl.rlim_max};
	CHECK_OK(prlimit(pid, RLIMIT_NOFILE, &soft, 0));
	struct rlimit hard = {rl.rlim_cur - 1, rl.rlim_max - 1};
	CHECK_ERR(prlimit(pid, RLIMIT_NOFILE, &hard, 0), EACCES);
}

static void traced_exec(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
			_exit(98);
		execl(DIR_LABELLED "/entry", "entry", "report", CHILD, "1", "-", (char *)0);
		_exit(errno == EPERM ? 12 : 99);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	if (WIFSTOPPED(status)) {
		/* The exec went through: a failure; let it go. */
		CHECK(!"traced exec changed the context");
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
		return;
	}
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 12);
}

static void permissive(pid_t pid)
{
	/* Refused by the policy, granted and audited once. */
	CHECK_OK(kill(pid, 0));
	const char *const words[] = {"avc:  denied  { signull }", "tclass=process", "permissive=1", 0};
	CHECK(svh_log_has(words));
	CHECK_OK(kill(pid, 0));
}

int main(int argc, char **argv)
{
	if (argc >= 5 && !strcmp(argv[1], "report"))
		return copy_report(argv);
	if (argc >= 3 && !strcmp(argv[1], "nullfd"))
		return copy_nullfd(argv);
	if (argc >= 4 && !strcmp(argv[1], "hold"))
		return copy_hold(argv);
	if (argc >= 2 && !strcmp(argv[1], "badfscreate"))
		return copy_badfscreate();

	self = "/proc/self/exe";
	char buf[256];
	if (!svh_mount()) {
		test_unmount_all();
		return check_result();
	}
	/* Before any policy the attribute already names the kernel's context. */
	CHECK(svh_attr("current", buf, sizeof(buf)) > 0);
	if (!load_policy())
		return 1;
	CHECK(svh_attr("current", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, KERNEL) == 0);
	/* Never executed under the policy: prev is the current context. */
	CHECK(svh_attr("prev", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, KERNEL) == 0);
	CHECK_EQ(svh_attr("nosuch", buf, sizeof(buf)), -ENOENT);

	if (!test_mount(DIR_LABELLED, 0755, "tmpfs"))
		return 1;
	copy_labelled(DIR_LABELLED "/entry", SVH_OBJECT("entry_t"));
	copy_labelled(DIR_LABELLED "/entry2", SVH_OBJECT("entry2_t"));
	copy_labelled(DIR_LABELLED "/plain", SVH_OBJECT("plain_exec_t"));
	/* Permissive first, while the kernel log still takes every record
	 * (it passes a few per interval). */
	int hold = -1;
	pid_t pid = start_held(&hold);
	permissive(pid);
	svh_enforce(1);

	transitions();
	exec_attribute();
	nosuid_mount();
	inherited_descriptor();
	foreign_descriptor();
	fscreate();
	traced_exec();
	signals_tracing_limits(pid);
	close(hold);
	CHECK_CHILD_OK(pid);

	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
