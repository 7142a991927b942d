// The socket-diagnostics service: each namespace's kernel socket of
// protocol NETLINK_SOCK_DIAG, the table of per-family handlers (modules
// that register themselves; none is built in), the module requests for a
// family without one, and the helpers handlers report sockets with.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/mutex.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/panic.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/sock_diag.h>
#include <varno/string.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/socket.h>

namespace {

// Lock order: sock_diag_mutex (one request packet at a time), then
// sock_diag_table_mutex (the table and every handler call).
DEFINE_MUTEX(sock_diag_mutex);
DEFINE_MUTEX(sock_diag_table_mutex);
constinit const struct sock_diag_handler *sock_diag_handlers[SOCK_DIAG_FAMILIES];
using diag_rcv_fn = int (*)(struct sk_buff *skb, struct nlmsghdr *nlh);
constinit diag_rcv_fn inet_rcv_compat = nullptr;

// Identities are handed out in order from 1; 0 means "none yet".
constinit u64 sock_cookie_gen;

u64 sock_gen_cookie(struct sock *sk)
{
	u64 cookie = __atomic_load_n(&sk->sk_cookie, __ATOMIC_ACQUIRE);
	if (cookie)
		return cookie;
	const u64 fresh = __atomic_add_fetch(&sock_cookie_gen, 1, __ATOMIC_RELAXED);
	// The first to ask names the socket; a racer takes its name.
	if (__atomic_compare_exchange_n(&sk->sk_cookie, &cookie, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		return fresh;
	return cookie;
}

constexpr int DIAG_MODULE_FAMILY = AF_NETLINK;

} // namespace

extern "C" {

void sock_diag_save_cookie(struct sock *sk, u32 *cookie)
{
	const u64 id = sock_gen_cookie(sk);
	cookie[0] = static_cast<u32>(id);
	cookie[1] = static_cast<u32>(id >> 32);
}
EXPORT_SYMBOL_GPL(sock_diag_save_cookie);

int sock_diag_check_cookie(struct sock *sk, const u32 *cookie)
{
	if (cookie[0] == INET_DIAG_NOCOOKIE && cookie[1] == INET_DIAG_NOCOOKIE)
		return 0;
	const u64 id = sock_gen_cookie(sk);
	if (cookie[0] != static_cast<u32>(id) || cookie[1] != static_cast<u32>(id >> 32))
		return -ESTALE;
	return 0;
}
EXPORT_SYMBOL_GPL(sock_diag_check_cookie);

int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype)
{
	u32 mem[SK_MEMINFO_VARS];
	mem[SK_MEMINFO_RMEM_ALLOC] = static_cast<u32>(atomic_read(&sk->sk_rmem_alloc));
	mem[SK_MEMINFO_RCVBUF] = static_cast<u32>(sk->sk_rcvbuf);
	// The unit the socket holds on itself is not memory in use.
	mem[SK_MEMINFO_WMEM_ALLOC] = static_cast<u32>(atomic_read(&sk->sk_wmem_alloc) - 1);
	mem[SK_MEMINFO_SNDBUF] = static_cast<u32>(sk->sk_sndbuf);
	mem[SK_MEMINFO_FWD_ALLOC] = static_cast<u32>(sk->sk_forward_alloc);
	mem[SK_MEMINFO_WMEM_QUEUED] = static_cast<u32>(sk->sk_wmem_queued);
	mem[SK_MEMINFO_OPTMEM] = static_cast<u32>(atomic_read(&sk->sk_omem_alloc));
	mem[SK_MEMINFO_BACKLOG] = static_cast<u32>(sk->sk_backlog.len);
	return nla_put(skb, attrtype, sizeof(mem), mem);
}
EXPORT_SYMBOL_GPL(sock_diag_put_meminfo);

int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock *sk, struct sk_buff *skb, int attrtype)
{
	if (!may_report_filterinfo) {
		nla_reserve(skb, attrtype, 0);
		return 0;
	}
	RcuReadGuard rcu;
	const struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	if (!filter || !filter->orig_prog)
		return 0;
	const struct sock_fprog_kern *fprog = filter->orig_prog;
	const int len = fprog->len * static_cast<int>(sizeof(struct sock_filter));
	struct nlattr *attr = nla_reserve(skb, attrtype, len);
	if (!attr)
		return -EMSGSIZE;
	memcpy(nla_data(attr), fprog->filter, static_cast<size_t>(len));
	return 0;
}
EXPORT_SYMBOL(sock_diag_put_filterinfo);

int sock_diag_register(const struct sock_diag_handler *handler)
{
	if (handler->family >= SOCK_DIAG_FAMILIES)
		return -EINVAL;
	MutexGuard guard(sock_diag_table_mutex);
	if (sock_diag_handlers[handler->family])
		return -EBUSY;
	sock_diag_handlers[handler->family] = handler;
	return 0;
}
EXPORT_SYMBOL_GPL(sock_diag_register);

void sock_diag_unregister(const struct sock_diag_handler *handler)
{
	const int family = handler->family;
	if (family >= SOCK_DIAG_FAMILIES)
		return;
	MutexGuard guard(sock_diag_table_mutex);
	BUG_ON(sock_diag_handlers[family] != handler);
	sock_diag_handlers[family] = nullptr;
}
EXPORT_SYMBOL_GPL(sock_diag_unregister);

void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
	MutexGuard guard(sock_diag_table_mutex);
	inet_rcv_compat = fn;
}
EXPORT_SYMBOL_GPL(sock_diag_register_inet_compat);

