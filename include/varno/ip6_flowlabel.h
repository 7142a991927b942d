// IPv6 flow-label leases: the namespace-tagged table of leased labels, each
// socket's list of the labels it holds, and the calls senders and the
// socket options make.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/atomic.h>
#include <varno/rcupdate.h>
#include <varno/types.h>
#include <varno/uidgid.h>

struct net;
struct pid;
struct sock;
struct ipv6_txoptions;

struct ip6_flowlabel {
	struct ip6_flowlabel *next; // in its bucket (RCU readers)
	u32 label;                  // network order; the 20 label bits only
	atomic_t users;             // 0: idle, collectable
	struct in6_addr dst;
	struct ipv6_txoptions *opt; // with its option bytes behind it, or none
	unsigned long linger;       // ticks
	struct rcu_head rcu;
	u8 share;
	union {
		struct pid *pid; // FLR_SHARE_PROCESS, counted
		kuid_t uid;      // FLR_SHARE_USER
	} owner;
	unsigned long lastuse;
	unsigned long expires;
	struct net *fl_net;
};

struct ipv6_fl_socklist {
	struct ipv6_fl_socklist *next;
	struct ip6_flowlabel *fl;
	struct rcu_head rcu;
};

extern "C" {
int ip6_flowlabel_init(void);
void ip6_flowlabel_cleanup(void);
// The manager option's set side (optval: the request in user memory).
int ipv6_flowlabel_opt(struct sock *sk, char __user *optval, int optlen);
// Its read side: 0 or -ENOENT.
int ipv6_flowlabel_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, int flags);
// The socket's lease of a label with a user count taken, or NULL; the
// sender drops the count with fl6_sock_release when the send is done.
struct ip6_flowlabel *fl6_sock_lookup(struct sock *sk, u32 label);
// The options to send with: the label's non-fragmentable headers and the
// per-send fragmentable ones.
struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space, struct ip6_flowlabel *fl,
					 struct ipv6_txoptions *fopt);
// Returns every lease of a closing socket.
void fl6_free_socklist(struct sock *sk);
}

static inline void fl6_sock_release(struct ip6_flowlabel *fl)
{
	if (fl)
		atomic_dec(&fl->users);
}

// A label a datagram is sent with, held by the socket's lease for the
// send: take() looks it up (false when the socket holds no such label).
struct HeldFlowLabel {
	struct ip6_flowlabel *fl = nullptr;
	HeldFlowLabel() = default;
	HeldFlowLabel(const HeldFlowLabel &) = delete;
	HeldFlowLabel &operator=(const HeldFlowLabel &) = delete;
	~HeldFlowLabel() { fl6_sock_release(fl); }
	bool take(struct sock *sk, u32 label)
	{
		fl = fl6_sock_lookup(sk, label);
		return fl != nullptr;
	}
};
