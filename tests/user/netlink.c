/* Netlink sockets through the socket calls: creation and bind errors, port
 * ids and automatic binding, user-to-user messages and groups on
 * NETLINK_USERSOCK (a send reports only its unicast result), truncation and
 * packet information, socket options, groups refused to unprivileged
 * users, the generic-netlink controller (queries by name and by id,
 * acknowledgements, dumps), malformed requests answered or ignored as the
 * request loop says, kernel uevents heard on group 1, and /proc/net/netlink.
 * Records and numbers are this system's netlink ABI, written out here. */
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "leak_check.h"

#define NETLINK_USERSOCK 2
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16
#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO 3
#define NETLINK_BROADCAST_ERROR 4
#define NETLINK_NO_ENOBUFS 5
#define NETLINK_RX_RING 6
#define NETLINK_TX_RING 7

#define NLM_F_REQUEST 0x1
#define NLM_F_MULTI 0x2
#define NLM_F_ACK 0x4
#define NLM_F_DUMP 0x300
#define NLMSG_ERROR 2
#define NLMSG_DONE 3

#define GENL_ID_CTRL 16
#define CTRL_CMD_NEWFAMILY 1
#define CTRL_CMD_GETFAMILY 3
#define CTRL_ATTR_FAMILY_ID 1
#define CTRL_ATTR_FAMILY_NAME 2

struct nl_address {
	uint16_t nl_family;
	uint16_t nl_pad;
	uint32_t nl_pid;
	uint32_t nl_groups;
};

struct nl_header {
	uint32_t nlmsg_len;
	uint16_t nlmsg_type;
	uint16_t nlmsg_flags;
	uint32_t nlmsg_seq;
	uint32_t nlmsg_pid;
};

struct nl_error {
	int32_t error;
	struct nl_header msg;
};

struct nl_attr {
	uint16_t nla_len;
	uint16_t nla_type;
};

struct genl_header {
	uint8_t cmd;
	uint8_t version;
	uint16_t reserved;
};

_Static_assert(sizeof(struct nl_address) == 12, "sockaddr_nl");
_Static_assert(sizeof(struct nl_header) == 16, "nlmsghdr");
_Static_assert(sizeof(struct nl_error) == 20, "nlmsgerr");

static struct nl_address nl_addr(uint32_t pid, uint32_t groups)
{
	struct nl_address a = {AF_NETLINK, 0, pid, groups};
	return a;
}

static int nl_socket(int unit)
{
	int fd = socket(AF_NETLINK, SOCK_RAW, unit);
	CHECK(fd >= 0);
	return fd;
}

static uint32_t local_port(int fd)
{
	struct nl_address a;
	socklen_t len = sizeof(a);
	memset(&a, 0, sizeof(a));
	CHECK_OK(getsockname(fd, (struct sockaddr *)&a, &len));
	CHECK_EQ(len, sizeof(a));
	return a.nl_pid;
}

static int bind_to(int fd, uint32_t pid, uint32_t groups)
{
	struct nl_address a = nl_addr(pid, groups);
	return bind(fd, (struct sockaddr *)&a, sizeof(a));
}

/* Receives without waiting: the kernel answers synchronously. */
static ssize_t recv_now(int fd, void *buf, size_t len)
{
	return recv(fd, buf, len, MSG_DONTWAIT);
}

