/*
 * The IPsec settings under /proc/sys/net/core: every network namespace
 * starts with its own xfrm_aevent_etime 10, xfrm_aevent_rseqth 2,
 * xfrm_larval_drop 1 and xfrm_acq_expires 30, writes stay in it, and a
 * namespace owned by an unprivileged user namespace shows none of them.
 * IPv4's bundle threshold xfrm4_gc_thresh starts at 32768 in each. The
 * per-socket IPsec policy options refuse blobs of 0 and of more than a
 * page with EMSGSIZE, and, with no key manager to compile them, others
 * with EINVAL. Only namespaces of this program's own are changed.
 */
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
	char path[96];
	snprintf(path, sizeof(path), CORE "%s", name);
	return read_number(path);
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

enum { IP_IPSEC_POLICY_ = 16, IP_XFRM_POLICY_ = 17 };

static void socket_policy_blobs(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	static char blob[4097];
	const int options[] = {IP_IPSEC_POLICY_, IP_XFRM_POLICY_};
	for (unsigned int i = 0; i < sizeof(options) / sizeof(options[0]); i++) {
		CHECK_ERR(setsockopt(fd, IPPROTO_IP, options[i], blob, 0), EMSGSIZE);
		CHECK_ERR(setsockopt(fd, IPPROTO_IP, options[i], blob, 4097), EMSGSIZE);
		CHECK_ERR(setsockopt(fd, IPPROTO_IP, options[i], blob, 4096), EINVAL);
		CHECK_ERR(setsockopt(fd, IPPROTO_IP, options[i], blob, 16), EINVAL);
	}
	close(fd);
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
	CHECK_EQ(atol(read_text("/proc/sys/net/ipv4/xfrm4_gc_thresh")), 32768);
	CHECK_EQ(put("/proc/sys/net/ipv4/xfrm4_gc_thresh", "100\n"), 4);
	CHECK_EQ(atol(read_text("/proc/sys/net/ipv4/xfrm4_gc_thresh")), 100);
	socket_policy_blobs();

	/* Another namespace starts from the defaults. */
	CHECK_OK(unshare(CLONE_NEWNET));
	expect_defaults();
	CHECK_EQ(atol(read_text("/proc/sys/net/ipv4/xfrm4_gc_thresh")), 32768);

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
