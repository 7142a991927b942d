/* AppArmor domains through real system calls: a program executed from an
 * unconfined process runs under the profile named by its path; a confined
 * process enters a hat and leaves it with its token through
 * /proc/self/attr/current ("changehat"), reads its saved profile on "prev",
 * is killed for a wrong token, changes profile now ("changeprofile"), and
 * asks for a profile at its next exec on "exec", which the exec then
 * takes; an inherit rule keeps the profile without a secure environment,
 * a name rule changes to the program's profile with one, and without new
 * privileges only the inherit rule runs; a task traced by another profile
 * that may not trace cannot enter its hat. The confined programs report through their exit status only
 * (their inherited output is not theirs to use). Without AppArmor active
 * the program has nothing to test and passes. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "apparmor_policy.h"
#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define SELF "/tests/apparmor_domains"
#define POLICY_DIR "/sys/kernel/security/apparmor"
#define COPY "/tests/aa_domains_copy"
#define TARGET "/aa_domains_target"
#define ONEXEC "/aa_domains_onexec"

/* Old-style permission bits: exec 0x1, write 0x2, read 0x4, mmap 0x40. */
#define RW 0x6
#define RMX 0x45
/* Exec index bits of a rule: inherit (stay in the profile), or look the
 * program's name up among the profiles. */
#define X_INHERIT 0x200
#define X_NAME (2u << 10)
#define CHANGE_PROFILE 0x80000000u
#define ONEXEC_BIT 0x40000000u

/* Reads the attribute into buf: 0, or the negative errno of the open or
 * the read. */
static int attr_read(const char *name, char *buf, size_t size)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/attr/%s", name);
	buf[0] = '\0';
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	int err = errno;
	close(fd);
	if (n < 0)
		return -err;
	buf[n] = '\0';
	return 0;
}

/* Writes len bytes of text (which may hold NULs) in one call. */
static int attr_write_len(const char *name, const char *text, size_t len)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/attr/%s", name);
	return put_len(path, text, len) == (ssize_t)len ? 0 : -errno;
}

static int attr_write(const char *name, const char *text)
{
	return attr_write_len(name, text, strlen(text));
}

/* ---- the confined side: each mode exits 0 on success, else the step ---- */

static int confined_attach(void)
{
	char buf[128];
	if (attr_read("current", buf, sizeof(buf)) || strcmp(buf, SELF " (enforce)\n"))
		return 10;
	if (attr_read("prev", buf, sizeof(buf)) != -EINVAL)
		return 11;
	/* Two names, NUL-separated: the first that exists is entered. */
	static const char hats[] = "changehat 1f2e^nosuchhat\0hat1";
	if (attr_write_len("current", hats, sizeof(hats) - 1))
		return 12;
	if (attr_read("current", buf, sizeof(buf)) || strcmp(buf, SELF "//hat1 (enforce)\n"))
		return 13;
	if (attr_read("prev", buf, sizeof(buf)) || strcmp(buf, SELF " (enforce)\n"))
		return 14;
	if (attr_write("current", "changehat 1f2e^"))
		return 15;
	if (attr_read("current", buf, sizeof(buf)) || strcmp(buf, SELF " (enforce)\n"))
		return 16;
	/* A profile this one may not change to. */
	if (attr_write("current", "changeprofile " ONEXEC) != -EACCES)
		return 17;
	/* The target grants nothing, not even reading the attribute. */
	if (attr_write("current", "changeprofile " TARGET))
		return 18;
	if (attr_read("current", buf, sizeof(buf)) != -EACCES)
		return 19;
	return 0;
}

static int confined_wrong_token(void)
{
	if (attr_write("current", "changehat 77^hat1"))
		return 20;
	/* The wrong token kills: this write does not return. */
	attr_write("current", "changehat 78^");
	return 21;
}

