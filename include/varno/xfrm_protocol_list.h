// The ordered handler lists of the IPsec protocols, shared by the IPv4
// and IPv6 receive dispatch: sorted by descending priority, priorities
// unique; written under the family's mutex, walked under RCU.
#pragma once

#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>

namespace xfrm_protocol_list {

// Inserts handler before the first one of lower priority: 0, or -EEXIST
// when one of the same priority is there (nothing inserted).
template <typename Proto>
int insert(Proto **head, Proto *handler)
{
	Proto **pprev = head;
	for (Proto *t = *pprev; t; pprev = &t->next, t = *pprev) {
		if (t->priority < handler->priority)
			break;
		if (t->priority == handler->priority)
			return -EEXIST;
	}
	handler->next = *pprev;
	rcu_assign_pointer(*pprev, handler);
	return 0;
}

// Unlinks handler: 0, or -ENOENT when it is not in the list.
template <typename Proto>
int remove(Proto **head, Proto *handler)
{
	for (Proto **pprev = head; *pprev; pprev = &(*pprev)->next) {
		if (*pprev == handler) {
			rcu_assign_pointer(*pprev, handler->next);
			return 0;
		}
	}
	return -ENOENT;
}

// Calls fn on each handler in order, under RCU, until one gives a result
// other than pass; that result, or pass when every handler passed.
template <typename Proto, typename Fn>
int first_taker(Proto *const *head, int pass, Fn fn)
{
	RcuReadGuard guard;
	for (Proto *t = rcu_dereference(*head); t; t = rcu_dereference(t->next)) {
		const int ret = fn(t);
		if (ret != pass)
			return ret;
	}
	return pass;
}

// A family's registration: the handler joins the list under the family's
// mutex, and the first one makes the IP layer deliver the protocol
// (add_protocol() == 0). When the IP layer refuses, the handler stays
// listed and the result is -EAGAIN; name is the caller's, for the message.
template <typename Proto, typename AddProtocol>
int register_handler(Proto **head, Proto *handler, struct mutex &lock, AddProtocol add_protocol, const char *name)
{
	bool was_empty;
	int ret;
	{
		MutexGuard guard(lock);
		was_empty = *head == nullptr;
		ret = insert(head, handler);
	}
	if (ret)
		return ret;
	if (was_empty && add_protocol()) {
		printk(KERN_ERR "%s: can't add protocol\n", name);
		return -EAGAIN;
	}
	return 0;
}

// The removal: the last handler gone withdraws the protocol from the IP
// layer (del_protocol() < 0 on failure: -EAGAIN); returns once receive
// processing in progress has finished, so the handler may be freed.
template <typename Proto, typename DelProtocol>
int deregister_handler(Proto **head, Proto *handler, struct mutex &lock, DelProtocol del_protocol, const char *name)
{
	int ret;
	{
		MutexGuard guard(lock);
		ret = remove(head, handler);
		if (!*head && del_protocol() < 0) {
			printk(KERN_ERR "%s: can't remove protocol\n", name);
			ret = -EAGAIN;
		}
	}
	synchronize_net();
	return ret;
}

} // namespace xfrm_protocol_list
