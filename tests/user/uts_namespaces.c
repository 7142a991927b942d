/*
 * UTS namespaces and unshare: a new UTS namespace starts with its
 * creator's names and keeps its own from then on, an ordinary user gets
 * one only together with a user namespace and only while
 * "unprivileged_userns_clone" allows that, setns checks the kind of the
 * namespace file, and unshare refuses what it does not know.
 *
 * Each case runs in a child of the test program, so that the program
 * itself stays in the initial namespaces.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include "check.h"
#include "child_run.h"
#include "file_text.h"

#define USERNS_SYSCTL "/proc/sys/kernel/unprivileged_userns_clone"
#define HOSTNAME_SYSCTL "/proc/sys/kernel/hostname"

static void become_ordinary_user(void)
{
	CHECK_OK(setresgid(1000, 1000, 1000));
	CHECK_OK(setresuid(1000, 1000, 1000));
}

/* The host name as the sysctl file of the caller's namespace shows it,
 * without the newline. */
static void read_hostname(char *buf, size_t size)
{
	buf[0] = 0;
	ssize_t n = slurp(HOSTNAME_SYSCTL, buf, size);
	CHECK(n > 0);
	if (n > 0 && buf[n - 1] == '\n')
		buf[n - 1] = 0;
}

static void ostype_names_the_system(void)
{
	char buf[80];
	CHECK(slurp("/proc/sys/kernel/ostype", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "Varno\n"));
	struct utsname u;
	CHECK_OK(uname(&u));
	CHECK(!strcmp(u.sysname, "Varno"));
	CHECK(!strcmp(u.machine, "x86_64"));
}

static void unshare_of_nothing_and_of_unknown_bits(void)
{
	CHECK_OK(unshare(0));
	/* Bits outside the twelve it knows, alone or with known ones. */
	CHECK_ERR(unshare(CLONE_VFORK), EINVAL);
	CHECK_ERR(unshare(CLONE_NEWUTS | CLONE_PARENT), EINVAL);
	CHECK_ERR(unshare(SIGCHLD), EINVAL);
	/* A single-threaded process already has these to itself. */
	CHECK_OK(unshare(CLONE_THREAD));
	CHECK_OK(unshare(CLONE_VM | CLONE_SIGHAND));
}

/* Waits for a byte at the gate (its own copy of the write end keeps
 * the pipe open); exits with 1 once it came. */
static int hold_until_told(void *fd)
{
	char c;
	/* The memory is shared: nothing here may touch the parent's data. */
	return (int)read((int)(long)fd, &c, 1);
}

static void unshare_of_shared_memory_refused(void)
{
	int gate[2];
	CHECK_OK(pipe(gate));
	static char stack[16384] __attribute__((aligned(16)));
	pid_t sharer = clone(hold_until_told, stack + sizeof(stack), CLONE_VM | SIGCHLD,
			     (void *)(long)gate[0]);
	CHECK(sharer > 0);
	CHECK_ERR(unshare(CLONE_THREAD), EINVAL);
	CHECK_ERR(unshare(CLONE_VM), EINVAL);
	CHECK_ERR(unshare(CLONE_SIGHAND), EINVAL);
	/* Namespaces are not tied to the memory. */
	CHECK_OK(unshare(CLONE_NEWUTS));
	CHECK_EQ(write(gate[1], "g", 1), 1);
	CHECK_EQ(reap(sharer), 1);
	CHECK_OK(unshare(CLONE_THREAD));
}

static void new_namespace_keeps_its_own_hostname(void)
{
	char before[80], after[80];
	read_hostname(before, sizeof(before));
	CHECK_OK(unshare(CLONE_NEWUTS));
	read_hostname(after, sizeof(after));
	/* A copy of the creator's names to begin with. */
	CHECK(!strcmp(before, after));
	CHECK_OK(sethostname("inside", 6));
	read_hostname(after, sizeof(after));
	CHECK(!strcmp(after, "inside"));
	struct utsname u;
	CHECK_OK(uname(&u));
	CHECK(!strcmp(u.nodename, "inside"));
}

/* A name written to the file is cut to what the record holds: 64
 * characters and the terminator. */
static void long_hostname_is_cut(void)
{
	CHECK_OK(unshare(CLONE_NEWUTS));
	char name[71];
	memset(name, 'h', 70);
	name[70] = 0;
	CHECK(put(HOSTNAME_SYSCTL, name) > 0);
	char back[128];
	read_hostname(back, sizeof(back));
	CHECK_EQ(strlen(back), 64);
	CHECK(!strncmp(back, name, 64));
	struct utsname u;
	CHECK_OK(uname(&u));
	CHECK_EQ(strlen(u.nodename), 64);
}

static void ordinary_user_refused_while_the_sysctl_is_0(void)
{
	become_ordinary_user();
	CHECK_ERR(unshare(CLONE_NEWUTS), EPERM);
	CHECK_ERR(unshare(CLONE_NEWUSER), EPERM);
	CHECK_ERR(unshare(CLONE_NEWUSER | CLONE_NEWUTS), EPERM);
	CHECK_ERR(fork_with(CLONE_NEWUSER), EPERM);
	/* The flag combinations come before the permission. */
	CHECK_ERR(fork_with(CLONE_NEWUSER | CLONE_FS), EINVAL);
	/* Only the administrator may change the setting. */
	CHECK_ERR(put(USERNS_SYSCTL, "1"), EACCES);
}

