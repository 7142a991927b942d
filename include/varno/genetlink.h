// Generic netlink: families multiplexed over NETLINK_GENERIC, each with an
// id (its message type), commands with attribute policies and handlers,
// and named multicast groups numbered from one shared id space. The
// controller family "nlctrl" names families and their groups.
#pragma once

#include <varno/list.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <uapi/varno/genetlink.h>

struct genl_multicast_group {
	char name[GENL_NAMSIZ]; // NUL-terminated, not empty
};

// What a request handler is told about its request.
struct genl_info {
	u32 snd_seq;
	u32 snd_portid;
	struct nlmsghdr *nlhdr;
	struct genlmsghdr *genlhdr;
	void *userhdr;         // the family header
	struct nlattr **attrs; // parsed, indexed by type
	struct net *_net;
	void *user_ptr[2];     // for the family's hooks; zeroed
	struct sock *dst_sk;   // the kernel socket that received the request
};

static inline struct net *genl_info_net(const struct genl_info *info) { return info->_net; }

struct genl_ops {
	const struct nla_policy *policy;
	int (*doit)(struct sk_buff *skb, struct genl_info *info);
	int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	u8 cmd;
	u8 internal_flags;
	u8 flags; // GENL_ADMIN_PERM
};

struct genl_family {
	unsigned int id; // 0: assign one; a fixed id is 16 to 1023
	unsigned int hdrsize;
	char name[GENL_NAMSIZ];
	unsigned int version;
	unsigned int maxattr;
	bool netnsok;
	bool parallel_ops; // handlers run without genl_mutex, each with its own attribute table
	int (*pre_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
	void (*post_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
	struct nlattr **attrbuf; // shared table, under genl_mutex
	const struct genl_ops *ops;
	const struct genl_multicast_group *mcgrps;
	unsigned int n_ops;
	unsigned int n_mcgrps;
	unsigned int mcgrp_offset; // id of group 0 of the family
	struct list_head family_list; // under cb_lock (write) and genl_mutex
	struct module *module;
};

extern "C" {
int __genl_register_family(struct genl_family *family);
int genl_unregister_family(struct genl_family *family);
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, struct genl_family *family, int flags, u8 cmd);
struct sk_buff *genlmsg_new_unicast(size_t payload, struct genl_info *info, gfp_t flags);
void genl_notify(struct genl_family *family, struct sk_buff *skb, struct net *net, u32 portid, u32 group,
		 struct nlmsghdr *nlh, gfp_t flags);
int genlmsg_multicast_allns(struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group,
			    gfp_t flags);
void genl_lock(void);
void genl_unlock(void);
}

static inline int genl_register_family(struct genl_family *family)
{
	family->module = THIS_MODULE;
	return __genl_register_family(family);
}

static inline int genlmsg_msg_size(int payload) { return GENL_HDRLEN + payload; }
static inline int genlmsg_total_size(int payload) { return static_cast<int>(NLMSG_ALIGN(genlmsg_msg_size(payload))); }

static inline struct sk_buff *genlmsg_new(size_t payload, gfp_t flags)
{
	return nlmsg_new(static_cast<size_t>(genlmsg_total_size(static_cast<int>(payload))), flags);
}

static inline struct nlmsghdr *genlmsg_nlhdr(void *user_hdr)
{
	return reinterpret_cast<struct nlmsghdr *>(static_cast<char *>(user_hdr) - GENL_HDRLEN - NLMSG_HDRLEN);
}

static inline int genlmsg_end(struct sk_buff *skb, void *hdr) { return nlmsg_end(skb, genlmsg_nlhdr(hdr)); }
static inline void genlmsg_cancel(struct sk_buff *skb, void *hdr)
{
	if (hdr)
		nlmsg_cancel(skb, genlmsg_nlhdr(hdr));
}

static inline void *genlmsg_data(const struct genlmsghdr *gnlh)
{
	return const_cast<char *>(reinterpret_cast<const char *>(gnlh) + GENL_HDRLEN);
}
static inline int genlmsg_len(const struct genlmsghdr *gnlh)
{
	const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(reinterpret_cast<const char *>(gnlh) - NLMSG_HDRLEN);
	return static_cast<int>(nlh->nlmsg_len) - GENL_HDRLEN - NLMSG_HDRLEN;
}

static inline int genlmsg_unicast(struct net *net, struct sk_buff *skb, u32 portid)
{
	return nlmsg_unicast(net->genl_sock, skb, portid);
}

static inline int genlmsg_reply(struct sk_buff *skb, struct genl_info *info)
{
	return genlmsg_unicast(genl_info_net(info), skb, info->snd_portid);
}

// Sends to group index `group` of the family in one namespace.
static inline int genlmsg_multicast_netns(struct genl_family *family, struct net *net, struct sk_buff *skb,
					  u32 portid, unsigned int group, gfp_t flags)
{
	if (group >= family->n_mcgrps) {
		nlmsg_free(skb);
		return -EINVAL;
	}
	return nlmsg_multicast(net->genl_sock, skb, portid, family->mcgrp_offset + group, flags);
}
