// SEVarno's socket hooks: every socket has the label of its inode (in the
// socket file system) and the label of its protocol side, and the class
// its family, type and protocol map to. The hooks label sockets at
// creation, check the socket calls, check ports and nodes on binds and
// connects, hand labels between connected local sockets and from a
// listener through its connection requests to the child sockets, answer
// the peer-context options, and label tunnel devices.
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/fs.h>
#include <varno/inet_sock.h>
#include <varno/lsm_audit.h>
#include <varno/net.h>
#include <varno/request_sock.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>

#include "hooks.h"
#include "include/avc.h"
#include "include/classmap.h"
#include "include/net_hooks.h"
#include "include/netnode.h"
#include "include/netport.h"
#include "include/objsec.h"
#include "include/security.h"
#include "socket_rules.h"

// The permissions every socket class shares have one set of bits: those of
// class `socket`.
static_assert(TCP_SOCKET__CREATE == SOCKET__CREATE && UNIX_STREAM_SOCKET__CREATE == SOCKET__CREATE &&
	      NETLINK_ROUTE_SOCKET__CREATE == SOCKET__CREATE);
static_assert(TCP_SOCKET__NAME_BIND == SOCKET__NAME_BIND && UDP_SOCKET__NAME_BIND == SOCKET__NAME_BIND &&
	      RAWIP_SOCKET__NAME_BIND == SOCKET__NAME_BIND);
static_assert(SOCKET__READ == 0x2 && SOCKET__WRITE == 0x4 && SOCKET__CREATE == 0x8 && SOCKET__GETATTR == 0x10 &&
	      SOCKET__BIND == 0x400 && SOCKET__CONNECT == 0x800 && SOCKET__LISTEN == 0x1000 &&
	      SOCKET__ACCEPT == 0x2000 && SOCKET__GETOPT == 0x4000 && SOCKET__SETOPT == 0x8000 &&
	      SOCKET__SHUTDOWN == 0x10000 && SOCKET__SENDTO == 0x40000 && SOCKET__NAME_BIND == 0x200000);

namespace {

const struct task_security_struct *current_tsec()
{
	return static_cast<const struct task_security_struct *>(current_cred()->security);
}

struct sk_security_struct *sk_sec(const struct sock *sk)
{
	return static_cast<struct sk_security_struct *>(sk->sk_security);
}

struct inode_security_struct *sock_isec(struct socket *sock)
{
	return static_cast<struct inode_security_struct *>(SOCK_INODE(sock)->i_security);
}

// A "network" record naming a socket, with room for its addresses.
struct net_audit {
	struct common_audit_data ad = {};
	struct lsm_network_audit net = {};

	explicit net_audit(struct sock *sk, u16 family = 0)
	{
		ad.type = LSM_AUDIT_DATA_NET;
		ad.u.net = &net;
		net.sk = sk;
		net.family = family;
	}
};

// The socket call checks: perms on the socket for the current task.
int current_has_perm(struct socket *sock, u32 perms)
{
	return sock->sk ? sock_has_perm(current, sock->sk, perms) : 0;
}

// The port (network order) and address of an IPv4 or IPv6 address.
struct bound_address {
	u16 port;
	const void *addr;
};

bound_address read_address(const struct sockaddr *address, int family)
{
	if (family == AF_INET) {
		const auto *sin = reinterpret_cast<const struct sockaddr_in *>(address);
		return {sin->sin_port, &sin->sin_addr};
	}
	const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
	return {sin6->sin6_port, &sin6->sin6_addr};
}

void record_source(struct lsm_network_audit &net, int family, const bound_address &bound)
{
	net.sport = bound.port;
	if (family == AF_INET)
		memcpy(&net.fam.v4.saddr, bound.addr, sizeof(net.fam.v4.saddr));
	else
		memcpy(&net.fam.v6.saddr, bound.addr, sizeof(net.fam.v6.saddr));
}

// The family a connection packet is labelled by: an IPv6 socket receiving
// IPv4 uses IPv4.
u16 packet_family(const struct sock *sk, const struct sk_buff *skb)
{
	if (sk->sk_family == AF_INET6 && skb->protocol == htons(ETH_P_IP))
		return AF_INET;
	return sk->sk_family;
}

} // namespace

extern "C" int sock_has_perm(struct task_struct *task, struct sock *sk, u32 perms)
{
	const struct sk_security_struct *sksec = sk_sec(sk);
	if (sksec->sid == SECINITSID_KERNEL)
		return 0;
	net_audit a(sk);
	return avc_has_perm(task_sid(task), sksec->sid, sksec->sclass, perms, &a.ad);
}

