// Actions: kinds registered by modules, their shared instances kept in a
// per-kind table under an index, lists of actions that filter entries run
// on the packets they match, and the action messages.
#pragma once

#include <varno/gen_stats.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/types.h>

#include <uapi/varno/pkt_cls.h>

struct sk_buff;
struct nlattr;
struct net;
struct module;
struct netlink_callback;
struct tcf_result;
struct tc_action_ops;

// More verdicts of actions (TC_ACT_OK, RECLASSIFY, SHOT and STOLEN are
// the classifiers'): go on with the next action, run this one again.
enum : int {
	TC_ACT_PIPE = 3,
	TC_ACT_REPEAT = 6,
};

// Bits of sk_buff::tc_verd an action may change: it edited the packet,
// and so may the next one.
namespace tc_verd {
constexpr u16 munged = 0x1;
constexpr u16 ok2munge = 0x2;
} // namespace tc_verd

struct tcf_t {
	unsigned long install;
	unsigned long lastuse;
	unsigned long expires;
};

// The start of every action instance.
struct tcf_common {
	struct hlist_node tcfc_head;
	u32 tcfc_index;
	int tcfc_refcnt;
	int tcfc_bindcnt;
	u32 tcfc_capab;
	int tcfc_action;
	struct tcf_t tcfc_tm;
	struct gnet_stats_basic_packed tcfc_bstats;
	struct gnet_stats_queue tcfc_qstats;
	struct gnet_stats_rate_est64 tcfc_rate_est;
	spinlock_t tcfc_lock;
	struct rcu_head tcfc_rcu;
};

// A kind's table of instances: bucket index & hmask.
struct tcf_hashinfo {
	struct hlist_head *htab;
	unsigned int hmask;
	spinlock_t lock;
	u32 index; // the last index handed out
};

// An element of an action list, referring to an instance.
struct tc_action {
	void *priv; // the instance (struct tcf_common first)
	const struct tc_action_ops *ops;
	u32 type; // TCA_OLD_COMPAT for an old-style policer
	u32 order;
	struct list_head list;
};

struct tc_action_ops {
	struct tc_action_ops *head;
	struct tcf_hashinfo *hinfo;
	char kind[16];
	u32 type;
	struct module *owner;
	int (*act)(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *res);
	int (*dump)(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
	void (*cleanup)(struct tc_action *a, int bind);
	int (*lookup)(struct tc_action *a, u32 index);
	// 1: a new instance was made; 0: an existing one is used.
	int (*init)(struct net *net, struct nlattr *nla, struct nlattr *est, struct tc_action *a, int ovr, int bind);
	int (*walk)(struct sk_buff *skb, struct netlink_callback *cb, int type, struct tc_action *a);
};

static inline struct tcf_common *tcf_common_of(const struct tc_action *a)
{
	return static_cast<struct tcf_common *>(a->priv);
}

extern "C" {
int tcf_register_action(struct tc_action_ops *ops, unsigned int mask);
int tcf_unregister_action(struct tc_action_ops *ops);
const struct tc_action_ops *tc_lookup_action(struct nlattr *kind);
const struct tc_action_ops *tc_lookup_action_n(const char *kind);

struct tcf_common *tcf_hash_lookup(u32 index, struct tcf_hashinfo *hinfo);
int tcf_hash_search(struct tc_action *a, u32 index);
int tcf_hash_check(u32 index, struct tc_action *a, int bind);
u32 tcf_hash_new_index(struct tcf_hashinfo *hinfo);
int tcf_hash_create(u32 index, struct nlattr *est, struct tc_action *a, int size, int bind);
void tcf_hash_insert(struct tc_action *a);
void tcf_hash_cleanup(struct tc_action *a, struct nlattr *est);
void tcf_hash_destroy(struct tc_action *a);
int tcf_hash_release(struct tc_action *a, int bind);

struct tc_action *tcf_action_init_1(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name,
				    int ovr, int bind);
int tcf_action_init(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name, int ovr, int bind,
		    struct list_head *actions);
int tcf_action_exec(struct sk_buff *skb, const struct list_head *actions, struct tcf_result *res);
int tcf_action_destroy(struct list_head *actions, int bind);
int tcf_action_dump(struct sk_buff *skb, struct list_head *actions, int bind, int ref);
int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
int tcf_action_dump_old(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
int tcf_action_copy_stats(struct sk_buff *skb, struct tc_action *a, int compat);
int tcf_generic_walker(struct sk_buff *skb, struct netlink_callback *cb, int type, struct tc_action *a);
}