static int confined_onexec(void)
{
	char buf[128];
	if (attr_write("exec", "exec " ONEXEC))
		return 30;
	if (attr_read("exec", buf, sizeof(buf)) || strcmp(buf, ONEXEC " (enforce)\n"))
		return 31;
	execl(SELF, SELF, "onexec-after", (char *)NULL);
	return 32;
}

static int confined_onexec_after(void)
{
	char buf[128];
	if (attr_read("current", buf, sizeof(buf)) || strcmp(buf, ONEXEC " (enforce)\n"))
		return 40;
	/* The exec used the pending profile up. */
	if (attr_read("exec", buf, sizeof(buf)) != -EINVAL)
		return 41;
	return 0;
}

/* An inherit rule keeps the profile and asks for no secure environment;
 * a name rule changes to the profile of the program's name and asks for
 * one. The checks run in one process, whose attribute files the policy
 * names. */
static int confined_exec_rules(void)
{
	execl(SELF, SELF, "ix-after", (char *)NULL);
	return 50;
}

static int in_self_without_secure_exec(void)
{
	char buf[128];
	if (attr_read("current", buf, sizeof(buf)) || strcmp(buf, SELF " (enforce)\n"))
		return 53;
	return getauxval(AT_SECURE) == 0 ? 0 : 54;
}

static int confined_ix_after(void)
{
	int err = in_self_without_secure_exec();
	if (err)
		return err;
	execl(COPY, COPY, "px-after", (char *)NULL);
	return 52;
}

static int confined_px_after(void)
{
	char buf[128];
	if (attr_read("current", buf, sizeof(buf)) || strcmp(buf, COPY " (enforce)\n"))
		return 55;
	return getauxval(AT_SECURE) == 1 ? 0 : 56;
}

/* Without new privileges: the inherit rule still runs, the name rule
 * fails with EPERM. */
static int confined_no_new_privs(void)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
		return 60;
	execl(SELF, SELF, "nnp-ix-after", (char *)NULL);
	return 61;
}

static int confined_nnp_ix_after(void)
{
	int err = in_self_without_secure_exec();
	if (err)
		return err;
	execl(COPY, COPY, "px-after", (char *)NULL);
	return errno == EPERM ? 0 : 63;
}

/* Traced by a process of another profile that may not trace, the task
 * may neither enter its hat nor exec into another profile; a change into
 * its tracer's own profile passes. */
static int confined_traced(void)
{
	char buf[128];
	if (attr_read("current", buf, sizeof(buf)) || strcmp(buf, SELF " (enforce)\n"))
		return 70;
	if (attr_write("current", "changehat 5^hat1") != -EPERM)
		return 71;
	if (attr_read("current", buf, sizeof(buf)) || strcmp(buf, SELF " (enforce)\n"))
		return 72;
	/* Nor may an exec take it into the profile of the program's name. */
	execl(COPY, COPY, "px-after", (char *)NULL);
	if (errno != EPERM)
		return 74;
	if (attr_write("current", "changeprofile " TARGET))
		return 73;
	return 0;
}

/* ---- the unconfined side ---- */

/* Loads (replacing) the profiles for a child of the given pid: the
 * program's own profile with its hat, the change-profile target and the
 * exec profile, each allowed to use that child's attribute files. */
