/*
 * The IPsec test key manager from user space, in a network namespace of
 * its own: loading xfrm_vkm gives /sys/kernel/debug/xfrm_vtest/control
 * and log; the first association added brings in the test type and mode
 * modules through the kernel's own module requests ("xfrm-type-2-50",
 * "xfrm-mode-2-0"), and they stay held while associations use them.
 * Malformed lines are refused with the parser's errors. The per-socket
 * policy option is compiled by the key manager only once its format is
 * set ("sockpolicy text"), and refused with EINVAL before; blobs of 0 and
 * 4097 bytes get EMSGSIZE either way.
 */
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include "check.h"
#include "file_text.h"
#include "test_modules.h"
#include "proc_modules.h"
#include "test_mounts.h"

#define CONTROL "/sys/kernel/debug/xfrm_vtest/control"

enum { IP_XFRM_POLICY_ = 17 };

/* Removes a module once nothing holds it: a freed association lets go of
 * its type and modes from a work item, after the flush returned. */
static long unload_when_free(const char *name)
{
	for (int tries = 0; tries < 100000; tries++) {
		long r = unload(name);
		if (r == 0 || errno != EAGAIN)
			return r;
		sched_yield();
	}
	return -1;
}

static void socket_policies(void)
{
	static char blob[4097];
	const char policy[] = "dir=out family=inet src=0.0.0.0/0 dst=0.0.0.0/0 tmpl=esp,transport,,,3";
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_XFRM_POLICY_, blob, 0), EMSGSIZE);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_XFRM_POLICY_, blob, 4097), EMSGSIZE);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_XFRM_POLICY_, policy, sizeof(policy) - 1), EINVAL);
	CHECK(put(CONTROL, "sockpolicy text\n") > 0);
	CHECK_EQ(setsockopt(fd, IPPROTO_IP, IP_XFRM_POLICY_, policy, sizeof(policy) - 1), 0);
	/* Not a policy for this socket's family, and not a direction a
	 * socket has. */
	const char v6[] = "dir=out family=inet6 src=::/0 dst=::/0 tmpl=esp,transport,,,3";
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_XFRM_POLICY_, v6, sizeof(v6) - 1), EINVAL);
	const char fwd[] = "dir=fwd family=inet src=0.0.0.0/0 dst=0.0.0.0/0 tmpl=esp,transport,,,3";
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_XFRM_POLICY_, fwd, sizeof(fwd) - 1), EINVAL);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_XFRM_POLICY_, blob, 4097), EMSGSIZE);
	CHECK(put(CONTROL, "sockpolicy none\n") > 0);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_XFRM_POLICY_, policy, sizeof(policy) - 1), EINVAL);
	close(fd);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	test_mount_debugfs();
	CHECK_OK(unshare(CLONE_NEWNET));

	CHECK_EQ(load("xfrm_vkm"), 0);
	CHECK(!module_listed("xfrm_vtype") && !module_listed("xfrm_vmode"));
	CHECK(put(CONTROL, "state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=0x100 proto=esp mode=transport "
			   "reqid=3 auth=0011223344\n") > 0);
	CHECK(module_listed("xfrm_vtype") && module_listed("xfrm_vmode"));
	CHECK_ERR(unload("xfrm_vtype"), EAGAIN);
	CHECK_ERR(unload("xfrm_vmode"), EAGAIN);
	CHECK(put(CONTROL, "policy add dir=out family=inet src=10.1.0.1/32 dst=10.1.0.2/32 "
			   "tmpl=esp,transport,,,3\n") > 0);

	/* Malformed lines, unknown families, protocols and modes. */
	CHECK_ERR(put(CONTROL, "state add family=ipx src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=transport "
			       "reqid=1 auth=00\n"),
		  EAFNOSUPPORT);
	CHECK_ERR(put(CONTROL, "state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=gre mode=transport "
			       "reqid=1 auth=00\n"),
		  EPROTONOSUPPORT);
	CHECK_ERR(put(CONTROL, "state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=beet "
			       "reqid=1 auth=00\n"),
		  EINVAL);
	CHECK_ERR(put(CONTROL, "state add\n"), EINVAL);
	CHECK_ERR(put(CONTROL, "hello\n"), EINVAL);
	CHECK_ERR(put(CONTROL, "state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=0x100 proto=esp "
			       "mode=transport reqid=3 auth=00\n"),
		  EEXIST);

	socket_policies();

	CHECK(put(CONTROL, "policy flush\n") > 0);
	CHECK(put(CONTROL, "state flush\n") > 0);
	CHECK_EQ(unload("xfrm_vkm"), 0);
	CHECK_EQ(unload_when_free("xfrm_vtype"), 0);
	CHECK_EQ(unload_when_free("xfrm_vmode"), 0);

	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