extern "C" int socket_sockcreate_sid(const struct task_security_struct *tsec, u16 secclass, u32 *socksid)
{
	if (tsec->sockcreate_sid) {
		*socksid = tsec->sockcreate_sid;
		return 0;
	}
	return security_transition_sid(tsec->sid, tsec->sid, secclass, nullptr, socksid);
}

extern "C" int sevarno_socket_create(int family, int type, int protocol, int kern)
{
	if (kern)
		return 0;
	const struct task_security_struct *tsec = current_tsec();
	const u16 secclass = socket_rules::socket_type_to_security_class(family, type, protocol);
	u32 newsid;
	if (const int err = socket_sockcreate_sid(tsec, secclass, &newsid))
		return err;
	return avc_has_perm(tsec->sid, newsid, secclass, SOCKET__CREATE, nullptr);
}

extern "C" int sevarno_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
	struct inode_security_struct *isec = sock_isec(sock);
	const u16 secclass = socket_rules::socket_type_to_security_class(family, type, protocol);
	u32 sid = SECINITSID_KERNEL;
	if (!kern) {
		if (const int err = socket_sockcreate_sid(current_tsec(), secclass, &sid))
			return err;
	}
	isec->sclass = secclass;
	isec->sid = sid;
	isec->initialized = 1;
	if (sock->sk) {
		struct sk_security_struct *sksec = sk_sec(sock->sk);
		sksec->sid = sid;
		sksec->sclass = secclass;
	}
	return 0;
}

extern "C" int sevarno_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
	struct sock *sk = sock->sk;
	if (const int err = current_has_perm(sock, SOCKET__BIND))
		return err;
	const int family = sk->sk_family;
	if (!socket_rules::is_inet_family(family))
		return 0;
	const struct sk_security_struct *sksec = sk_sec(sk);
	// Kernel sockets pass every check, the port and node ones included.
	if (sksec->sid == SECINITSID_KERNEL)
		return 0;
	// The port and address are read only from a whole address structure;
	// the family's bind refuses a shorter one with the same error.
	if (addrlen < socket_rules::connect_min_addrlen(family))
		return -EINVAL;
	const bound_address bound = read_address(address, family);
	const u16 port = ntohs(bound.port);

	if (port) {
		int low, high;
		inet_get_local_port_range(sock_net(sk), &low, &high);
		if (socket_rules::bind_checks_name(port, low, high)) {
			u32 port_sid;
			if (const int err = sel_netport_sid(static_cast<u8>(sk->sk_protocol), port, &port_sid))
				return err;
			net_audit a(sk, static_cast<u16>(family));
			a.net.sport = bound.port;
			if (const int err = avc_has_perm(sksec->sid, port_sid, sksec->sclass, SOCKET__NAME_BIND, &a.ad))
				return err;
		}
	}

	u32 node_sid;
	if (const int err = sel_netnode_sid(bound.addr, static_cast<u16>(family), &node_sid))
		return err;
	net_audit a(sk, static_cast<u16>(family));
	record_source(a.net, family, bound);
	return avc_has_perm(sksec->sid, node_sid, sksec->sclass, socket_rules::node_bind_perm(sksec->sclass), &a.ad);
}

extern "C" int sevarno_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
	struct sock *sk = sock->sk;
	if (const int err = current_has_perm(sock, SOCKET__CONNECT))
		return err;
	const struct sk_security_struct *sksec = sk_sec(sk);
	if (!socket_rules::connect_checks_name(sksec->sclass) || sksec->sid == SECINITSID_KERNEL)
		return 0;
	const int family = sk->sk_family;
	const int min_len = socket_rules::connect_min_addrlen(family);
	if (min_len == 0 || addrlen < min_len)
		return -EINVAL;
	const u16 dport = read_address(address, family).port;
	u32 port_sid;
	if (const int err = sel_netport_sid(static_cast<u8>(sk->sk_protocol), ntohs(dport), &port_sid))
		return err;
	net_audit a(sk, static_cast<u16>(family));
	a.net.dport = dport;
	return avc_has_perm(sksec->sid, port_sid, sksec->sclass, socket_rules::name_connect_perm(sksec->sclass),
			    &a.ad);
}

extern "C" int sevarno_socket_listen(struct socket *sock, int) { return current_has_perm(sock, SOCKET__LISTEN); }