static void creation_and_bind_errors(void)
{
	static const struct {
		int type, protocol, err;
	} creation[] = {
		{SOCK_STREAM, NETLINK_USERSOCK, ESOCKTNOSUPPORT},
		{SOCK_SEQPACKET, NETLINK_GENERIC, ESOCKTNOSUPPORT},
		{SOCK_RAW, 32, EPROTONOSUPPORT},
		{SOCK_RAW, -1, EPROTONOSUPPORT},
		{SOCK_DGRAM, 3, EPROTONOSUPPORT}, /* a unit nobody serves */
	};
	for (unsigned i = 0; i < sizeof(creation) / sizeof(creation[0]); i++)
		CHECK_ERR(socket(AF_NETLINK, creation[i].type, creation[i].protocol), creation[i].err);
	int d = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_GENERIC);
	CHECK(d >= 0);
	close(d);

	int fd = nl_socket(NETLINK_USERSOCK);
	struct nl_address a = nl_addr(0, 0);
	CHECK_ERR(bind(fd, (struct sockaddr *)&a, sizeof(a) - 1), EINVAL);
	a.nl_family = AF_UNIX;
	CHECK_ERR(bind(fd, (struct sockaddr *)&a, sizeof(a)), EINVAL);
	CHECK_ERR(bind(fd, (struct sockaddr *)0x10, sizeof(a)), EFAULT);
	CHECK_ERR(bind(fd, (struct sockaddr *)&a, -1), EINVAL);
	CHECK_OK(bind_to(fd, 0x12345, 0));
	CHECK_EQ(local_port(fd), 0x12345);
	/* Bound: another port id is refused, its own allowed. */
	CHECK_ERR(bind_to(fd, 0, 0), EINVAL);
	CHECK_ERR(bind_to(fd, 0x54321, 0), EINVAL);
	CHECK_OK(bind_to(fd, 0x12345, 0));
	int other = nl_socket(NETLINK_USERSOCK);
	CHECK_ERR(bind_to(other, 0x12345, 0), EADDRINUSE);
	/* The same port id on another unit is free. */
	int generic = nl_socket(NETLINK_GENERIC);
	CHECK_OK(bind_to(generic, 0x12345, 0));
	close(generic);
	close(other);
	close(fd);
	/* Released: the port id is free again. */
	fd = nl_socket(NETLINK_USERSOCK);
	CHECK_OK(bind_to(fd, 0x12345, 0));
	close(fd);
}

static void automatic_binding(void)
{
	int s[3];
	for (int i = 0; i < 3; i++) {
		s[i] = nl_socket(NETLINK_USERSOCK);
		CHECK_OK(bind_to(s[i], 0, 0));
	}
	/* The process id first, then the shared counter below -4096. */
	CHECK_EQ(local_port(s[0]), (uint32_t)getpid());
	uint32_t second = local_port(s[1]);
	CHECK((int32_t)second <= -4097);
	CHECK_EQ(local_port(s[2]), second - 1);
	/* A send binds an unbound socket too. */
	int t = nl_socket(NETLINK_USERSOCK);
	CHECK_EQ(local_port(t), 0);
	struct nl_address to = nl_addr(local_port(s[0]), 0);
	CHECK_EQ(sendto(t, "x", 1, 0, (struct sockaddr *)&to, sizeof(to)), 1);
	CHECK(local_port(t) != 0);
	for (int i = 0; i < 3; i++)
		close(s[i]);
	close(t);
}

