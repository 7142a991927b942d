/*
 * The IPsec settings under /proc/sys/net/core: every network namespace
 * starts with its own xfrm_aevent_etime 10, xfrm_aevent_rseqth 2,
 * xfrm_larval_drop 1 and xfrm_acq_expires 30, writes stay in it, and a
 * namespace owned by an unprivileged user namespace shows none of them.
 * Only namespaces of this program's own are changed.
 */
#include <sched.h>
#include <sys/wait.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define CORE "/proc/sys/net/core/"

static const struct {
	const char *name;
	long value;
} defaults[] = {
	{"xfrm_aevent_etime", 10},
	{"xfrm_aevent_rseqth", 2},
	{"xfrm_larval_drop", 1},
	{"xfrm_acq_expires", 30},
};

static long read_setting(const char *name)
{
	char path[96], text[32];
	snprintf(path, sizeof(path), CORE "%s", name);
	if (slurp_line(path, text, sizeof(text)) <= 0)
		return -1;
	return strtol(text, NULL, 10);
}

static void expect_defaults(void)
{
	for (unsigned int i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++) {
		long got = read_setting(defaults[i].name);
		if (got != defaults[i].value) {
			printf("%s is %ld, expected %ld\n", defaults[i].name, got, defaults[i].value);
			check_failures++;
		}
	}
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");

	CHECK_OK(unshare(CLONE_NEWNET));
	expect_defaults();
	CHECK_EQ(put(CORE "xfrm_larval_drop", "0\n"), 2);
	CHECK_EQ(put(CORE "xfrm_acq_expires", "5\n"), 2);
	CHECK_EQ(read_setting("xfrm_larval_drop"), 0);
	CHECK_EQ(read_setting("xfrm_acq_expires"), 5);
	CHECK_ERR(put(CORE "xfrm_acq_expires", "soon\n"), EINVAL);
	CHECK_EQ(read_setting("xfrm_acq_expires"), 5);

	/* Another namespace starts from the defaults. */
	CHECK_OK(unshare(CLONE_NEWNET));
	expect_defaults();

	/* One that an unprivileged user namespace owns shows nothing. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
			_exit(2);
		for (unsigned int i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++) {
			char path[96];
			snprintf(path, sizeof(path), CORE "%s", defaults[i].name);
			if (access(path, F_OK) == 0 || errno != ENOENT)
				_exit(3);
		}
		_exit(0);
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	return check_result();
}
