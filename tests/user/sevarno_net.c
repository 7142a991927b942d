/*
 * SEVarno socket checks met through real system calls on the loopback
 * interface: a policy built with the test writer is loaded through
 * /sys/fs/sevarno/load and enforced; sockets take per-class labels from
 * type transitions, so the one test domain meets different decisions per
 * class: creation refused, ports refused on bind and connect (but not
 * inside the ephemeral range), netlink messages by their permission, the
 * peer context of a local stream connection, and a refused local stream
 * connect under a second policy.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>

#include "check.h"
#include "sevarno_policy.h"

/* The policy description leaves the members a test does not use zero. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#define SVFS "/sys/fs/sevarno"

#ifndef SO_PEERSEC
#define SO_PEERSEC 31
#endif

static const char *const net_classes[] = {"process", "socket", "tcp_socket", "udp_socket", "rawip_socket", "node",
					  "netif", "netlink_socket", "unix_stream_socket", "unix_dgram_socket",
					  "netlink_route_socket", "association", "packet", "peer", 0};

static const char *const all_types[] = {"kernel_t", "tcp_t", "udp_t", "raw_t", "ustream_t", "nlroute_t",
					"port_t", "http_port_t", "node_t", "netif_t", "unlabeled_t", 0};
static const struct svp_type types[] = {{"kernel_t"}, {"tcp_t"}, {"udp_t"}, {"raw_t"}, {"ustream_t"},
					{"nlroute_t"}, {"port_t"}, {"http_port_t"}, {"node_t"}, {"netif_t"},
					{"unlabeled_t"}, {0}};
static const struct svp_role roles[] = {{"system_r", all_types}, {0}};
static const char *const user_roles[] = {"system_r", 0};
static const struct svp_user users[] = {{"system_u", user_roles}, {0}};

static const char *const sock_perms[] = {"create", "bind", "connect", "listen", "accept", "read", "write",
					 "getattr", "setattr", "getopt", "setopt", "shutdown", "sendto", 0};
static const char *const name_bind[] = {"name_bind", 0};
static const char *const node_bind[] = {"node_bind", 0};
static const char *const name_connect[] = {"name_connect", 0};
static const char *const connectto[] = {"connectto", 0};
static const char *const nlmsg_read[] = {"nlmsg_read", 0};
static const char *const assoc_perms[] = {"sendto", "recvfrom", 0};

/* The rules shared by both policies; the first adds connectto. */
#define BASE_RULES                                                                               \
	{SVP_ALLOW, "kernel_t", "kernel_t", "process", 0},                                            \
	{SVP_ALLOW, "kernel_t", "tcp_t", "tcp_socket", sock_perms},                                  \
	{SVP_ALLOW, "kernel_t", "udp_t", "udp_socket", sock_perms},                                  \
	{SVP_ALLOW, "kernel_t", "ustream_t", "unix_stream_socket", sock_perms},                      \
	{SVP_ALLOW, "kernel_t", "nlroute_t", "netlink_route_socket", sock_perms},                    \
	{SVP_ALLOW, "kernel_t", "nlroute_t", "netlink_route_socket", nlmsg_read},                    \
	{SVP_ALLOW, "tcp_t", "node_t", "tcp_socket", node_bind},                                     \
	{SVP_ALLOW, "udp_t", "node_t", "udp_socket", node_bind},                                     \
	{SVP_ALLOW, "tcp_t", "http_port_t", "tcp_socket", name_bind},                                \
	{SVP_ALLOW, "tcp_t", "port_t", "tcp_socket", name_connect},                                  \
	{SVP_ALLOW, "ustream_t", "ustream_t", "unix_stream_socket", sock_perms},                     \
	/* Without the peer controls unlabelled traffic needs the association. */                   \
	{SVP_ALLOW, "tcp_t", "unlabeled_t", "association", assoc_perms},                             \
	{SVP_TYPE_TRANSITION, "kernel_t", "kernel_t", "tcp_socket", 0, "tcp_t"},                     \
	{SVP_TYPE_TRANSITION, "kernel_t", "kernel_t", "udp_socket", 0, "udp_t"},                     \
	{SVP_TYPE_TRANSITION, "kernel_t", "kernel_t", "rawip_socket", 0, "raw_t"},                   \
	{SVP_TYPE_TRANSITION, "kernel_t", "kernel_t", "unix_stream_socket", 0, "ustream_t"},         \
	{SVP_TYPE_TRANSITION, "kernel_t", "kernel_t", "netlink_route_socket", 0, "nlroute_t"}