static int load_policy_for(pid_t pid)
{
	char cur[64], prev[64], exe[64];
	snprintf(cur, sizeof(cur), "/proc/%d/attr/current", (int)pid);
	snprintf(prev, sizeof(prev), "/proc/%d/attr/prev", (int)pid);
	snprintf(exe, sizeof(exe), "/proc/%d/attr/exec", (int)pid);
	static char pair[128];
	size_t self_len = strlen(SELF);
	memcpy(pair, SELF, self_len + 1);
	memcpy(pair + self_len + 1, ONEXEC, strlen(ONEXEC) + 1);
	size_t pair_len = self_len + 1 + strlen(ONEXEC);

	struct aap_dfa_rule self_rules[] = {
		{cur, strlen(cur), aap_accept_both(RW), 0},
		{prev, strlen(prev), aap_accept_both(RW), 0},
		{exe, strlen(exe), aap_accept_both(RW), 0},
		{SELF, strlen(SELF), aap_accept_both(RMX | X_INHERIT) | ONEXEC_BIT, 0},
		{COPY, strlen(COPY), aap_accept_both(RMX | X_NAME), 0},
		{pair, pair_len, ONEXEC_BIT, 0},
		{TARGET, strlen(TARGET), CHANGE_PROFILE, 0},
		{ONEXEC, strlen(ONEXEC), ONEXEC_BIT, 0},
	};
	struct aap_dfa_rule attr_rules[] = {
		{cur, strlen(cur), aap_accept_both(RW), 0},
		{prev, strlen(prev), aap_accept_both(RW), 0},
		{exe, strlen(exe), aap_accept_both(RW), 0},
		{SELF, strlen(SELF), aap_accept_both(RMX), 0},
		{COPY, strlen(COPY), aap_accept_both(RMX), 0},
	};
	/* Each state owns 256 transition slots: room for a few hundred states. */
	static unsigned char self_dfa[1 << 18], attr_dfa[1 << 18];
	size_t self_len_dfa = aap_dfa(self_dfa, sizeof(self_dfa), self_rules, 8);
	size_t attr_len_dfa = aap_dfa(attr_dfa, sizeof(attr_dfa), attr_rules, 5);
	if (!self_len_dfa || !attr_len_dfa)
		return -1;

	static unsigned char buf[1 << 20];
	struct aap_stream s;
	aap_init(&s, buf, sizeof(buf));
	struct aap_profile self = {0};
	self.name = SELF;
	self.file_dfa = self_dfa;
	self.file_dfa_len = self_len_dfa;
	struct aap_profile hat = {0};
	hat.name = SELF "//hat1";
	hat.hat = 1;
	hat.file_dfa = attr_dfa;
	hat.file_dfa_len = attr_len_dfa;
	struct aap_profile copy = {0};
	copy.name = COPY;
	copy.file_dfa = attr_dfa;
	copy.file_dfa_len = attr_len_dfa;
	struct aap_profile target = {0};
	target.name = TARGET;
	struct aap_profile onexec = {0};
	onexec.name = ONEXEC;
	onexec.file_dfa = attr_dfa;
	onexec.file_dfa_len = attr_len_dfa;
	aap_header(&s, 5, NULL);
	aap_profile_body(&s, &self);
	aap_profile_body(&s, &hat);
	aap_profile_body(&s, &copy);
	aap_profile_body(&s, &target);
	aap_profile_body(&s, &onexec);
	if (!s.ok)
		return -1;
	int fd = open(POLICY_DIR "/.replace", O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, buf, s.len);
	close(fd);
	return n == (ssize_t)s.len ? 0 : -1;
}

/* Runs SELF with mode as a child that waits until its policy is loaded;
 * returns its wait status. */
static int run_confined(const char *mode)
{
	int go[2];
	if (pipe(go))
		return -1;
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(go[1]);
		if (read(go[0], &c, 1) != 1)
			_exit(90);
		close(go[0]);
		execl(SELF, SELF, mode, (char *)NULL);
		_exit(91);
	}
	close(go[0]);
	int loaded = load_policy_for(pid);
	CHECK_EQ(loaded, 0);
	if (write(go[1], "g", 1) != 1)
		CHECK(0);
	close(go[1]);
	int status = -1;
	waitpid(pid, &status, 0);
	return status;
}

/* Runs SELF "traced" as the traced child of a helper process; once the
 * child stops at its exec, the helper takes the profile TARGET (which
 * grants no capability, so it may trace no other profile) and lets the
 * child go on. Returns the helper's wait status, whose exit code is the
 * child's. */
