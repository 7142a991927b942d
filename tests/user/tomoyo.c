/* TOMOYO's policy files and decisions, under "security=tomoyo": the files
 * and their modes, the version and own domain, the built-in exception
 * policy, a line completed by a later write, one-byte reads, and a
 * child domain switched between enforcing, learning and permissive whose
 * open() calls are refused, learned and let through, with the refusals
 * in the audit log; a non-root writer is refused. Without TOMOYO active
 * there is nothing to check. */
#include <poll.h>
#include <sys/mount.h>

#include "tomoyo_policy.h"

#define ALLOWED TOMOYO_TEST_DIR "/allowed"
#define DENIED TOMOYO_TEST_DIR "/denied"
#define LEARNED TOMOYO_TEST_DIR "/learned"
#define LOOSE TOMOYO_TEST_DIR "/loose"

static void touch(const char *path)
{
	int fd = open(path, O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0);
	if (fd >= 0)
		close(fd);
}

static void files_and_modes(void)
{
	static const struct {
		const char *name;
		mode_t mode;
	} files[] = {{"query", 0600},	      {"domain_policy", 0600}, {"exception_policy", 0600},
		     {"audit", 0400},	      {".process_status", 0600}, {"stat", 0644},
		     {"profile", 0600},       {"manager", 0600},	 {"version", 0400},
		     {"self_domain", 0666}};
	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char path[128];
		struct stat st;
		snprintf(path, sizeof(path), TOMOYO_DIR "/%s", files[i].name);
		CHECK_OK(stat(path, &st));
		CHECK_EQ(st.st_mode & 07777, files[i].mode);
	}
	char buf[4096];
	ssize_t n = slurp(TOMOYO_FILE("version"), buf, sizeof(buf));
	CHECK_EQ(n, 5);
	CHECK(n == 5 && !memcmp(buf, "2.5.0", 5));
	CHECK(!strncmp(tomoyo_self, "<kernel>", 8));
	n = slurp(TOMOYO_FILE("exception_policy"), buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = '\0';
	CHECK(strstr(buf, "initialize_domain /sbin/modprobe from any\n") != NULL);
	CHECK(strstr(buf, "initialize_domain /sbin/hotplug from any\n") != NULL);
}