static void user_messages_and_groups(void)
{
	int a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK), c = nl_socket(NETLINK_USERSOCK);
	CHECK_OK(bind_to(a, 0x1001, 0));
	CHECK_OK(bind_to(b, 0x1002, 0));
	CHECK_OK(bind_to(c, 0x1003, 1u << 2)); /* group 3 */
	int on = 1;
	CHECK_OK(setsockopt(c, SOL_NETLINK, NETLINK_PKTINFO, &on, sizeof(on)));

	/* A 300-byte message read short, then with the truncation report. */
	char msg[300], buf[400];
	memset(msg, 'm', sizeof(msg));
	struct nl_address to = nl_addr(0x1002, 0);
	CHECK_EQ(sendto(a, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)), 300);
	CHECK_EQ(sendto(a, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)), 300);
	struct nl_address from;
	struct iovec iov = {buf, 100};
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_name = &from;
	mh.msg_namelen = sizeof(from);
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	CHECK_EQ(recvmsg(b, &mh, MSG_DONTWAIT), 100);
	CHECK(mh.msg_flags & MSG_TRUNC);
	CHECK_EQ(from.nl_pid, 0x1001);
	CHECK_EQ(from.nl_groups, 0);
	CHECK_EQ(recv(b, buf, 100, MSG_DONTWAIT | MSG_TRUNC), 300);

	/* To group 3 and port 0 of a unit without a kernel socket: the member
	 * hears it, the send reports the unicast's refusal. */
	struct nl_address group = nl_addr(0, 1u << 2);
	CHECK_ERR(sendto(a, msg, 40, 0, (struct sockaddr *)&group, sizeof(group)), ECONNREFUSED);
	char control[64];
	iov.iov_len = sizeof(buf);
	mh.msg_name = &from;
	mh.msg_namelen = sizeof(from);
	mh.msg_control = control;
	mh.msg_controllen = sizeof(control);
	mh.msg_flags = 0;
	CHECK_EQ(recvmsg(c, &mh, MSG_DONTWAIT), 40);
	CHECK_EQ(from.nl_groups, 1u << 2);
	CHECK_EQ(from.nl_pid, 0x1001);
	struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
	CHECK(cm && cm->cmsg_level == SOL_NETLINK && cm->cmsg_type == NETLINK_PKTINFO);
	if (cm)
		CHECK_EQ(*(uint32_t *)CMSG_DATA(cm), 3);
	/* The sender and the named port were not members. */
	CHECK_ERR(recv_now(a, buf, sizeof(buf)), EAGAIN);
	CHECK_ERR(recv_now(b, buf, sizeof(buf)), EAGAIN);
	/* To group 3 and a bound port: both hear it, the unicast's length. */
	struct nl_address both = nl_addr(0x1002, 1u << 2);
	CHECK_EQ(sendto(a, msg, 20, 0, (struct sockaddr *)&both, sizeof(both)), 20);
	CHECK_EQ(recv_now(b, buf, sizeof(buf)), 20);
	CHECK_EQ(recv_now(c, buf, sizeof(buf)), 20);

	/* Connected: the default destination, and unicasts only from the peer. */
	struct nl_address peer = nl_addr(0x1001, 0);
	CHECK_OK(connect(b, (struct sockaddr *)&peer, sizeof(peer)));
	CHECK_EQ(send(b, "hi", 2, 0), 2);
	CHECK_EQ(recv_now(a, buf, sizeof(buf)), 2);
	struct nl_address back = nl_addr(0x1002, 0);
	CHECK_ERR(sendto(c, "no", 2, 0, (struct sockaddr *)&back, sizeof(back)), ECONNREFUSED);
	CHECK_EQ(sendto(a, "ok", 2, 0, (struct sockaddr *)&back, sizeof(back)), 2);
	CHECK_EQ(recv_now(b, buf, sizeof(buf)), 2);
	socklen_t alen = sizeof(from);
	CHECK_OK(getpeername(b, (struct sockaddr *)&from, &alen));
	CHECK_EQ(from.nl_pid, 0x1001);
	struct sockaddr unspec = {AF_UNSPEC, {0}};
	CHECK_OK(connect(b, &unspec, sizeof(unspec)));
	CHECK_ERR(send(b, "x", 1, 0), ECONNREFUSED); /* port 0: nobody */
	struct nl_address groups6 = nl_addr(0, 6);
	CHECK_OK(connect(b, (struct sockaddr *)&groups6, sizeof(groups6)));
	alen = sizeof(from);
	CHECK_OK(getpeername(b, (struct sockaddr *)&from, &alen));
	CHECK_EQ(from.nl_groups, 2); /* destination group 2 */
	CHECK_OK(connect(b, &unspec, sizeof(unspec)));

	/* Bad buffers and sizes. */
	CHECK_ERR(sendto(a, (void *)0x10, 10, 0, (struct sockaddr *)&to, sizeof(to)), EFAULT);
	int sndbuf = 0;
	socklen_t sl = sizeof(sndbuf);
	CHECK_OK(getsockopt(a, SOL_SOCKET, SO_SNDBUF, &sndbuf, &sl));
	char *big = malloc((size_t)sndbuf);
	CHECK(big != NULL);
	if (big) {
		memset(big, 0, (size_t)sndbuf);
		CHECK_EQ(sendto(a, big, (size_t)sndbuf - 32, 0, (struct sockaddr *)&to, sizeof(to)), sndbuf - 32);
		CHECK_ERR(sendto(a, big, (size_t)sndbuf - 31, 0, (struct sockaddr *)&to, sizeof(to)), EMSGSIZE);
		CHECK_EQ(recv(b, big, (size_t)sndbuf, MSG_DONTWAIT), sndbuf - 32);
		free(big);
	}
	CHECK_ERR(recv(b, (void *)0x10, 10, MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(sendto(a, "abc", 3, 0, (struct sockaddr *)&to, sizeof(to)), 3);
	CHECK_ERR(recv(b, (void *)0x10, 10, MSG_DONTWAIT), EFAULT);
	close(a);
	close(b);
	close(c);
}

static void socket_options(void)
{
	int fd = nl_socket(NETLINK_KOBJECT_UEVENT);
	int v = 1, out = 7;
	socklen_t len;
	static const struct {
		int level, name, value, err;
	} sets[] = {
		{SOL_SOCKET + 1, NETLINK_PKTINFO, 1, ENOPROTOOPT},
		{SOL_NETLINK, NETLINK_RX_RING, 1, EINVAL}, /* shorter than a ring request */
		{SOL_NETLINK, NETLINK_TX_RING, 1, EINVAL},
		{SOL_NETLINK, 99, 1, ENOPROTOOPT},
		{SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 0, EINVAL},
		{SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 33, EINVAL}, /* a unit of 32 groups */
		{SOL_NETLINK, NETLINK_PKTINFO, 1, 0},
		{SOL_NETLINK, NETLINK_BROADCAST_ERROR, 1, 0},
		{SOL_NETLINK, NETLINK_NO_ENOBUFS, 1, 0},
		{SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 1, 0},
		{SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 1, 0}, /* joined again: no change */
		{SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, 1, 0},
		{SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, 5, 0}, /* never joined */
	};
	for (unsigned i = 0; i < sizeof(sets) / sizeof(sets[0]); i++) {
		v = sets[i].value;
		if (sets[i].err)
			CHECK_ERR(setsockopt(fd, sets[i].level, sets[i].name, &v, sizeof(v)), sets[i].err);
		else
			CHECK_OK(setsockopt(fd, sets[i].level, sets[i].name, &v, sizeof(v)));
	}
	CHECK_ERR(setsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, (void *)0x10, sizeof(v)), EFAULT);
	static const int flags[] = {NETLINK_PKTINFO, NETLINK_BROADCAST_ERROR, NETLINK_NO_ENOBUFS};
	for (unsigned i = 0; i < 3; i++) {
		char wide[8] = {0};
		len = sizeof(wide);
		CHECK_OK(getsockopt(fd, SOL_NETLINK, flags[i], wide, &len));
		CHECK_EQ(len, 4);
		memcpy(&out, wide, 4);
		CHECK_EQ(out, 1);
		len = 2;
		CHECK_ERR(getsockopt(fd, SOL_NETLINK, flags[i], &out, &len), EINVAL);
	}
	len = sizeof(out);
	CHECK_ERR(getsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &out, &len), ENOPROTOOPT);
	len = -1;
	CHECK_ERR(getsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &out, &len), EINVAL);
	CHECK_ERR(getsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &out, (socklen_t *)0x10), EFAULT);
	v = 0;
	CHECK_OK(setsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &v, sizeof(v)));
	len = sizeof(out);
	CHECK_OK(getsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &out, &len));
	CHECK_EQ(out, 0);
	close(fd);
}

