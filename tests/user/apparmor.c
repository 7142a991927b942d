/*
 * AppArmor from user space: the policy tree under securityfs, the module
 * switches, and a profile loaded, met, replaced and removed.
 *
 * The program confines a child of its own by exec: a profile named by the
 * program's path is attached when an unconfined task executes it. The
 * child (this program again, with the argument "child") opens a file the
 * profile allows and one it does not, and reports by its exit status.
 *
 * Without "security=apparmor" the module is off: the program checks that
 * it published nothing and says so.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "apparmor_policy.h"
#include "check.h"
#include "test_mounts.h"

#define AAFS "/sys/kernel/security/apparmor"
#define PARAMS "/sys/module/apparmor/parameters"
#define ALLOWED "/tmp/aa_allowed"
#define SECRET "/tmp/aa_secret"

static char self[256];

static int read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, size - 1);
	int saved = errno;
	close(fd);
	errno = saved;
	if (n < 0)
		return -1;
	buf[n] = '\0';
	return (int)n;
}

static int file_is(const char *path, const char *want)
{
	char buf[512];
	if (read_file(path, buf, sizeof(buf)) < 0)
		return 0;
	if (strcmp(buf, want)) {
		printf("%s holds \"%s\", expected \"%s\"\n", path, buf, want);
		return 0;
	}
	return 1;
}

static int write_file(const char *path, const void *data, size_t len)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, data, len);
	int saved = errno;
	close(fd);
	errno = saved;
	return (int)n;
}

static int write_text(const char *path, const char *text)
{
	return write_file(path, text, strlen(text));
}

/* A plain file made (or emptied) with text in it. */
static int make_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static int mode_of(const char *path)
{
	struct stat st;
	if (stat(path, &st))
		return -1;
	return (int)(st.st_mode & 07777);
}

/* ------------------------------------------------------ the child */

/* Confined by the profile: the allowed file opens; the other opens only
 * when expect_secret says so (complain mode, or no profile). */
static int child_main(int expect_secret)
{
	int fd = open(ALLOWED, O_RDONLY);
	if (fd < 0)
		return 10;
	close(fd);
	fd = open(SECRET, O_RDONLY);
	if (expect_secret) {
		if (fd < 0)
			return 11;
		close(fd);
		return 0;
	}
	if (fd >= 0)
		return 12;
	return errno == EACCES ? 0 : 13;
}