static void ordinary_user_gets_both_namespaces_while_the_sysctl_is_1(void)
{
	char outside[80];
	read_hostname(outside, sizeof(outside));
	become_ordinary_user();
	/* A UTS namespace alone still needs the administrator. */
	CHECK_ERR(unshare(CLONE_NEWUTS), EPERM);
	pid_t child = fork_with(CLONE_NEWUSER);
	if (child == 0)
		_exit(0);
	CHECK(child > 0);
	CHECK_EQ(reap(child), 0);
	CHECK_OK(unshare(CLONE_NEWUSER | CLONE_NEWUTS));
	CHECK_OK(sethostname("userns", 6));
	char inside[80];
	read_hostname(inside, sizeof(inside));
	CHECK(!strcmp(inside, "userns"));
	CHECK(strcmp(outside, "userns"));
}

static int uts_holder_gate[2];
static int uts_holder_ready[2];

/* setns names a kind or 0; entering a UTS namespace shows its names. */
static void setns_checks_the_kind(void)
{
	CHECK_OK(pipe(uts_holder_gate));
	CHECK_OK(pipe(uts_holder_ready));
	pid_t holder = fork();
	if (holder == 0) {
		char c;
		if (unshare(CLONE_NEWUTS) || sethostname("other", 5))
			_exit(1);
		if (write(uts_holder_ready[1], "r", 1) != 1)
			_exit(2);
		(void)read(uts_holder_gate[0], &c, 1);
		_exit(0);
	}
	CHECK(holder > 0);
	char c;
	CHECK_EQ(read(uts_holder_ready[0], &c, 1), 1);
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/ns/uts", (int)holder);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(setns(fd, CLONE_NEWPID), EINVAL);
	CHECK_ERR(setns(fd, CLONE_NEWIPC), EINVAL);
	char name[80];
	read_hostname(name, sizeof(name));
	CHECK(strcmp(name, "other"));
	CHECK_OK(setns(fd, 0));
	read_hostname(name, sizeof(name));
	CHECK(!strcmp(name, "other"));
	CHECK_OK(setns(fd, CLONE_NEWUTS));
	close(fd);
	/* A descriptor of an ordinary file is no namespace. */
	fd = open("/proc/self/status", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(setns(fd, 0), EINVAL);
	close(fd);
	CHECK_EQ(write(uts_holder_gate[1], "g", 1), 1);
	CHECK_EQ(reap(holder), 0);
}

/* An IPC namespace cannot be made for a child that shares the semaphore
 * undo list. */
static void new_ipc_namespace_with_shared_undo_refused(void)
{
	CHECK_ERR(fork_with(CLONE_NEWIPC | CLONE_SYSVSEM), EINVAL);
	pid_t child = fork_with(CLONE_NEWIPC | CLONE_NEWUTS);
	if (child == 0)
		_exit(0);
	CHECK(child > 0);
	CHECK_EQ(reap(child), 0);
}

int main(void)
{
	static const struct {
		const char *name;
		void (*fn)(void);
		const char *userns_sysctl; /* its value for the case, or NULL */
	} cases[] = {
		{"ostype names the system", ostype_names_the_system, NULL},
		{"unshare of nothing and of unknown bits", unshare_of_nothing_and_of_unknown_bits, NULL},
		{"unshare of shared memory refused", unshare_of_shared_memory_refused, NULL},
		{"new namespace keeps its own hostname", new_namespace_keeps_its_own_hostname, NULL},
		{"long hostname is cut", long_hostname_is_cut, NULL},
		{"ordinary user refused while the sysctl is 0", ordinary_user_refused_while_the_sysctl_is_0, "0"},
		{"ordinary user gets both namespaces while the sysctl is 1",
		 ordinary_user_gets_both_namespaces_while_the_sysctl_is_1, "1"},
		{"setns checks the kind", setns_checks_the_kind, NULL},
		{"new IPC namespace with shared undo refused", new_ipc_namespace_with_shared_undo_refused, NULL},
	};
	char hostname[80];
	read_hostname(hostname, sizeof(hostname));
	char saved[16] = "";
	CHECK(slurp(USERNS_SYSCTL, saved, sizeof(saved)) > 0);
	CHECK(!strcmp(saved, "0\n"));
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (cases[i].userns_sysctl) {
			CHECK(put(USERNS_SYSCTL, cases[i].userns_sysctl) > 0);
			char now[16] = "";
			CHECK(slurp(USERNS_SYSCTL, now, sizeof(now)) > 0);
			CHECK(!strncmp(now, cases[i].userns_sysctl, 1));
		}
		int verdict = in_child(cases[i].fn);
		if (cases[i].userns_sysctl)
			CHECK(put(USERNS_SYSCTL, saved) > 0);
		if (verdict)
			printf("%s: failed (%d)\n", cases[i].name, verdict);
		CHECK_EQ(verdict, 0);
	}
	/* Nothing a case did changed the initial namespace's name. */
	char after[80];
	read_hostname(after, sizeof(after));
	CHECK(!strcmp(hostname, after));
	return check_result();
}
