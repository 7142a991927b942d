/* TOMOYO refuses to start enforcement with profiles of a version it does
 * not know: under "security=tomoyo" this program writes profile version 1
 * and executes the trigger program, and the boot row expects the system
 * to stop with the reasons. Without TOMOYO active there is nothing to
 * check; an execution that comes back is a failure. */
#include "tomoyo_policy.h"

int main(void)
{
	mkdir("/sys", 0755);
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) == 0)
		test_mounted_here("/sys");
	if (mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL) == 0)
		test_mounted_here("/sys/kernel/security");
	if (access(TOMOYO_DIR, F_OK) != 0) {
		printf("TOMOYO is not the active module: nothing to check\n");
		test_unmount_all();
		return check_result();
	}
	CHECK_EQ(write_text(TOMOYO_FILE("profile"), "PROFILE_VERSION=1\n"
						 "0-CONFIG={ mode=disabled }\n"), 0);
	pid_t pid = fork();
	if (pid == 0) {
		execl(TOMOYO_TRIGGER, TOMOYO_TRIGGER, (char *)NULL);
		_exit(255);
	}
	int status;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	/* Enforcement must not have started. */
	CHECK(0);
	return check_result();
}
