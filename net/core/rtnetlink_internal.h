// Routing netlink inside the device core: a link request as the handlers
// see it, and the entry points that take one without a socket (the
// in-kernel tests call these directly).
#pragma once

#include <varno/netlink.h>
#include <varno/rtnetlink.h>

struct user_namespace;

struct mutex;

extern "C" {
// The RTNL itself, for the sockets whose dumps run under it.
extern struct mutex rtnl_mutex;
}

struct link_request {
	struct net *net;               // the request's namespace
	struct sk_buff *skb;           // the request; NULL for a direct call
	const struct ifinfomsg *ifm;
	struct nlattr *attrs;          // the attributes after ifm
	int attrlen;
	u16 flags;                     // the netlink header's flags
	u32 portid;                    // the requester, for replies
	u32 seq;
};

// Whether the requester holds `cap` over `ns`: the sending socket's rights
// for a socket request, the current task's for a direct call.
bool rtnl_request_ns_capable(struct sk_buff *skb, struct user_namespace *ns, int cap);

// The namespace of the socket a request came from.
struct net *rtnl_request_net(const struct sk_buff *skb);
// IFLA_EXT_MASK of a link request or dump, 0 when absent.
u32 rtnl_dump_ext_filter_mask(const struct nlmsghdr *nlh);

rtnl_doit_func rtnl_get_doit(int family, int msgtype);
rtnl_dumpit_func rtnl_get_dumpit(int family, int msgtype);
rtnl_calcit_func rtnl_get_calcit(int family, int msgtype);

int rtnl_newlink_request(const struct link_request &rq);
int rtnl_setlink_request(const struct link_request &rq);
int rtnl_dellink_request(const struct link_request &rq);

// A RTM_NEWLINK, RTM_SETLINK or RTM_DELLINK request given as the bytes
// after the netlink header (an ifinfomsg, then attributes). Caller holds
// the RTNL.
int rtnl_link_request(int type, struct net *net, struct sk_buff *skb, const void *payload, int len,
		      u16 nlmsg_flags);