/* Groups of units without NL_CFG_F_NONROOT_RECV need CAP_NET_ADMIN. */
static void unprivileged_groups(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		static const struct {
			int unit;
			int err; /* of joining group 1 */
		} units[] = {
			{NETLINK_USERSOCK, EPERM},
			{NETLINK_KOBJECT_UEVENT, 0},
			{NETLINK_GENERIC, 0},
		};
		for (unsigned i = 0; i < sizeof(units) / sizeof(units[0]); i++) {
			int fd = nl_socket(units[i].unit);
			int one = 1;
			if (units[i].err) {
				CHECK_ERR(bind_to(fd, 0, 1), units[i].err);
				CHECK_ERR(setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &one, sizeof(one)),
					  units[i].err);
			} else {
				CHECK_OK(bind_to(fd, 0, 1));
				CHECK_OK(setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &one, sizeof(one)));
			}
			close(fd);
		}
		/* Sending to a group on the user unit is allowed to anybody. */
		int fd = nl_socket(NETLINK_USERSOCK);
		struct nl_address group = nl_addr(0, 1);
		CHECK_ERR(sendto(fd, "x", 1, 0, (struct sockaddr *)&group, sizeof(group)), ECONNREFUSED);
		/* ... but not on the generic unit. */
		int g = nl_socket(NETLINK_GENERIC);
		CHECK_ERR(sendto(g, "x", 1, 0, (struct sockaddr *)&group, sizeof(group)), EPERM);
		_exit(check_result());
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

