/* TOMOYO's domains with the policy in force: the boot names this program
 * as the trigger (TOMOYO_trigger=) and helper-tomoyo-init as the loader
 * (TOMOYO_loader=), so the policy is loaded before this program starts.
 * It checks that the loader ran, the domain this program and the programs
 * it executes run in (child, keep_domain and initialize_domain rules),
 * environment checks of executions (refused in enforcing mode, logged in
 * permissive mode) and mkdir decisions by the ACL. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"

#define SELF "/tests/tomoyo_domains"
#define LOADER "/tests/helper-tomoyo-init"
#define SELF_DOMAIN "/sys/kernel/security/tomoyo/self_domain"
#define EXEC_FAILED 100

/* The caller's domain, without a line end. */
static ssize_t read_domain(char *domain, size_t size)
{
	ssize_t n = slurp(SELF_DOMAIN, domain, size);
	char *end = n > 0 ? strchr(domain, '\n') : NULL;
	if (end)
		*end = '\0';
	return n;
}

static int print_domain(void)
{
	char domain[512];
	if (read_domain(domain, sizeof(domain)) < 0)
		return 2;
	printf("%s\n", domain);
	fflush(stdout);
	return 0;
}

/* Runs path with argv and envp, its output into out. The exit status, or
 * EXEC_FAILED + errno when the execution was refused. */
static int run(const char *path, char *const argv[], char *const envp[], char *out, size_t size)
{
	int fds[2];
	if (pipe(fds))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fds[1], 1);
		close(fds[0]);
		execve(path, argv, envp);
		_exit(EXEC_FAILED + errno);
	}
	close(fds[1]);
	ssize_t n = slurp_fd(fds[0], out, size);
	close(fds[0]);
	if (n < 0)
		out[0] = '\0';
	/* One line: drop its end. */
	char *end = strchr(out, '\n');
	if (end)
		*end = '\0';
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void the_loader_ran(void)
{
	CHECK_EQ(read_number("/tmp/tomoyo-loader-ran"), 0);
	char domain[512];
	CHECK(read_domain(domain, sizeof(domain)) > 0);
	CHECK(!strcmp(domain, "<kernel> " SELF));
}

static void executions_choose_domains(void)
{
	char out[512];
	char *report[] = {SELF, "report", NULL};
	char *again[] = {SELF, "again", NULL};
	char *allowed[] = {"ALLOWED=1", NULL};
	char *preload[] = {"ALLOWED=1", "LD_PRELOAD=x", NULL};
	char *none[] = {NULL};
	/* No transition rule: the child domain. */
	CHECK_EQ(run(SELF, report, allowed, out, sizeof(out)), 0);
	CHECK(!strcmp(out, "<kernel> " SELF " " SELF));
	/* The child domain allows ALLOWED only, in enforcing mode. */
	CHECK_EQ(run(SELF, report, preload, out, sizeof(out)), EXEC_FAILED + EPERM);
	/* keep_domain: what the child executes stays in its domain. */
	CHECK_EQ(run(SELF, again, allowed, out, sizeof(out)), 0);
	CHECK(!strcmp(out, "<kernel> " SELF " " SELF));
	/* initialize_domain: the loader starts from the namespace root. */
	char *loader[] = {LOADER, "report", NULL};
	CHECK_EQ(run(LOADER, loader, none, out, sizeof(out)), 0);
	CHECK(!strcmp(out, "<kernel> " LOADER));
}

/* Whether an audit record holds every one of the texts; reading the audit
 * file takes its records one at a time, and none is left when it reads
 * nothing. */
static int audited(const char *first, const char *second)
{
	int fd = open("/sys/kernel/security/tomoyo/audit", O_RDONLY);
	if (fd < 0)
		return 0;
	int found = 0;
	char record[4096];
	ssize_t n;
	while (!found && (n = read(fd, record, sizeof(record) - 1)) > 0) {
		record[n] = '\0';
		found = strstr(record, first) && strstr(record, second);
	}
	close(fd);
	return found;
}

/* The loader's domain checks environments in permissive mode with refusals
 * logged: LD_PRELOAD has no entry, yet the execution goes on. */
static void permissive_environment_checks_log(void)
{
	char out[512];
	char *loader[] = {LOADER, "report", NULL};
	char *preload[] = {"LD_PRELOAD=x", NULL};
	CHECK_EQ(run(LOADER, loader, preload, out, sizeof(out)), 0);
	CHECK(!strcmp(out, "<kernel> " LOADER));
	CHECK(audited("granted=no", "\nmisc env LD_PRELOAD\n"));
}

static void mkdir_by_the_acl(void)
{
	/* "file mkdir /tomoyo_allowed/ 0755" and nothing else. */
	CHECK_ERR(mkdir("/tomoyo_allowed", 0700), EPERM);
	CHECK_ERR(mkdir("/tomoyo_refused", 0755), EPERM);
	CHECK_OK(mkdir("/tomoyo_allowed", 0755));
	CHECK_OK(rmdir("/tomoyo_allowed"));
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "report"))
		return print_domain();
	if (argc > 1 && !strcmp(argv[1], "again")) {
		char *report[] = {SELF, "report", NULL};
		char *allowed[] = {"ALLOWED=1", NULL};
		execve(SELF, report, allowed);
		return EXEC_FAILED + errno;
	}
	/* Only a boot that chose TOMOYO has its files (which its loader
	 * mounted) and a policy to check. */
	if (access(SELF_DOMAIN, R_OK)) {
		printf("tomoyo_domains: TOMOYO is not the chosen module here; nothing to check\n");
		return check_result();
	}
	the_loader_ran();
	executions_choose_domains();
	permissive_environment_checks_log();
	mkdir_by_the_acl();
	return check_result();
}
