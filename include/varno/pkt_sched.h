// The traffic-control framework: the registry of discipline kinds, the
// trees of disciplines on a device, and the routing-netlink messages that
// build them.
#pragma once

#include <varno/sch_generic.h>

struct nlmsghdr;
struct net;

extern "C" {
// The kind named by a TCA_KIND attribute, with a reference on its module;
// none when absent or unknown.
const struct Qdisc_ops *qdisc_lookup_ops(struct nlattr *kind);
// The default kind's name, NUL-terminated within len bytes.
void qdisc_get_default(char *name, size_t len);
// 0, -EPERM without CAP_NET_ADMIN, -ENOENT when no kind has that name.
int qdisc_set_default(const char *name);

// The discipline of that handle on dev (root tree, then ingress tree);
// the routing-netlink lock is held.
struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle);
// The child of class classid of p; none for a classless p or no class.
struct Qdisc *qdisc_leaf(struct Qdisc *p, u32 classid);
void qdisc_list_add(struct Qdisc *q);
void qdisc_list_del(struct Qdisc *q);
void qdisc_tree_decrease_qlen(struct Qdisc *sch, int n);
void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc);

struct Qdisc *qdisc_create(struct net_device *dev, struct netdev_queue *dev_queue, struct Qdisc *p, u32 parent,
			   u32 handle, struct nlattr **tca, int *errp);
int qdisc_graft(struct net_device *dev, struct Qdisc *parent, struct sk_buff *skb, struct nlmsghdr *n, u32 classid,
		struct Qdisc *new_q, struct Qdisc *old);
int qdisc_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, u32 clid, struct Qdisc *old,
		 struct Qdisc *new_q);
int tc_fill_qdisc(struct sk_buff *skb, struct Qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags, int event);
}