/* A generic-netlink request: header, generic header, one attribute. */
static size_t genl_request(char *buf, uint16_t type, uint16_t flags, uint8_t cmd, uint32_t seq, int attr_type,
			   const void *attr, uint16_t attr_len)
{
	struct nl_header *nlh = (struct nl_header *)buf;
	struct genl_header *g = (struct genl_header *)(buf + 16);
	size_t len = 20;
	memset(buf, 0, 64 + attr_len);
	g->cmd = cmd;
	g->version = 1;
	if (attr_type) {
		struct nl_attr *nla = (struct nl_attr *)(buf + len);
		nla->nla_type = (uint16_t)attr_type;
		nla->nla_len = (uint16_t)(4 + attr_len);
		memcpy(nla + 1, attr, attr_len);
		len += (4 + attr_len + 3u) & ~3u;
	}
	nlh->nlmsg_len = (uint32_t)len;
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = flags;
	nlh->nlmsg_seq = seq;
	return len;
}

static struct nl_attr *find_attr(char *msg, int type)
{
	struct nl_header *nlh = (struct nl_header *)msg;
	int rem = (int)nlh->nlmsg_len - 20;
	for (char *p = msg + 20; rem >= 4;) {
		struct nl_attr *nla = (struct nl_attr *)p;
		if (nla->nla_len < 4 || nla->nla_len > rem)
			break;
		if ((nla->nla_type & 0x3fff) == type)
			return nla;
		int step = (nla->nla_len + 3) & ~3;
		p += step;
		rem -= step;
	}
	return NULL;
}

/* Malformed input to the generic controller on fd: a datagram shorter
 * than a header, a header longer than the datagram and a length below 16
 * are ignored; a message shorter than the generic header and attributes
 * of bad lengths are refused. */