/* Runs the child by exec and returns its exit status. */
static int run_child(int expect_secret)
{
	pid_t pid = fork();
	if (pid == 0) {
		execl(self, self, "child", expect_secret ? "secret" : "no-secret", (char *)NULL);
		_exit(99);
	}
	int status = -1;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* ------------------------------------------------------ policy */

static unsigned char stream_buf[1 << 17];
static unsigned char dfa_buf[1 << 16];

/* The stream of one profile named by this program, in the given mode,
 * allowing only reads of ALLOWED. */
static size_t profile_stream(uint32_t mode)
{
	const struct aap_dfa_rule rules[] = {
		{ALLOWED, strlen(ALLOWED), aap_accept_both(0x4), 0},
	};
	size_t dfa_len = aap_dfa(dfa_buf, sizeof(dfa_buf), rules, 1);
	CHECK(dfa_len > 0);
	struct aap_profile p;
	memset(&p, 0, sizeof(p));
	p.name = self;
	p.mode = mode;
	p.file_dfa = dfa_buf;
	p.file_dfa_len = dfa_len;
	struct aap_stream s;
	aap_init(&s, stream_buf, sizeof(stream_buf));
	aap_write_profile(&s, NULL, &p);
	CHECK(s.ok);
	return s.len;
}

static int profiles_list_has(const char *line)
{
	static char buf[8192];
	if (read_file(AAFS "/profiles", buf, sizeof(buf)) < 0)
		return 0;
	return strstr(buf, line) != NULL;
}

/* The directory of our profile under policy/profiles: the mangled name
 * and a number. */
static int profile_dir(char *out, size_t size)
{
	char mangled[256];
	size_t n = 0;
	const char *p = self;
	while (*p == '/' || *p == '.')
		p++;
	for (; *p && n + 1 < sizeof(mangled); p++)
		mangled[n++] = *p == '/' ? '.' : *p;
	mangled[n] = '\0';
	DIR *dir = opendir(AAFS "/policy/profiles");
	if (!dir)
		return 0;
	int found = 0;
	struct dirent *d;
	while ((d = readdir(dir))) {
		size_t len = strlen(mangled);
		if (!strncmp(d->d_name, mangled, len) && d->d_name[len] == '.') {
			snprintf(out, size, AAFS "/policy/profiles/%s", d->d_name);
			found = 1;
		}
	}
	closedir(dir);
	return found;
}

/* ------------------------------------------------------ cases */

static void module_is_off(void)
{
	printf("AppArmor is not the chosen module: checking it stays off\n");
	CHECK(access(AAFS, F_OK) == -1 && errno == ENOENT);
	char buf[16];
	if (read_file(PARAMS "/enabled", buf, sizeof(buf)) >= 0)
		CHECK(!strcmp(buf, "N\n"));
	/* The named switches answer nothing while the module is off. */
	CHECK(read_file(PARAMS "/mode", buf, sizeof(buf)) == -1 && errno == EINVAL);
}

static void fixed_tree(void)
{
	static const char *const writable[] = {AAFS "/.load", AAFS "/.replace", AAFS "/.remove", AAFS "/profiles"};
	for (unsigned i = 0; i < sizeof(writable) / sizeof(writable[0]); i++)
		CHECK_EQ(mode_of(writable[i]), 0640);
	CHECK_EQ(mode_of(AAFS "/features/domain/change_hat"), 0444);
	CHECK(file_is(AAFS "/features/policy/set_load", "yes\n"));
	CHECK(file_is(AAFS "/features/domain/change_hat", "yes\n"));
	CHECK(file_is(AAFS "/features/domain/change_hatv", "yes\n"));
	CHECK(file_is(AAFS "/features/domain/change_onexec", "yes\n"));
	CHECK(file_is(AAFS "/features/domain/change_profile", "yes\n"));
	CHECK(file_is(AAFS "/features/file/mask", "create read write exec append mmap_exec link lock\n"));
	CHECK(file_is(AAFS "/features/capability", "0xffffff\n"));
	CHECK(file_is(AAFS "/features/rlimit/mask", "cpu fsize data stack core rss nproc nofile memlock as "
						    "locks sigpending msgqueue nice rtprio rttime\n"));
	char caps[1024];
	CHECK(read_file(AAFS "/features/caps/mask", caps, sizeof(caps)) > 0);
	CHECK(!strncmp(caps, "chown dac_override ", 19));
	CHECK(strstr(caps, " mac_admin syslog wake_alarm block_suspend audit_read\n") != NULL);
	struct stat st;
	CHECK(stat(AAFS "/policy/profiles", &st) == 0 && S_ISDIR(st.st_mode));
	CHECK(stat(AAFS "/policy/namespaces", &st) == 0 && S_ISDIR(st.st_mode));
	/* Nothing loaded yet. */
	CHECK(file_is(AAFS "/profiles", ""));
}

static void switches(void)
{
	CHECK(file_is(PARAMS "/enabled", "Y\n"));
	CHECK(file_is(PARAMS "/mode", "enforce\n"));
	CHECK(file_is(PARAMS "/audit", "normal\n"));
	CHECK(file_is(PARAMS "/path_max", "8192\n"));
	CHECK(file_is(PARAMS "/paranoid_load", "Y\n"));
	const struct {
		const char *file, *value;
		int err;
	} writes[] = {
		{PARAMS "/mode", "Complain", EINVAL},
		{PARAMS "/mode", "complain\n", EINVAL},
		{PARAMS "/audit", "loud", EINVAL},
		{PARAMS "/mode", "unconfined", 0},
		{PARAMS "/mode", "enforce", 0},
		{PARAMS "/audit", "quiet_denied", 0},
		{PARAMS "/audit", "normal", 0},
	};
	for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		errno = 0;
		int n = write_text(writes[i].file, writes[i].value);
		if (writes[i].err)
			CHECK(n == -1 && errno == writes[i].err);
		else
			CHECK_EQ(n, (long)strlen(writes[i].value));
	}
	CHECK(file_is(PARAMS "/mode", "enforce\n"));
	CHECK(file_is(PARAMS "/audit", "normal\n"));
	/* A switch is read and written with mac_admin only: root without it
	 * opens the file and is refused. */
	pid_t pid = fork();
	if (pid == 0) {
		struct {
			uint32_t version;
			int pid;
		} head = {0x20080522, 0};
		struct {
			uint32_t effective, permitted, inheritable;
		} data[2];
		if (syscall(SYS_capget, &head, data))
			_exit(2);
		data[1].effective &= ~(1u << (33 - 32));
		if (syscall(SYS_capset, &head, data))
			_exit(3);
		char buf[32];
		if (read_file(PARAMS "/mode", buf, sizeof(buf)) != -1 || errno != EPERM)
			_exit(4);
		if (write_text(PARAMS "/debug", "Y") != -1 || errno != EPERM)
			_exit(5);
		/* "enabled" needs nothing. */
		_exit(file_is(PARAMS "/enabled", "Y\n") ? 0 : 6);
	}
	CHECK_CHILD_OK(pid);
}