extern "C" int sevarno_socket_accept(struct socket *sock, struct socket *newsock)
{
	if (const int err = current_has_perm(sock, SOCKET__ACCEPT))
		return err;
	const struct inode_security_struct *isec = sock_isec(sock);
	struct inode_security_struct *newisec = sock_isec(newsock);
	newisec->sclass = isec->sclass;
	newisec->sid = isec->sid;
	newisec->initialized = 1;
	return 0;
}

extern "C" int sevarno_socket_sendmsg(struct socket *sock, struct msghdr *, int)
{
	return current_has_perm(sock, SOCKET__WRITE);
}

extern "C" int sevarno_socket_recvmsg(struct socket *sock, struct msghdr *, int, int)
{
	return current_has_perm(sock, SOCKET__READ);
}

extern "C" int sevarno_socket_getsockname(struct socket *sock) { return current_has_perm(sock, SOCKET__GETATTR); }

extern "C" int sevarno_socket_getpeername(struct socket *sock) { return current_has_perm(sock, SOCKET__GETATTR); }

extern "C" int sevarno_socket_getsockopt(struct socket *sock, int, int)
{
	return current_has_perm(sock, SOCKET__GETOPT);
}

extern "C" int sevarno_socket_setsockopt(struct socket *sock, int, int)
{
	return current_has_perm(sock, SOCKET__SETOPT);
}

extern "C" int sevarno_socket_shutdown(struct socket *sock, int) { return current_has_perm(sock, SOCKET__SHUTDOWN); }

extern "C" int sevarno_socket_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk)
{
	struct sk_security_struct *sksec_sock = sk_sec(sock);
	const struct sk_security_struct *sksec_other = sk_sec(other);
	struct sk_security_struct *sksec_new = sk_sec(newsk);
	net_audit a(other);
	if (const int err = avc_has_perm(sksec_sock->sid, sksec_other->sid, sksec_other->sclass,
					 UNIX_STREAM_SOCKET__CONNECTTO, &a.ad))
		return err;
	// The server's child takes the listener's label with the client's MLS
	// part; each end then names the other as its peer.
	sksec_new->peer_sid = sksec_sock->sid;
	if (const int err = security_sid_mls_copy(sksec_other->sid, sksec_sock->sid, &sksec_new->sid))
		return err;
	sksec_sock->peer_sid = sksec_new->sid;
	return 0;
}

extern "C" int sevarno_socket_unix_may_send(struct socket *sock, struct socket *other)
{
	const struct sk_security_struct *ssec = sk_sec(sock->sk);
	const struct sk_security_struct *osec = sk_sec(other->sk);
	net_audit a(other->sk);
	return avc_has_perm(ssec->sid, osec->sid, osec->sclass, SOCKET__SENDTO, &a.ad);
}

extern "C" int sevarno_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned int len)
{
	const struct sk_security_struct *sksec = sk_sec(sock->sk);
	const u32 peer_sid = socket_rules::stream_has_peer(sksec->sclass) ? sksec->peer_sid : SECSID_NULL;
	if (peer_sid == SECSID_NULL)
		return -ENOPROTOOPT;
	char *scontext;
	u32 scontext_len;
	if (const int err = security_sid_to_context(peer_sid, &scontext, &scontext_len))
		return err;
	int err = 0;
	if (scontext_len > len)
		err = -ERANGE;
	else if (copy_to_user(reinterpret_cast<char __user *>(optval), scontext, scontext_len))
		err = -EFAULT;
	// The length is reported in both cases; failing to report it wins.
	if (put_user(static_cast<int>(scontext_len), reinterpret_cast<int __user *>(optlen)))
		err = -EFAULT;
	kfree(scontext);
	return err;
}

extern "C" int sevarno_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid)
{
	u32 peer_secid = SECSID_NULL;
	// A packet of another protocol without a socket keeps no family, but
	// still has the peer label of its associations.
	u16 family = AF_UNSPEC;
	if (skb && skb->protocol == htons(ETH_P_IP))
		family = AF_INET;
	else if (skb && skb->protocol == htons(ETH_P_IPV6))
		family = AF_INET6;
	else if (sock && sock->sk)
		family = sock->sk->sk_family;

	if (sock && family == AF_UNIX)
		peer_secid = sock_isec(sock)->sid;
	else if (skb)
		sevarno_skb_peerlbl_sid(skb, family, &peer_secid);

	*secid = peer_secid;
	return peer_secid == SECSID_NULL ? -EINVAL : 0;
}