static void malformed_requests(int fd)
{
	static char req[256], buf[16384];
	struct nl_header *reply = (struct nl_header *)buf;
	static const struct {
		uint32_t nlmsg_len;
		size_t sent;
		int error; /* 1: no reply at all */
	} bad[] = {
		{16, 12, 1},
		{200, 24, 1},
		{12, 24, 1},
		{18, 20, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		memset(req, 0, sizeof(req));
		struct nl_header *h = (struct nl_header *)req;
		h->nlmsg_len = bad[i].nlmsg_len;
		h->nlmsg_type = GENL_ID_CTRL;
		h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
		h->nlmsg_seq = 200 + i;
		CHECK_EQ(send(fd, req, bad[i].sent, 0), (ssize_t)bad[i].sent);
		if (bad[i].error == 1) {
			CHECK_ERR(recv_now(fd, buf, sizeof(buf)), EAGAIN);
		} else {
			CHECK(recv_now(fd, buf, sizeof(buf)) > 0);
			CHECK_EQ(((struct nl_error *)(buf + 16))->error, bad[i].error);
		}
	}
	/* Attributes of bad lengths: past the message or below a header end
	 * the attributes (so none is found), and one too short for its type
	 * or a name without its terminator is refused by the policy. */
	static const uint16_t id = GENL_ID_CTRL;
	static const struct {
		int type;
		const void *value;
		uint16_t len;
		uint16_t nla_len; /* 0: as built */
		int error;
	} attrs[] = {
		{CTRL_ATTR_FAMILY_NAME, "nlctrl", 7, 40, -EINVAL},
		{CTRL_ATTR_FAMILY_NAME, "nlctrl", 7, 2, -EINVAL},
		{CTRL_ATTR_FAMILY_ID, &id, 1, 0, -ERANGE},
		{CTRL_ATTR_FAMILY_NAME, "nlctrl", 6, 0, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++) {
		size_t len = genl_request(req, GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, 300 + i, attrs[i].type,
					  attrs[i].value, attrs[i].len);
		if (attrs[i].nla_len)
			((struct nl_attr *)(req + 20))->nla_len = attrs[i].nla_len;
		CHECK_EQ(send(fd, req, len, 0), (ssize_t)len);
		CHECK(recv_now(fd, buf, sizeof(buf)) > 0);
		CHECK_EQ(reply->nlmsg_seq, 300 + i);
		CHECK_EQ(reply->nlmsg_type, NLMSG_ERROR);
		CHECK_EQ(((struct nl_error *)(buf + 16))->error, attrs[i].error);
	}
}

static void generic_controller(void)
{
	int fd = nl_socket(NETLINK_GENERIC);
	CHECK_OK(bind_to(fd, 0, 0));
	uint32_t me = local_port(fd);
	static char req[256], buf[16384];
	struct nl_header *reply = (struct nl_header *)buf;
	uint16_t ctrl = GENL_ID_CTRL, nobody = 999;
	static const struct {
		const char *what;
		uint16_t flags;
		int attr_type;
		int by_id;
		const char *name;
		int error;   /* 0: a family reply */
		int acked;   /* an acknowledgement follows */
	} cases[] = {
		{"by name", NLM_F_REQUEST, CTRL_ATTR_FAMILY_NAME, 0, "nlctrl", 0, 0},
		{"by id, acknowledged", NLM_F_REQUEST | NLM_F_ACK, CTRL_ATTR_FAMILY_ID, 1, NULL, 0, 1},
		{"unknown name", NLM_F_REQUEST, CTRL_ATTR_FAMILY_NAME, 0, "nosuchfamily", -ENOENT, 0},
		{"unknown id", NLM_F_REQUEST, CTRL_ATTR_FAMILY_ID, 2, NULL, -ENOENT, 0},
		{"no attribute", NLM_F_REQUEST, 0, 0, NULL, -EINVAL, 0},
		{"name longer than 15", NLM_F_REQUEST, CTRL_ATTR_FAMILY_NAME, 0, "abcdefghijklmnopq", -EINVAL, 0},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const void *attr = cases[i].by_id == 1 ? (const void *)&ctrl
				   : cases[i].by_id == 2 ? (const void *)&nobody
							 : (const void *)cases[i].name;
		uint16_t attr_len = cases[i].by_id ? 2 : cases[i].name ? (uint16_t)(strlen(cases[i].name) + 1) : 0;
		size_t len = genl_request(req, GENL_ID_CTRL, cases[i].flags, CTRL_CMD_GETFAMILY, 100 + i,
					  cases[i].attr_type, attr, attr_len);
		CHECK_EQ(send(fd, req, len, 0), (ssize_t)len);
		ssize_t n = recv_now(fd, buf, sizeof(buf));
		CHECK(n >= 16);
		CHECK_EQ(reply->nlmsg_seq, 100 + i);
		CHECK_EQ(reply->nlmsg_pid, me);
		if (cases[i].error) {
			CHECK_EQ(reply->nlmsg_type, NLMSG_ERROR);
			CHECK_EQ(reply->nlmsg_len, 20 + len);
			CHECK_EQ(((struct nl_error *)(buf + 16))->error, cases[i].error);
		} else {
			CHECK_EQ(reply->nlmsg_type, GENL_ID_CTRL);
			CHECK_EQ(((struct genl_header *)(buf + 16))->cmd, CTRL_CMD_NEWFAMILY);
			struct nl_attr *id = find_attr(buf, CTRL_ATTR_FAMILY_ID);
			struct nl_attr *name = find_attr(buf, CTRL_ATTR_FAMILY_NAME);
			CHECK(id && *(uint16_t *)(id + 1) == GENL_ID_CTRL);
			CHECK(name && strcmp((char *)(name + 1), "nlctrl") == 0);
		}
		if (cases[i].acked) {
			CHECK_EQ(recv_now(fd, buf, sizeof(buf)), 36);
			CHECK_EQ(reply->nlmsg_type, NLMSG_ERROR);
			CHECK_EQ(((struct nl_error *)(buf + 16))->error, 0);
		}
		CHECK_ERR(recv_now(fd, buf, sizeof(buf)), EAGAIN);
	}

	/* A dump of every family ends with a done message carrying 0. */
	size_t len = genl_request(req, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETFAMILY, 7, 0, NULL, 0);
	CHECK_EQ(send(fd, req, len, 0), (ssize_t)len);
	int families = 0, done = 0;
	for (int rounds = 0; !done && rounds < 100; rounds++) {
		ssize_t n = recv_now(fd, buf, sizeof(buf));
		CHECK(n > 0);
		if (n <= 0)
			break;
		for (char *p = buf; p < buf + n;) {
			struct nl_header *h = (struct nl_header *)p;
			CHECK(h->nlmsg_flags & NLM_F_MULTI);
			if (h->nlmsg_type == NLMSG_DONE) {
				CHECK_EQ(h->nlmsg_len, 20);
				CHECK_EQ(*(int *)(p + 16), 0);
				done = 1;
			} else {
				families++;
			}
			p += (h->nlmsg_len + 3) & ~3u;
		}
	}
	CHECK(done);
	CHECK(families >= 1);

	malformed_requests(fd);
	close(fd);
}

/* Rows of /proc/net/netlink: the bound sockets and the kernel sockets. */
static long netlink_listed(void)
{
	static char buf[32768];
	int p = open("/proc/net/netlink", O_RDONLY);
	if (p < 0)
		return -1;
	ssize_t total = 0, n;
	while ((n = read(p, buf + total, sizeof(buf) - 1 - (size_t)total)) > 0)
		total += n;
	close(p);
	long rows = 0;
	for (ssize_t i = 0; i < total; i++)
		rows += buf[i] == '\n';
	return rows;
}

/* Addresses of bad length, of another family or at a bad address, for
 * connect and for sendto, then malformed requests: each gets its error or
 * is ignored, and the socket still gets its answer afterwards. */
static void bad_input(void)
{
	int fd = nl_socket(NETLINK_GENERIC);
	struct nl_address good = nl_addr(0, 0), other = nl_addr(0, 0);
	other.nl_family = AF_UNIX;
	static const char longer[200];
	const struct {
		const char *what;
		const void *addr;
		int len, err;
	} addresses[] = {
		{"shorter than the family", &good, 1, EINVAL},
		{"another family", &other, sizeof(other), EINVAL},
		{"a netlink address of 11 bytes", &good, 11, EINVAL},
		{"longer than any address", longer, 129, EINVAL},
		{"a negative length", &good, -1, EINVAL},
		{"at a bad address", (const void *)0x10, sizeof(good), EFAULT},
	};
	static char req[256], buf[16384];
	size_t len = genl_request(req, GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, 1, CTRL_ATTR_FAMILY_NAME,
				  "nlctrl", 7);
	for (unsigned i = 0; i < sizeof(addresses) / sizeof(addresses[0]); i++) {
		const struct sockaddr *a = (const struct sockaddr *)addresses[i].addr;
		const int failures = check_failures;
		CHECK_ERR(connect(fd, a, (socklen_t)addresses[i].len), addresses[i].err);
		CHECK_ERR(sendto(fd, req, len, 0, a, (socklen_t)addresses[i].len), addresses[i].err);
		if (check_failures != failures)
			printf("  (an address %s)\n", addresses[i].what);
	}
	CHECK_ERR(recv_now(fd, buf, sizeof(buf)), EAGAIN);
	malformed_requests(fd);
	CHECK_EQ(send(fd, req, len, 0), (ssize_t)len);
	CHECK(recv_now(fd, buf, sizeof(buf)) > 0);
	CHECK_EQ(((struct nl_header *)buf)->nlmsg_type, GENL_ID_CTRL);
	close(fd);
}

/* A user socket on group 1 of the uevent unit hears an "add" event. */
static void uevents_on_group_one(void)
{
	int fd = nl_socket(NETLINK_KOBJECT_UEVENT);
	CHECK_OK(bind_to(fd, 0, 1));
	int u = open("/sys/class/mem/null/uevent", O_WRONLY);
	CHECK(u >= 0);
	CHECK_EQ(write(u, "add", 3), 3);
	close(u);
	static char buf[4096];
	struct nl_address from;
	socklen_t alen = sizeof(from);
	ssize_t n = recvfrom(fd, buf, sizeof(buf) - 1, MSG_DONTWAIT, (struct sockaddr *)&from, &alen);
	CHECK(n > 0);
	if (n > 0) {
		buf[n] = 0;
		CHECK(strncmp(buf, "add@", 4) == 0);
		CHECK(strstr(buf, "/mem/null") != NULL);
		/* The header, its NUL, then the variables. */
		const char *vars = buf + strlen(buf) + 1;
		CHECK(strcmp(vars, "ACTION=add") == 0);
		CHECK_EQ(from.nl_pid, 0);
		CHECK_EQ(from.nl_groups, 1);
	}
	close(fd);
}

static void proc_net_netlink(void)
{
	int fd = nl_socket(NETLINK_USERSOCK);
	CHECK_OK(bind_to(fd, 0x7654, 0));
	static char buf[16384];
	int p = open("/proc/net/netlink", O_RDONLY);
	CHECK(p >= 0);
	ssize_t total = 0, n;
	while (p >= 0 && (n = read(p, buf + total, sizeof(buf) - 1 - (size_t)total)) > 0)
		total += n;
	if (p >= 0)
		close(p);
	buf[total] = 0;
	static const char header[] =
		"sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n";
	CHECK(strncmp(buf, header, strlen(header)) == 0);
	/* Our socket, unit 2, port 0x7654 = 30292; and the kernel sockets. */
	CHECK(strstr(buf, " 2   30292  00000000 ") != NULL);
	CHECK(strstr(buf, " 16  0      ") != NULL);
	CHECK(strstr(buf, " 15  0      ") != NULL);
	close(fd);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/sys", 0755);
	CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
	creation_and_bind_errors();
	automatic_binding();
	user_messages_and_groups();
	socket_options();
	unprivileged_groups();
	generic_controller();
	bad_input_leaves_nothing(bad_input, netlink_listed);
	uevents_on_group_one();
	proc_net_netlink();
	CHECK_OK(umount("/sys"));
	return check_result();
}
