/* The TOMOYO policy loader of the tomoyo_domains boot: the kernel runs it
 * (TOMOYO_loader=) when the trigger program is first executed, and waits
 * for it. It writes the profiles, the exception policy and the domain
 * policy through securityfs and leaves a mark that it ran. With the
 * argument "report" it prints the domain it runs in instead. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#define POLICY_DIR "/sys/kernel/security/tomoyo/"

static int failures;

static void write_lines(const char *file, const char *const *lines)
{
	char path[128];
	snprintf(path, sizeof(path), POLICY_DIR "%s", file);
	int fd = open(path, O_WRONLY);
	if (fd < 0) {
		dprintf(2, "helper-tomoyo-init: open %s: errno %d\n", path, errno);
		failures++;
		return;
	}
	for (; *lines; lines++) {
		char line[512];
		int len = snprintf(line, sizeof(line), "%s\n", *lines);
		if (write(fd, line, len) != len) {
			dprintf(2, "helper-tomoyo-init: %s: \"%s\": errno %d\n", file, *lines, errno);
			failures++;
		}
	}
	close(fd);
}

static int report(void)
{
	char domain[512];
	int fd = open(POLICY_DIR "self_domain", O_RDONLY);
	if (fd < 0)
		return 2;
	ssize_t n = read(fd, domain, sizeof(domain) - 1);
	close(fd);
	if (n < 0)
		return 3;
	domain[n] = '\0';
	printf("%s\n", domain);
	fflush(stdout);
	return 0;
}

static const char *const profiles[] = {
	"PROFILE_VERSION=20110903",
	"0-CONFIG={ mode=disabled grant_log=no reject_log=no }",
	"1-CONFIG={ mode=disabled grant_log=no reject_log=no }",
	"1-CONFIG::file::mkdir={ mode=enforcing grant_log=no reject_log=no }",
	"1-CONFIG::misc::env={ mode=enforcing grant_log=no reject_log=no }",
	"2-CONFIG={ mode=disabled grant_log=no reject_log=no }",
	"2-CONFIG::misc::env={ mode=permissive grant_log=no reject_log=yes }",
	NULL,
};

static const char *const exceptions[] = {
	"initialize_domain /tests/helper-tomoyo-init from <kernel> /tests/tomoyo_domains",
	"keep_domain <kernel> /tests/tomoyo_domains /tests/tomoyo_domains",
	NULL,
};

static const char *const domains[] = {
	"<kernel> /tests/tomoyo_domains",
	"use_profile 1",
	"misc env \\*",
	"file mkdir /tomoyo_allowed/ 0755",
	"<kernel> /tests/tomoyo_domains /tests/tomoyo_domains",
	"use_profile 1",
	"misc env ALLOWED",
	"<kernel> /tests/helper-tomoyo-init",
	"use_profile 2",
	NULL,
};

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "report"))
		return report();
	mkdir("/sys", 0755);
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) && errno != EBUSY)
		dprintf(2, "helper-tomoyo-init: mount sysfs: errno %d\n", errno);
	if (mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL) && errno != EBUSY)
		dprintf(2, "helper-tomoyo-init: mount securityfs: errno %d\n", errno);
	write_lines("profile", profiles);
	write_lines("exception_policy", exceptions);
	write_lines("domain_policy", domains);
	/* The mark the test reads: this program ran and how it fared. */
	int fd = open("/tmp/tomoyo-loader-ran", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd >= 0) {
		dprintf(fd, "%d\n", failures);
		close(fd);
	}
	return failures ? 1 : 0;
}
