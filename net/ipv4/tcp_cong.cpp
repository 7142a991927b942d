// TCP's pluggable congestion control: the registry of algorithms with its
// default (the first entry) and "allowed" marks, the per-socket choice, the
// shared growth steps and Reno, which is always registered.
//
// Writers of the registry serialise on tcp_cong_list_lock; lookups and the
// per-socket choice read the list under RCU, so an algorithm unregistered
// stays readable until a grace period has passed.
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/tcp.h>

#include "tcp_output_rules.h"

#undef pr_fmt
#define pr_fmt(fmt) "TCP: " fmt

namespace {

DEFINE_SPINLOCK(tcp_cong_list_lock);
// The registry; the first entry is the default. Writers hold
// tcp_cong_list_lock, readers RCU.
LIST_HEAD(tcp_cong_list);

// Under tcp_cong_list_lock or RCU. Debug builds check for one or the
// other: the lock held, or the preemption count an RCU reader raises (the
// list has no reader count of its own).
struct tcp_congestion_ops *tcp_ca_find_locked(const char *name)
{
	if constexpr (lock_held_checks)
		WARN_ON_ONCE(!spin_is_locked(&tcp_cong_list_lock) && !in_atomic());
	struct tcp_congestion_ops *e;
	list_for_each_entry_rcu(e, &tcp_cong_list, list) {
		if (strcmp(e->name, name) == 0)
			return e;
	}
	return nullptr;
}

bool ca_module_get(const struct tcp_congestion_ops *ca)
{
	return !ca->owner || try_module_get(ca->owner);
}

void ca_module_put(const struct tcp_congestion_ops *ca)
{
	if (ca->owner)
		module_put(ca->owner);
}

// Looks the name up and takes the owner's reference inside one RCU
// section: an algorithm unregistered meanwhile is not used once the section
// ends unless this socket holds its module.
int tcp_ca_get_for_socket(struct sock *sk, const char *name, struct tcp_congestion_ops **found)
{
	RcuReadGuard rcu;
	struct tcp_congestion_ops *ca = tcp_ca_find_locked(name);
	*found = ca;
	if (!ca)
		return -ENOENT;
	if (ca == inet_csk(sk)->icsk_ca_ops)
		return 0;
	if (!(ca->flags & TCP_CONG_NON_RESTRICTED) && !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (!ca_module_get(ca))
		return -EBUSY;
	return 0;
}

} // namespace

extern "C" {

struct tcp_congestion_ops *tcp_ca_find(const char *name)
{
	return tcp_ca_find_locked(name);
}

int tcp_register_congestion_control(struct tcp_congestion_ops *ca)
{
	if (!ca->ssthresh || !ca->cong_avoid) {
		pr_err("%s does not implement required ops\n", ca->name);
		return -EINVAL;
	}
	SpinLockGuard guard(tcp_cong_list_lock);
	if (tcp_ca_find_locked(ca->name)) {
		pr_notice("%s already registered\n", ca->name);
		return -EEXIST;
	}
	list_add_tail_rcu(&ca->list, &tcp_cong_list);
	pr_info("%s registered\n", ca->name);
	return 0;
}
EXPORT_SYMBOL_GPL(tcp_register_congestion_control);

void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca)
{
	SpinLockGuard guard(tcp_cong_list_lock);
	list_del_rcu(&ca->list);
}
EXPORT_SYMBOL_GPL(tcp_unregister_congestion_control);

void tcp_init_congestion_control(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ca_ops == &tcp_init_congestion_ops) {
		RcuReadGuard rcu;
		struct tcp_congestion_ops *ca;
		list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
			if (ca_module_get(ca)) {
				icsk->icsk_ca_ops = ca;
				break;
			}
		}
	}
	if (icsk->icsk_ca_ops->init)
		icsk->icsk_ca_ops->init(sk);
}

void tcp_cleanup_congestion_control(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ca_ops->release)
		icsk->icsk_ca_ops->release(sk);
	ca_module_put(icsk->icsk_ca_ops);
}

int tcp_set_default_congestion_control(const char *name)
{
	struct tcp_congestion_ops *ca;
	{
		SpinLockGuard guard(tcp_cong_list_lock);
		ca = tcp_ca_find_locked(name);
		if (ca) {
			ca->flags |= TCP_CONG_NON_RESTRICTED;
			list_move(&ca->list, &tcp_cong_list);
			return 0;
		}
	}
	if (!capable(CAP_NET_ADMIN))
		return -ENOENT;
	// The module loader may sleep: ask it without the lock.
	request_module("tcp_%s", name);
	SpinLockGuard guard(tcp_cong_list_lock);
	ca = tcp_ca_find_locked(name);
	if (!ca)
		return -ENOENT;
	ca->flags |= TCP_CONG_NON_RESTRICTED;
	list_move(&ca->list, &tcp_cong_list);
	return 0;
}

