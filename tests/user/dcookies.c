/*
 * lookup_dcookie as programs use it: with no cookie user registered (none
 * is, without a profiler) every cookie is unknown, whatever the buffer;
 * without the privilege the call is refused first.
 */
#include <sys/syscall.h>
#include <sys/wait.h>
#include <stdint.h>

#include "check.h"

static long lookup(uint64_t cookie, char *buf, size_t len)
{
	return syscall(SYS_lookup_dcookie, cookie, buf, len);
}

int main(void)
{
	char buf[256];
	CHECK_ERR(lookup(0, buf, sizeof(buf)), EINVAL);
	CHECK_ERR(lookup((uint64_t)(uintptr_t)buf, buf, sizeof(buf)), EINVAL);
	CHECK_ERR(lookup(0xffff888000000000ull, (char *)8, sizeof(buf)), EINVAL);
	CHECK_ERR(lookup(1, buf, 0), EINVAL);

	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		if (setgid(65534) || setuid(65534))
			_exit(2);
		CHECK_ERR(lookup(0, buf, sizeof(buf)), EPERM);
		CHECK_ERR(lookup(0, (char *)8, sizeof(buf)), EPERM);
		_exit(check_result());
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return check_result();
}
