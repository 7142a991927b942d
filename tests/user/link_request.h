/*
 * A routing-netlink set-link request for a device named as busybox `ip`
 * shows it: flags under `change`, and one attribute when `type` is
 * non-zero. 0 or the request's -errno.
 */
#ifndef VARNO_USER_LINK_REQUEST_H
#define VARNO_USER_LINK_REQUEST_H

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"

static inline int set_link(const char *name, unsigned int flags, unsigned int change, int type, const void *data,
			   int len)
{
	if (bb("ip link show %s", name) != 0)
		return -1;
	int index = atoi(out);
	int fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	if (fd < 0)
		return -1;
	struct msg m;
	struct ifinfomsg_ *ifm = msg_start(&m, RTM_SETLINK_, 0, 16);
	ifm->index = index;
	ifm->flags = flags;
	ifm->change = change;
	if (type)
		msg_attr(&m, type, data, len);
	int err = msg_request(fd, &m);
	close(fd);
	return err;
}

#endif
