// The socket-diagnostics service (net/core/sock_diag.cpp): the kernel
// socket of protocol NETLINK_SOCK_DIAG in each namespace hands each
// request to the handler its address family registered (a module, loaded
// on demand by the name "net-pf-16-proto-4-type-FAMILY"), and offers the
// handlers the helpers they report sockets with.
#pragma once

#include <uapi/varno/sock_diag.h>
#include <varno/types.h>

struct sk_buff;
struct nlmsghdr;
struct sock;

// The old INET requests, dispatched to the INET compatibility handler.
constexpr int TCPDIAG_GETSOCK = 18;
constexpr int DCCPDIAG_GETSOCK = 19;
// Address families a handler may serve: 0 to 40.
constexpr int SOCK_DIAG_FAMILIES = 41;
// The cookie half that, twice, names no socket in particular and matches
// every one.
constexpr u32 INET_DIAG_NOCOOKIE = ~0U;

struct sock_diag_handler {
	u8 family;
	int (*dump)(struct sk_buff *skb, struct nlmsghdr *nlh);
};

extern "C" {
// 0; -EINVAL for a family of 41 or above, -EBUSY when it has a handler.
int sock_diag_register(const struct sock_diag_handler *handler);
// Waits for running requests of the family; the slot must hold handler.
void sock_diag_unregister(const struct sock_diag_handler *handler);
void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));
void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));

// The socket's identity as {low, high}; stays the same for its life.
void sock_diag_save_cookie(struct sock *sk, u32 *cookie);
// 0 when cookie names sk or is all ones; else -ESTALE.
int sock_diag_check_cookie(struct sock *sk, const u32 *cookie);
// The SK_MEMINFO_VARS u32 values as one attribute; -EMSGSIZE when full.
int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype);
// The socket's filter as attached, when the requester may see it (an
// empty attribute when not; nothing without a filter); -EMSGSIZE.
int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock *sk, struct sk_buff *skb, int attrtype);
// One request message: the handler's result, or the dispatch's error.
int sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh);
}