extern "C" int sevarno_sk_alloc_security(struct sock *sk, int, gfp_t priority)
{
	auto *sksec = static_cast<struct sk_security_struct *>(kzalloc(sizeof(struct sk_security_struct), priority));
	if (!sksec)
		return -ENOMEM;
	sksec->sid = SECINITSID_UNLABELED;
	sksec->peer_sid = SECINITSID_UNLABELED;
	sk->sk_security = sksec;
	return 0;
}

extern "C" void sevarno_sk_free_security(struct sock *sk)
{
	void *sksec = sk->sk_security;
	sk->sk_security = nullptr;
	kfree(sksec);
}

extern "C" void sevarno_sk_clone_security(const struct sock *sk, struct sock *newsk)
{
	const struct sk_security_struct *sksec = sk_sec(sk);
	struct sk_security_struct *newsksec = sk_sec(newsk);
	newsksec->sid = sksec->sid;
	newsksec->peer_sid = sksec->peer_sid;
	newsksec->sclass = sksec->sclass;
}

extern "C" void sevarno_sk_getsecid(struct sock *sk, u32 *secid)
{
	*secid = sk ? sk_sec(sk)->sid : SECINITSID_ANY_SOCKET;
}

extern "C" void sevarno_sock_graft(struct sock *sk, struct socket *parent)
{
	struct inode_security_struct *isec = sock_isec(parent);
	struct sk_security_struct *sksec = sk_sec(sk);
	if (sk->sk_family == AF_INET || sk->sk_family == AF_INET6 || sk->sk_family == AF_UNIX)
		isec->sid = sksec->sid;
	sksec->sclass = isec->sclass;
}

extern "C" int sevarno_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	const struct sk_security_struct *sksec = sk_sec(sk);
	u32 peersid;
	if (const int err = sevarno_skb_peerlbl_sid(skb, packet_family(sk, skb), &peersid))
		return err;
	u32 connsid;
	if (const int err = sevarno_conn_sid(sksec->sid, peersid, &connsid))
		return err;
	req->secid = connsid;
	req->peer_secid = peersid;
	return 0;
}

extern "C" void sevarno_inet_csk_clone(struct sock *newsk, const struct request_sock *req)
{
	struct sk_security_struct *newsksec = sk_sec(newsk);
	newsksec->sid = req->secid;
	newsksec->peer_sid = req->peer_secid;
	// The child's inode is labelled when it is grafted onto its socket.
}

extern "C" void sevarno_inet_conn_established(struct sock *sk, struct sk_buff *skb)
{
	sevarno_skb_peerlbl_sid(skb, packet_family(sk, skb), &sk_sec(sk)->peer_sid);
}

extern "C" void sevarno_req_classify_flow(const struct request_sock *req, struct flowi *fl)
{
	fl->u.__fl_common.flowic_secid = req->secid;
}

extern "C" int sevarno_tun_dev_alloc_security(void **security)
{
	auto *tunsec = static_cast<struct tun_security_struct *>(kzalloc(sizeof(struct tun_security_struct), GFP_KERNEL));
	if (!tunsec)
		return -ENOMEM;
	tunsec->sid = current_sid();
	*security = tunsec;
	return 0;
}

extern "C" void sevarno_tun_dev_free_security(void *security) { kfree(security); }

extern "C" int sevarno_tun_dev_create(void)
{
	const u32 sid = current_sid();
	return avc_has_perm(sid, sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__CREATE, nullptr);
}

extern "C" int sevarno_tun_dev_attach_queue(void *security)
{
	const auto *tunsec = static_cast<const struct tun_security_struct *>(security);
	return avc_has_perm(current_sid(), tunsec->sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__ATTACH_QUEUE, nullptr);
}

extern "C" int sevarno_tun_dev_attach(struct sock *sk, void *security)
{
	const auto *tunsec = static_cast<const struct tun_security_struct *>(security);
	struct sk_security_struct *sksec = sk_sec(sk);
	// The queue's socket speaks for the device, not for the task that
	// attached it: no check.
	sksec->sid = tunsec->sid;
	sksec->sclass = SECCLASS_TUN_SOCKET;
	return 0;
}

extern "C" int sevarno_tun_dev_open(void *security)
{
	auto *tunsec = static_cast<struct tun_security_struct *>(security);
	const u32 sid = current_sid();
	if (const int err = avc_has_perm(sid, tunsec->sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__RELABELFROM, nullptr))
		return err;
	if (const int err = avc_has_perm(sid, sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__RELABELTO, nullptr))
		return err;
	tunsec->sid = sid;
	return 0;
}
