// SEVarno's netlink message permissions: a message a user program sends to
// a kernel service on a netlink socket is classified by the socket's class
// and the message type, and the permission found is checked on the
// sending socket. The tables are nlmsgtab_rules.h.
#include <varno/audit.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <uapi/varno/netlink.h>

#include "hooks.h"
#include "include/net_hooks.h"
#include "include/objsec.h"
#include "include/security.h"
#include "nlmsgtab_rules.h"

extern "C" int sevarno_nlmsg_lookup(u16 sclass, u16 nlmsg_type, u32 *perm)
{
	return nlmsgtab_rules::nlmsg_lookup(sclass, nlmsg_type, perm);
}

extern "C" int sevarno_netlink_send(struct sock *sk, struct sk_buff *skb)
{
	if (const int err = cap_netlink_send(sk, skb))
		return err;
	// Only the first message of the buffer is classified.
	struct nlmsghdr buffer;
	const auto *nlh = static_cast<const struct nlmsghdr *>(skb_header_pointer(skb, 0, sizeof(buffer), &buffer));
	if (skb->len < NLMSG_HDRLEN || !nlh)
		return -EINVAL;
	const u16 sclass = static_cast<const struct sk_security_struct *>(sk->sk_security)->sclass;
	u32 perm = 0;
	switch (sevarno_nlmsg_lookup(sclass, nlh->nlmsg_type, &perm)) {
	case 0:
		return sock_has_perm(current, sk, perm);
	case -EINVAL:
		audit_log(current->audit_context, GFP_KERNEL, AUDIT_SEVARNO_ERR,
			  "SEVarno:  unrecognized netlink message type=%hu for sclass=%hu\n", nlh->nlmsg_type, sclass);
		if (sevarno_enforcing && !security_get_allow_unknown())
			return -EINVAL;
		return 0;
	default:
		// No table: the class carries no messages SEVarno checks.
		return 0;
	}
}