static const struct svp_rule rules_connect[] = {
	BASE_RULES, {SVP_ALLOW, "ustream_t", "ustream_t", "unix_stream_socket", connectto}, {0}};
static const struct svp_rule rules_no_connect[] = {BASE_RULES, {0}};

/* Port 80 has its own label; every other port is port_t. */
static const struct svp_port ports[] = {{"system_u:system_r:http_port_t", 6, 80, 80},
					{"system_u:system_r:http_port_t", 6, 5000, 5000},
					{0}};

static struct svp_isid isids[28];
static unsigned char image[256 * 1024];

static int write_file(const char *path, const void *buf, size_t len)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, buf, len);
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)len ? 0 : -1;
}

static int load_policy(const struct svp_rule *rules)
{
	for (uint32_t sid = 1; sid <= 27; sid++) {
		const char *ctx = "system_u:system_r:kernel_t";
		if (sid == 3)
			ctx = "system_u:system_r:unlabeled_t";
		else if (sid == 9)
			ctx = "system_u:system_r:port_t";
		else if (sid == 10)
			ctx = "system_u:system_r:netif_t";
		else if (sid == 12)
			ctx = "system_u:system_r:node_t";
		isids[sid - 1].sid = sid;
		isids[sid - 1].context = ctx;
	}
	struct svp_policy p = {0};
	p.handle_unknown = SVP_ALLOW_UNKNOWN;
	p.system_classes = net_classes;
	p.types = types;
	p.roles = roles;
	p.users = users;
	p.rules = rules;
	p.isids = isids;
	p.ports = ports;
	struct svp_result r = svp_write(&p, image, sizeof(image));
	CHECK_EQ(r.status, SVP_OK);
	if (r.status != SVP_OK)
		return -1;
	return write_file(SVFS "/load", image, r.len);
}

/* Brings the loopback interface up, which gives it 127.0.0.1. */
static void loopback_up(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	CHECK_OK(ioctl(s, SIOCGIFFLAGS, &ifr));
	ifr.ifr_flags |= IFF_UP;
	CHECK_OK(ioctl(s, SIOCSIFFLAGS, &ifr));
	close(s);
}

static struct sockaddr_in loopback(uint16_t port)
{
	struct sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

static void creation(void)
{
	/* rawip sockets are labelled raw_t, which nobody may create. */
	CHECK_ERR(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), EACCES);
	int s = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(s >= 0);
	if (s >= 0)
		close(s);
}

static void binds(void)
{
	const struct {
		uint16_t port;
		int err;
	} cases[] = {
		{0, 0},      /* only bind and node_bind */
		{80, 0},     /* name_bind on http_port_t is allowed */
		{5000, 0},   /* so is 5000, labelled the same */
		{5001, EACCES}, /* port_t below the ephemeral range */
		{1023, EACCES},
		{40000, 0},  /* inside the ephemeral range: not checked */
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int s = socket(AF_INET, SOCK_STREAM, 0);
		CHECK(s >= 0);
		if (s < 0)
			continue;
		struct sockaddr_in a = loopback(cases[i].port);
		if (cases[i].err)
			CHECK_ERR(bind(s, (struct sockaddr *)&a, sizeof(a)), cases[i].err);
		else
			CHECK_OK(bind(s, (struct sockaddr *)&a, sizeof(a)));
		close(s);
	}
	/* A UDP socket has no name_bind rule: a reserved port is refused. */
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(u >= 0);
	struct sockaddr_in a = loopback(80);
	CHECK_ERR(bind(u, (struct sockaddr *)&a, sizeof(a)), EACCES);
	close(u);
}

static void connects(void)
{
	/* name_connect to port_t is allowed, to http_port_t not. */
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = loopback(40001);
	CHECK_OK(bind(l, (struct sockaddr *)&a, sizeof(a)));
	CHECK_OK(listen(l, 1));
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(connect(c, (struct sockaddr *)&a, sizeof(a)));
	close(c);
	close(l);
	c = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in h = loopback(80);
	CHECK_ERR(connect(c, (struct sockaddr *)&h, sizeof(h)), EACCES);
	/* A 15-byte address fails after the connect check. */
	CHECK_ERR(connect(c, (struct sockaddr *)&a, 15), EINVAL);
	close(c);
	/* A UDP connect checks only "connect". */
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK_OK(connect(u, (struct sockaddr *)&h, sizeof(h)));
	close(u);
}

