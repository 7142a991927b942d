/*
 * Shared by the TOMOYO programs: securityfs mounted, the profiles and the
 * managers written, the policy loaded by executing the trigger program
 * (the boot names helper-args as both trigger and loader), and a child
 * that re-executes this program in a domain of its own and answers how an
 * open() went.
 */
#ifndef VARNO_USER_TOMOYO_POLICY_H
#define VARNO_USER_TOMOYO_POLICY_H

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define TOMOYO_DIR "/sys/kernel/security/tomoyo"
#define TOMOYO_FILE(name) TOMOYO_DIR "/" name
#define TOMOYO_TRIGGER "/tests/helper-args"
#define TOMOYO_TEST_DIR "/tmp/tomoyo"

/* The domain this program runs in, and the one its re-executed children
 * run in. */
static char tomoyo_self[512];
static char tomoyo_child[600];
static const char *tomoyo_program;

/* The child side: "open-read PATH" or "open-write PATH" in the child's
 * domain; the exit status is the open's errno (0: it opened); or
 * "open-exec PATH", which runs PATH (its status) or answers the errno. No output:
 * the checks of the parent tell what happened. */
static inline int tomoyo_child_main(int argc, char **argv)
{
	if (argc != 3)
		return 0;
	if (!strcmp(argv[1], "open-exec")) {
		execl(argv[2], argv[2], (char *)NULL);
		return errno;
	}
	int flags = !strcmp(argv[1], "open-write") ? O_WRONLY : O_RDONLY;
	int fd = open(argv[2], flags);
	if (fd < 0)
		return errno;
	close(fd);
	return 0;
}

static inline int tomoyo_is_child(int argc, char **argv)
{
	return argc == 3 && !strncmp(argv[1], "open-", 5);
}

/* Runs the child in its domain; the errno its open() got. */
static inline int tomoyo_child_open(const char *how, const char *path)
{
	pid_t pid = fork();
	if (pid == 0) {
		execl(tomoyo_program, tomoyo_program, how, path, (char *)NULL);
		_exit(255);
	}
	int status = -1;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* Writes the text to a policy file in one call; 0 or the errno. */
static inline int tomoyo_write(const char *file, const char *text)
{
	return write_text(file, text) ? errno : 0;
}

/* The child's domain gets profile N. */
static inline int tomoyo_use_profile(int profile)
{
	char line[700];
	snprintf(line, sizeof(line), "%s\nuse_profile %d\n", tomoyo_child, profile);
	return tomoyo_write(TOMOYO_FILE("domain_policy"), line);
}

/* What a read of the domain policy shows for the child's domain. */
static inline ssize_t tomoyo_read_child_domain(char *buf, size_t size)
{
	int fd = open(TOMOYO_FILE("domain_policy"), O_RDWR);
	if (fd < 0)
		return -1;
	char select[700];
	snprintf(select, sizeof(select), "select domain=%s\n", tomoyo_child);
	ssize_t n = -1;
	if (write(fd, select, strlen(select)) == (ssize_t)strlen(select))
		n = slurp_fd(fd, buf, size);
	close(fd);
	return n;
}

/* Mounts securityfs, learns the domains, writes profiles 0-3 (disabled,
 * learning, permissive, enforcing; refusals logged), makes both TOMOYO
 * programs managers, and loads the policy. 0 when TOMOYO is not the
 * active module (then there is nothing to test), 1 when set up. */
static inline int tomoyo_set_up(const char *program)
{
	mkdir("/sys", 0755);
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) == 0)
		test_mounted_here("/sys");
	if (mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL) == 0)
		test_mounted_here("/sys/kernel/security");
	if (access(TOMOYO_DIR, F_OK) != 0)
		return 0;
	ssize_t n = slurp(TOMOYO_DIR "/self_domain", tomoyo_self, sizeof(tomoyo_self));
	CHECK(n > 0);
	if (n <= 0)
		return 0;
	tomoyo_self[n] = '\0';
	tomoyo_program = program;
	snprintf(tomoyo_child, sizeof(tomoyo_child), "%s %s", tomoyo_self, program);
	mkdir(TOMOYO_TEST_DIR, 0755);
	CHECK_EQ(tomoyo_write(TOMOYO_FILE("profile"),
			      "PROFILE_VERSION=20110903\n"
			      "0-CONFIG={ mode=disabled grant_log=no reject_log=no }\n"
			      "1-CONFIG={ mode=learning grant_log=no reject_log=yes }\n"
			      "2-CONFIG={ mode=permissive grant_log=no reject_log=yes }\n"
			      "3-CONFIG={ mode=enforcing grant_log=no reject_log=yes }\n"),
		 0);
	CHECK_EQ(tomoyo_write(TOMOYO_FILE("manager"), "/tests/tomoyo\n/tests/tomoyo_query\n"), 0);
	/* The child's domain exists before the policy is loaded: every domain
	 * then has a defined profile. */
	CHECK_EQ(tomoyo_use_profile(0), 0);
	/* The child starts with the runner's environment, which its domain
	 * lets through. */
	char line[700];
	snprintf(line, sizeof(line), "%s\nmisc env PATH\nmisc env HOME\n", tomoyo_child);
	CHECK_EQ(tomoyo_write(TOMOYO_FILE("domain_policy"), line), 0);
	/* Executing the trigger runs the loader and starts enforcement (a
	 * second time changes nothing). */
	pid_t pid = fork();
	if (pid == 0) {
		execl(TOMOYO_TRIGGER, TOMOYO_TRIGGER, (char *)NULL);
		_exit(255);
	}
	int status;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	return 1;
}

#endif