static void load_meet_replace_remove(void)
{
	CHECK_OK(make_file(ALLOWED, "ok\n"));
	CHECK_OK(make_file(SECRET, "secret\n"));
	/* Before any profile: the child is unconfined. */
	CHECK_EQ(run_child(1), 0);

	/* A policy set arrives in one write at offset 0. */
	size_t len = profile_stream(0);
	int fd = open(AAFS "/.load", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(pwrite(fd, stream_buf, len, 1) == -1 && errno == ESPIPE);
	CHECK_EQ(pwrite(fd, stream_buf, len, 0), (long)len);
	close(fd);

	char line[300];
	snprintf(line, sizeof(line), "%s (enforce)\n", self);
	CHECK(profiles_list_has(line));
	char dir[512], path[600];
	CHECK(profile_dir(dir, sizeof(dir)));
	snprintf(path, sizeof(path), "%s/name", dir);
	char want[300];
	snprintf(want, sizeof(want), "%s\n", self);
	CHECK(file_is(path, want));
	snprintf(path, sizeof(path), "%s/attach", dir);
	CHECK(file_is(path, want));
	snprintf(path, sizeof(path), "%s/mode", dir);
	CHECK(file_is(path, "enforce\n"));

	/* Confined by exec: the file outside the profile is refused. */
	CHECK_EQ(run_child(0), 0);

	/* Loading the same name again is refused; replacing it is not. */
	CHECK(write_file(AAFS "/.load", stream_buf, len) == -1 && errno == EEXIST);
	int mode_fd = open(path, O_RDONLY);
	CHECK(mode_fd >= 0);
	len = profile_stream(1);
	CHECK_EQ(write_file(AAFS "/.replace", stream_buf, len), (long)len);
	/* A file opened before the replacement shows the new profile. */
	char buf[64];
	ssize_t n = pread(mode_fd, buf, sizeof(buf) - 1, 0);
	CHECK(n > 0);
	if (n > 0) {
		buf[n] = '\0';
		CHECK(!strcmp(buf, "complain\n"));
	}
	snprintf(line, sizeof(line), "%s (complain)\n", self);
	CHECK(profiles_list_has(line));
	/* Complain mode logs the denial and allows it. */
	CHECK_EQ(run_child(1), 0);

	/* Removal by name: the listing forgets it and the child runs free.
	 * Its directory goes too, though one of its files is still open. */
	CHECK_EQ(write_text(AAFS "/.remove", self), (long)strlen(self));
	CHECK(!profiles_list_has(self));
	CHECK(!profile_dir(dir, sizeof(dir)));
	close(mode_fd);
	CHECK_EQ(run_child(1), 0);
	CHECK(write_text(AAFS "/.remove", self) == -1 && errno == ENOENT);
}

/* Last: once set, the lock cannot be lifted and no policy loads. */
static void lock_policy(void)
{
	CHECK_EQ(write_text(PARAMS "/lock_policy", "Y"), 1);
	CHECK(file_is(PARAMS "/lock_policy", "Y\n"));
	CHECK(write_text(PARAMS "/lock_policy", "N") == -1 && errno == EACCES);
	size_t len = profile_stream(0);
	CHECK(write_file(AAFS "/.load", stream_buf, len) == -1 && errno == EACCES);
}

int main(int argc, char **argv)
{
	if (argc > 2 && !strcmp(argv[1], "child"))
		return child_main(!strcmp(argv[2], "secret"));

	test_mount_kept("/proc", 0555, "proc");
	/* sysfs and securityfs are taken down again at the end: the later
	 * programs of the boot mount sysfs themselves. */
	mkdir("/sys", 0755);
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) == 0)
		test_mounted_here("/sys");
	if (mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL) == 0)
		test_mounted_here("/sys/kernel/security");
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	CHECK(n > 0);
	if (n > 0) {
		self[n] = '\0';
		mkdir("/tmp", 01777);
		if (access(AAFS, F_OK) != 0) {
			module_is_off();
		} else {
			fixed_tree();
			switches();
			load_meet_replace_remove();
			lock_policy();
		}
	}
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