/* A line without its newline waits in the open file for the next write. */
static void line_completed_by_the_next_write(void)
{
	char buf[8192];
	int fd = open(TOMOYO_FILE("domain_policy"), O_WRONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	char select[700];
	snprintf(select, sizeof(select), "%s\n", tomoyo_child);
	CHECK_EQ(write(fd, select, strlen(select)), (ssize_t)strlen(select));
	const char *line = "file read " ALLOWED;
	CHECK_EQ(write(fd, line, strlen(line)), (ssize_t)strlen(line));
	ssize_t n = tomoyo_read_child_domain(buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = '\0';
	CHECK(strstr(buf, "file read " ALLOWED "\n") == NULL);
	CHECK_EQ(write(fd, "\n", 1), 1);
	close(fd);
	n = tomoyo_read_child_domain(buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = '\0';
	CHECK(strstr(buf, "file read " ALLOWED "\n") != NULL);
}

/* Reading one byte at a time gives the same text as one big read. */
static void one_byte_reads(void)
{
	static char whole[65536], bytes[65536];
	ssize_t n = slurp(TOMOYO_FILE("domain_policy"), whole, sizeof(whole));
	CHECK(n > 0);
	int fd = open(TOMOYO_FILE("domain_policy"), O_RDONLY);
	CHECK(fd >= 0);
	ssize_t got = 0;
	while (fd >= 0 && got < (ssize_t)sizeof(bytes)) {
		ssize_t r = read(fd, bytes + got, 1);
		if (r <= 0)
			break;
		got++;
	}
	if (fd >= 0)
		close(fd);
	CHECK_EQ(got, n);
	CHECK(got == n && !memcmp(whole, bytes, n));
}

/* Takes the audit records queued so far; whether one held `needle`. */
static int audit_holds(const char *needle)
{
	int fd = open(TOMOYO_FILE("audit"), O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return 0;
	int found = 0;
	static char rec[16384];
	struct pollfd p = {.fd = fd, .events = POLLIN};
	while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
		ssize_t n = read(fd, rec, sizeof(rec) - 1);
		if (n <= 0)
			break;
		/* One record per read, ended by a NUL. */
		CHECK_EQ(rec[n - 1], '\0');
		rec[n] = '\0';
		if (strstr(rec, needle) && strstr(rec, tomoyo_child))
			found = 1;
	}
	close(fd);
	return found;
}

static void enforcing_refuses_what_is_not_allowed(void)
{
	touch(ALLOWED);
	touch(DENIED);
	audit_holds("");
	CHECK_EQ(tomoyo_use_profile(3), 0);
	CHECK_EQ(tomoyo_child_open("open-read", ALLOWED), 0);
	CHECK_EQ(tomoyo_child_open("open-read", DENIED), EPERM);
	CHECK_EQ(tomoyo_child_open("open-write", ALLOWED), EPERM);
	CHECK(audit_holds("granted=no"));
}

static void learning_adds_what_the_domain_does(void)
{
	touch(LEARNED);
	CHECK_EQ(tomoyo_use_profile(1), 0);
	CHECK_EQ(tomoyo_child_open("open-read", LEARNED), 0);
	char buf[8192];
	ssize_t n = tomoyo_read_child_domain(buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = '\0';
	CHECK(strstr(buf, "file read " LEARNED "\n") != NULL);
	/* Enforced, the learned entry now grants. */
	CHECK_EQ(tomoyo_use_profile(3), 0);
	CHECK_EQ(tomoyo_child_open("open-read", LEARNED), 0);
	CHECK_EQ(tomoyo_child_open("open-read", DENIED), EPERM);
}

/* Learning an execution records the program and its first argument as
 * the entry's condition. */
static void learning_an_execution(void)
{
	CHECK_EQ(tomoyo_use_profile(1), 0);
	/* helper-args without its variable answers 200. */
	CHECK_EQ(tomoyo_child_open("open-exec", TOMOYO_TRIGGER), 200);
	char buf[8192];
	ssize_t n = tomoyo_read_child_domain(buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = '\0';
	CHECK(strstr(buf, "file execute " TOMOYO_TRIGGER " exec.realpath=\"" TOMOYO_TRIGGER
			  "\" exec.argv[0]=\"" TOMOYO_TRIGGER "\"") != NULL);
	CHECK_EQ(tomoyo_use_profile(0), 0);
}

/* "select pid=N" shows that process's domain only, after a comment. */
static void select_by_pid(void)
{
	int fd = open(TOMOYO_FILE("domain_policy"), O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	char line[64];
	snprintf(line, sizeof(line), "select pid=%d\n", (int)getpid());
	CHECK_EQ(write(fd, line, strlen(line)), (ssize_t)strlen(line));
	static char buf[65536];
	ssize_t n = slurp_fd(fd, buf, sizeof(buf) - 1);
	close(fd);
	buf[n > 0 ? n : 0] = '\0';
	char head[700];
	snprintf(head, sizeof(head), "# select pid=%d\n%s\n", (int)getpid(), tomoyo_self);
	CHECK(!strncmp(buf, head, strlen(head)));
	CHECK(strstr(buf, tomoyo_child) == NULL);
}

/* A process moves itself into a domain its own ACL names, and no other. */
static void manual_domain_transition(void)
{
	char line[700];
	snprintf(line, sizeof(line), "%s\ntask manual_domain_transition <kernel> /tomoyo-manual\n", tomoyo_self);
	CHECK_EQ(tomoyo_write(TOMOYO_FILE("domain_policy"), line), 0);
	pid_t pid = fork();
	if (pid == 0) {
		int bad = put(TOMOYO_FILE("self_domain"), "<kernel> /tomoyo-other") != -1 || errno != EPERM;
		int ok = put(TOMOYO_FILE("self_domain"), "<kernel> /tomoyo-manual") == 23;
		char now[128] = "";
		ssize_t n = slurp(TOMOYO_FILE("self_domain"), now, sizeof(now) - 1);
		now[n > 0 ? n : 0] = '\0';
		_exit(!bad && ok && !strcmp(now, "<kernel> /tomoyo-manual") ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
}

static void permissive_lets_it_pass(void)
{
	touch(LOOSE);
	CHECK_EQ(tomoyo_use_profile(2), 0);
	CHECK_EQ(tomoyo_child_open("open-read", LOOSE), 0);
	char buf[8192];
	ssize_t n = tomoyo_read_child_domain(buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = '\0';
	CHECK(strstr(buf, "file read " LOOSE) == NULL);
	CHECK_EQ(tomoyo_use_profile(0), 0);
}

/* A non-root writer is no manager once the policy is loaded. */
static void non_root_writer_refused(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(TOMOYO_FILE("profile"), O_WRONLY);
		if (fd < 0 || setuid(1000) != 0)
			_exit(2);
		const char *line = "0-COMMENT=not a manager\n";
		ssize_t n = write(fd, line, strlen(line));
		_exit(n == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
}

int main(int argc, char **argv)
{
	if (tomoyo_is_child(argc, argv))
		return tomoyo_child_main(argc, argv);
	if (!tomoyo_set_up("/tests/tomoyo")) {
		printf("TOMOYO is not the active module: nothing to check\n");
		test_unmount_all();
		return check_result();
	}
	files_and_modes();
	line_completed_by_the_next_write();
	one_byte_reads();
	enforcing_refuses_what_is_not_allowed();
	learning_adds_what_the_domain_does();
	learning_an_execution();
	permissive_lets_it_pass();
	select_by_pid();
	manual_domain_transition();
	non_root_writer_refused();
	return check_result();
}
