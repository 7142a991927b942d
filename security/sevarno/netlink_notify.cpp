// Notifications to user space: the kernel's netlink socket of protocol
// NETLINK_SEVARNO multicasts one message to group SELNLGRP_AVC when the
// enforcing mode changes and after each policy load or boolean commit.
// Nothing is ever received; a lost message is only reported.
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/netlink.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/net_namespace.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/sevarno_netlink.h>

#include "hooks.h"

namespace {

// The kernel side of the notification socket, for the life of the system.
constinit struct sock *selnl = nullptr;

// The payload of each message type.
template <int Type>
struct selnl_payload;
template <>
struct selnl_payload<SELNL_MSG_SETENFORCE> {
	using type = struct selnl_msg_setenforce;
	static void fill(type &msg, u32 value) { msg.val = static_cast<s32>(value); }
};
template <>
struct selnl_payload<SELNL_MSG_POLICYLOAD> {
	using type = struct selnl_msg_policyload;
	static void fill(type &msg, u32 value) { msg.seqno = value; }
};

// One message of Type with its payload, broadcast to group 1; the two
// types are the only instances, so no other type can be sent.
template <int Type>
void selnl_notify(u32 value)
{
	// Only a module that started has a socket to send on.
	if (!selnl)
		return;
	using Payload = selnl_payload<Type>;
	constexpr int len = sizeof(typename Payload::type);
	static_assert(NLMSG_ALIGN(NLMSG_HDRLEN + len) == 20);
	struct sk_buff *skb = nlmsg_new(len, GFP_USER);
	if (!skb) {
		pr_err("SEVarno:  OOM in %s\n", "selnl_notify");
		return;
	}
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, Type, len, 0);
	if (!nlh) {
		nlmsg_free(skb);
		pr_err("SEVarno:  OOM in %s\n", "selnl_notify");
		return;
	}
	auto *msg = static_cast<typename Payload::type *>(nlmsg_data(nlh));
	memset(msg, 0, len);
	Payload::fill(*msg, value);
	nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(nlh));
	NETLINK_CB(skb).dst_group = SELNLGRP_AVC;
	// Nobody listening is no failure: the message is simply dropped.
	netlink_broadcast(selnl, skb, 0, SELNLGRP_AVC, GFP_USER);
}

} // namespace

extern "C" void selnl_notify_setenforce(int val)
{
	selnl_notify<SELNL_MSG_SETENFORCE>(static_cast<u32>(val));
}

extern "C" void selnl_notify_policyload(u32 seqno)
{
	selnl_notify<SELNL_MSG_POLICYLOAD>(seqno);
}

extern "C" int __init selnl_init(void)
{
	if (!sevarno_enabled)
		return 0;
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = SELNLGRP_MAX;
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	selnl = netlink_kernel_create(&init_net, NETLINK_SEVARNO, &cfg);
	if (!selnl)
		panic("SEVarno:  Cannot create netlink socket.");
	return 0;
}