void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
	MutexGuard guard(sock_diag_table_mutex);
	if (inet_rcv_compat == fn)
		inet_rcv_compat = nullptr;
}
EXPORT_SYMBOL_GPL(sock_diag_unregister_inet_compat);

int sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	switch (nlh->nlmsg_type) {
	case TCPDIAG_GETSOCK:
	case DCCPDIAG_GETSOCK: {
		if (!__atomic_load_n(&inet_rcv_compat, __ATOMIC_RELAXED))
			request_module("net-pf-%d-proto-%d-type-%d", DIAG_MODULE_FAMILY, NETLINK_SOCK_DIAG, AF_INET);
		MutexGuard guard(sock_diag_table_mutex);
		return inet_rcv_compat ? inet_rcv_compat(skb, nlh) : -EOPNOTSUPP;
	}
	case SOCK_DIAG_BY_FAMILY: {
		if (nlmsg_len(nlh) < static_cast<int>(sizeof(struct sock_diag_req)))
			return -EINVAL;
		const auto *req = static_cast<const struct sock_diag_req *>(nlmsg_data(nlh));
		const int family = req->sdiag_family;
		if (family >= SOCK_DIAG_FAMILIES)
			return -EINVAL;
		if (!__atomic_load_n(&sock_diag_handlers[family], __ATOMIC_RELAXED))
			request_module("net-pf-%d-proto-%d-type-%d", DIAG_MODULE_FAMILY, NETLINK_SOCK_DIAG, family);
		MutexGuard guard(sock_diag_table_mutex);
		const struct sock_diag_handler *handler = sock_diag_handlers[family];
		return handler ? handler->dump(skb, nlh) : -ENOENT;
	}
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(sock_diag_rcv_msg);

} // extern "C"

namespace {

void sock_diag_rcv(struct sk_buff *skb)
{
	MutexGuard guard(sock_diag_mutex);
	netlink_rcv_skb(skb, sock_diag_rcv_msg);
}

int diag_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.input = sock_diag_rcv;
	net->diag_nlsk = netlink_kernel_create(net, NETLINK_SOCK_DIAG, &cfg);
	return net->diag_nlsk ? 0 : -ENOMEM;
}

void diag_net_exit(struct net *net)
{
	netlink_kernel_release(net->diag_nlsk);
	net->diag_nlsk = nullptr;
}

constinit struct pernet_operations diag_net_ops = pernet_ops(diag_net_init, diag_net_exit);

int __init sock_diag_init(void)
{
	return register_pernet_subsys(&diag_net_ops);
}

} // namespace

device_initcall(sock_diag_init);