static int run_traced(void)
{
	fflush(stdout);
	pid_t helper = fork();
	if (helper == 0) {
		int go[2];
		if (pipe(go))
			_exit(80);
		pid_t pid = fork();
		if (pid == 0) {
			char c;
			close(go[1]);
			if (ptrace(PTRACE_TRACEME, 0, 0, 0))
				_exit(90);
			if (read(go[0], &c, 1) != 1)
				_exit(91);
			execl(SELF, SELF, "traced", (char *)NULL);
			_exit(92);
		}
		close(go[0]);
		if (load_policy_for(pid))
			_exit(81);
		if (write(go[1], "g", 1) != 1)
			_exit(82);
		int status;
		if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
			_exit(83);
		if (attr_write("current", "changeprofile " TARGET))
			_exit(84);
		if (ptrace(PTRACE_CONT, pid, 0, 0))
			_exit(85);
		if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
			_exit(86);
		_exit(WEXITSTATUS(status));
	}
	int status = -1;
	waitpid(helper, &status, 0);
	return status;
}

static void expect_exit_ok(const char *mode)
{
	int status = run_confined(mode);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		printf("%s: mode %s ended with status 0x%x\n", __FILE__, mode, status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void unconfined_reads(void)
{
	char buf[128];
	CHECK_EQ(attr_read("current", buf, sizeof(buf)), 0);
	CHECK(strcmp(buf, "unconfined\n") == 0);
	CHECK_EQ(attr_read("prev", buf, sizeof(buf)), -EINVAL);
	/* Unconfined tasks have no hats. */
	CHECK_EQ(attr_write("current", "changehat 1^hat1"), -EPERM);
	/* A caret without a token is invalid. */
	CHECK_EQ(attr_write("current", "changehat ^hat1"), -EINVAL);
}

int main(int argc, char **argv)
{
	if (argc > 1) {
		if (!strcmp(argv[1], "attach"))
			return confined_attach();
		if (!strcmp(argv[1], "wrong-token"))
			return confined_wrong_token();
		if (!strcmp(argv[1], "onexec"))
			return confined_onexec();
		if (!strcmp(argv[1], "onexec-after"))
			return confined_onexec_after();
		if (!strcmp(argv[1], "exec-rules"))
			return confined_exec_rules();
		if (!strcmp(argv[1], "ix-after"))
			return confined_ix_after();
		if (!strcmp(argv[1], "px-after"))
			return confined_px_after();
		if (!strcmp(argv[1], "no-new-privs"))
			return confined_no_new_privs();
		if (!strcmp(argv[1], "nnp-ix-after"))
			return confined_nnp_ix_after();
		if (!strcmp(argv[1], "traced"))
			return confined_traced();
		return 99;
	}
	/* What this program mounts it takes down again: the later programs
	 * of the boot mount these file systems themselves. */
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) == 0)
		test_mounted_here("/proc");
	mkdir("/sys", 0755);
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) == 0)
		test_mounted_here("/sys");
	if (mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL) == 0)
		test_mounted_here("/sys/kernel/security");
	struct stat st;
	if (stat(POLICY_DIR, &st) != 0) {
		printf("apparmor_domains: AppArmor is not active, nothing to test\n");
		CHECK_EQ(test_unmount_all(), 0);
		return check_result();
	}
	unconfined_reads();
	expect_exit_ok("attach");
	int status = run_confined("wrong-token");
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	expect_exit_ok("onexec");
	/* The same program under a second name, for the name rule. */
	unlink(COPY);
	CHECK_OK(link(SELF, COPY));
	expect_exit_ok("exec-rules");
	expect_exit_ok("no-new-privs");
	status = run_traced();
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		printf("%s: traced child ended with status 0x%x\n", __FILE__, status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_OK(unlink(COPY));
	CHECK_EQ(put(POLICY_DIR "/.remove", COPY), (ssize_t)strlen(COPY));
	CHECK_EQ(put(POLICY_DIR "/.remove", SELF), (ssize_t)strlen(SELF));
	CHECK_EQ(put(POLICY_DIR "/.remove", TARGET), (ssize_t)strlen(TARGET));
	CHECK_EQ(put(POLICY_DIR "/.remove", ONEXEC), (ssize_t)strlen(ONEXEC));
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