static void netlink_messages(void)
{
	int s = socket(AF_NETLINK, SOCK_RAW, 0);
	CHECK(s >= 0);
	if (s < 0)
		return;
	struct {
		uint32_t len;
		uint16_t type, flags;
		uint32_t seq, pid;
		unsigned char family[16];
	} msg;
	memset(&msg, 0, sizeof(msg));
	msg.len = sizeof(msg);
	msg.flags = 1; /* a request */
	struct nl_address {
		unsigned short nl_family, nl_pad;
		uint32_t nl_pid, nl_groups;
	} kernel = {AF_NETLINK, 0, 0, 0};
	msg.type = 18; /* get link: nlmsg_read */
	CHECK(sendto(s, &msg, sizeof(msg), 0, (struct sockaddr *)&kernel, sizeof(kernel)) == (ssize_t)sizeof(msg));
	msg.type = 24; /* new route: nlmsg_write, not allowed */
	CHECK_ERR(sendto(s, &msg, sizeof(msg), 0, (struct sockaddr *)&kernel, sizeof(kernel)), EACCES);
	close(s);
}

/* A listening local stream socket at a fresh abstract name. */
static int unix_listener(struct sockaddr_un *a, socklen_t *len, const char *name)
{
	memset(a, 0, sizeof(*a));
	a->sun_family = AF_UNIX;
	strcpy(a->sun_path + 1, name);
	*len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name));
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(l >= 0);
	CHECK_OK(bind(l, (struct sockaddr *)a, *len));
	CHECK_OK(listen(l, 1));
	return l;
}

static void peer_contexts(void)
{
	struct sockaddr_un a;
	socklen_t alen;
	int l = unix_listener(&a, &alen, "sevarno_net_peer");
	int c = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_OK(connect(c, (struct sockaddr *)&a, alen));
	int s = accept(l, NULL, NULL);
	CHECK(s >= 0);
	const char want[] = "system_u:system_r:ustream_t";
	char ctx[256];
	socklen_t len = sizeof(ctx);
	memset(ctx, 0, sizeof(ctx));
	CHECK_OK(getsockopt(c, SOL_SOCKET, SO_PEERSEC, ctx, &len));
	CHECK(strcmp(ctx, want) == 0);
	CHECK_EQ(len, sizeof(want));
	len = sizeof(ctx);
	memset(ctx, 0, sizeof(ctx));
	CHECK_OK(getsockopt(s, SOL_SOCKET, SO_PEERSEC, ctx, &len));
	CHECK(strcmp(ctx, want) == 0);
	/* Too small a buffer: ERANGE with the length needed. */
	len = 4;
	CHECK_ERR(getsockopt(s, SOL_SOCKET, SO_PEERSEC, ctx, &len), ERANGE);
	CHECK_EQ(len, sizeof(want));
	/* A datagram socket has no stream peer. */
	int d = socket(AF_INET, SOCK_DGRAM, 0);
	len = sizeof(ctx);
	CHECK_ERR(getsockopt(d, SOL_SOCKET, SO_PEERSEC, ctx, &len), ENOPROTOOPT);
	close(d);
	close(s);
	close(c);
	close(l);
}

static void refused_unix_connect(void)
{
	struct sockaddr_un a;
	socklen_t alen;
	int l = unix_listener(&a, &alen, "sevarno_net_refused");
	int c = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_ERR(connect(c, (struct sockaddr *)&a, alen), EACCES);
	close(c);
	close(l);
}

/* Whether the boot chose SEVarno ("security=sevarno"). */
static int sevarno_chosen(void)
{
	char line[1024] = {0};
	int fd = open("/proc/cmdline", O_RDONLY);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, line, sizeof(line) - 1);
	close(fd);
	return n > 0 && strstr(line, "security=sevarno") != NULL;
}

int main(void)
{
	mkdir("/proc", 0555);
	int proc_mounted = mount("proc", "/proc", "proc", 0, NULL) == 0;
	mkdir("/sys", 0755);
	int sys_mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int fs_mounted = mount("sevarnofs", SVFS, "sevarnofs", 0, NULL) == 0;
	if (!sevarno_chosen()) {
		/* The module is off: there is nothing to mount. */
		CHECK(!fs_mounted);
	} else {
		CHECK(fs_mounted);
		loopback_up();
		CHECK_OK(load_policy(rules_connect));
		CHECK_OK(write_file(SVFS "/enforce", "1", 1));
		creation();
		binds();
		connects();
		netlink_messages();
		peer_contexts();
		CHECK_OK(load_policy(rules_no_connect));
		refused_unix_connect();
		CHECK_OK(write_file(SVFS "/enforce", "0", 1));
	}
	if (fs_mounted)
		CHECK_OK(umount(SVFS));
	if (sys_mounted)
		CHECK_OK(umount("/sys"));
	if (proc_mounted)
		CHECK_OK(umount("/proc"));
	return check_result();
}