void tcp_get_default_congestion_control(char *name)
{
	RcuReadGuard rcu;
	const struct tcp_congestion_ops *ca = list_entry(tcp_cong_list.next, struct tcp_congestion_ops, list);
	strlcpy(name, ca->name, TCP_CA_NAME_MAX);
}

void tcp_get_available_congestion_control(char *buf, size_t maxlen)
{
	size_t offs = 0;
	RcuReadGuard rcu;
	const struct tcp_congestion_ops *ca;
	list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
		if (offs >= maxlen)
			break;
		offs += scnprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
	}
}

void tcp_get_allowed_congestion_control(char *buf, size_t maxlen)
{
	size_t offs = 0;
	if (maxlen)
		*buf = '\0';
	RcuReadGuard rcu;
	const struct tcp_congestion_ops *ca;
	list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
		if (!(ca->flags & TCP_CONG_NON_RESTRICTED))
			continue;
		if (offs >= maxlen)
			break;
		offs += scnprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
	}
}

int tcp_set_allowed_congestion_control(char *val)
{
	char *saved = kstrdup(val, GFP_USER);
	if (!saved)
		return -ENOMEM;
	{
		SpinLockGuard guard(tcp_cong_list_lock);
		// Every name must exist before any mark changes.
		char *clone = saved;
		char *name;
		while ((name = strsep(&clone, " ")) && *name) {
			if (!tcp_ca_find_locked(name)) {
				kfree(saved);
				return -ENOENT;
			}
		}
		struct tcp_congestion_ops *ca;
		list_for_each_entry(ca, &tcp_cong_list, list)
			ca->flags &= ~TCP_CONG_NON_RESTRICTED;
		char *text = val;
		while ((name = strsep(&text, " ")) && *name) {
			ca = tcp_ca_find_locked(name);
			WARN_ON(!ca);
			if (ca)
				ca->flags |= TCP_CONG_NON_RESTRICTED;
		}
	}
	kfree(saved);
	return 0;
}

int tcp_set_congestion_control(struct sock *sk, const char *name)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_congestion_ops *ca;
	int err = tcp_ca_get_for_socket(sk, name, &ca);
	if (err == -ENOENT && capable(CAP_NET_ADMIN)) {
		// The module loader may sleep: ask it outside the RCU section.
		request_module("tcp_%s", name);
		err = tcp_ca_get_for_socket(sk, name, &ca);
	}
	if (err)
		return err;
	if (ca == icsk->icsk_ca_ops)
		return 0;
	tcp_cleanup_congestion_control(sk);
	icsk->icsk_ca_ops = ca;
	if (sk->sk_state != TCP_CLOSE && icsk->icsk_ca_ops->init)
		icsk->icsk_ca_ops->init(sk);
	return 0;
}

// ---- Growth steps shared by the algorithms ----

void tcp_slow_start(struct tcp_sock *tp, u32 acked)
{
	tcp_output_rules::slow_start(*tp, acked);
}
EXPORT_SYMBOL_GPL(tcp_slow_start);

void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w)
{
	tcp_output_rules::cong_avoid_ai(*tp, w);
}
EXPORT_SYMBOL_GPL(tcp_cong_avoid_ai);

u32 tcp_reno_ssthresh(struct sock *sk)
{
	return tcp_output_rules::reno_ssthresh(tcp_sk(sk)->snd_cwnd);
}
EXPORT_SYMBOL_GPL(tcp_reno_ssthresh);

void tcp_reno_cong_avoid(struct sock *sk, u32 /*ack*/, u32 acked)
{
	tcp_output_rules::reno_cong_avoid(*tcp_sk(sk), acked);
}
EXPORT_SYMBOL_GPL(tcp_reno_cong_avoid);

} // extern "C"

// Every new socket points here until its connection starts.
constinit struct tcp_congestion_ops tcp_init_congestion_ops = {
	.list = LIST_HEAD_INIT(tcp_init_congestion_ops.list),
	.flags = 0,
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "",
	.owner = nullptr,
};

constinit struct tcp_congestion_ops tcp_reno = {
	.flags = TCP_CONG_NON_RESTRICTED,
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "reno",
	.owner = nullptr,
};

// CUBIC registers after Reno; this makes it the default once every
// algorithm built in has registered.
static int __init tcp_congestion_default(void)
{
	return tcp_set_default_congestion_control("cubic");
}
late_initcall(tcp_congestion_default);
