// Classifiers: the filters a classful discipline keeps in a chain, and
// what a filter answers for a packet.
#pragma once

#include <varno/act_api.h>
#include <varno/list.h>
#include <varno/sch_generic.h>

struct tcf_proto_ops;
struct tcf_proto;
struct nlmsghdr;
struct net;
struct module;

// A walk over a filter instance's entries, as a class walk goes.
struct tcf_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(struct tcf_proto *tp, unsigned long arg, struct tcf_walker *w);
};

// Where a filter sends a packet: a class of the discipline (its cookie
// from bind_tcf, 0 when not bound) and the class id.
struct tcf_result {
	unsigned long class_; // "class" is a keyword here
	u32 classid;
};

// One filter instance in a chain, in priority order.
struct tcf_proto {
	struct tcf_proto *next;
	void *root;
	// Negative: no match; otherwise a verdict (TC_ACT_*), with *res
	// filled for a match.
	int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
	u16 protocol; // network order; ETH_P_ALL matches every packet
	u32 prio;
	u32 classid;
	struct Qdisc *q;
	void *data;
	const struct tcf_proto_ops *ops;
};

// A classifier kind; its entries are named by 32-bit handles and handed
// out as opaque non-zero cookies.
struct tcf_proto_ops {
	struct tcf_proto_ops *head; // registry link
	char kind[IFNAMSIZ];
	int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
	int (*init)(struct tcf_proto *tp);
	void (*destroy)(struct tcf_proto *tp);
	unsigned long (*get)(struct tcf_proto *tp, u32 handle);
	void (*put)(struct tcf_proto *tp, unsigned long f);
	int (*change)(struct net *net, struct sk_buff *in_skb, struct tcf_proto *tp, unsigned long base, u32 handle,
		      struct nlattr **tca, unsigned long *arg, bool ovr);
	int (*delete_)(struct tcf_proto *tp, unsigned long arg); // "delete" is a keyword here
	void (*walk)(struct tcf_proto *tp, struct tcf_walker *arg);
	int (*dump)(struct net *net, struct tcf_proto *tp, unsigned long fh, struct sk_buff *skb, struct tcmsg *t);
	struct module *owner;
};

// The actions (or old-style policer) a classifier entry runs on the
// packets it matches. The kind sets the attribute types it carries them
// under (0: none) before validating.
struct tcf_exts {
	u32 type; // TCA_OLD_COMPAT when the entry has an old-style policer
	struct list_head actions;
	int action;
	int police;
};

static inline void tcf_exts_init(struct tcf_exts *exts, int action, int police)
{
	exts->type = 0;
	INIT_LIST_HEAD(&exts->actions);
	exts->action = action;
	exts->police = police;
}

// The verdict of the entry's actions; -1 without any.
static inline int tcf_exts_exec(struct sk_buff *skb, const struct tcf_exts *exts, struct tcf_result *res)
{
	return tcf_action_exec(skb, &exts->actions, res);
}

// An ematch kind, named by its number.
struct tcf_pkt_info;
struct tcf_ematch;
struct tcf_ematch_ops {
	int kind;
	int datalen; // the least data it takes; 0: any
	int (*change)(struct tcf_proto *tp, void *data, int len, struct tcf_ematch *m);
	int (*match)(struct sk_buff *skb, struct tcf_ematch *m, struct tcf_pkt_info *info);
	void (*destroy)(struct tcf_proto *tp, struct tcf_ematch *m);
	int (*dump)(struct sk_buff *skb, struct tcf_ematch *m);
	struct module *owner;
	struct list_head link;
};

struct tcf_ematch {
	const struct tcf_ematch_ops *ops; // none: a container
	unsigned long data;               // a value, a sub-sequence index or a copy
	unsigned int datalen;
	u16 matchid;
	u16 flags;
};

struct tcf_ematch_tree {
	struct tcf_ematch_tree_hdr hdr;
	struct tcf_ematch *matches;
};

// Where the classifier found the packet's network header.
struct tcf_pkt_info {
	unsigned char *ptr;
	int nexthdr;
};

extern "C" {
int tcf_em_register(struct tcf_ematch_ops *ops);
void tcf_em_unregister(struct tcf_ematch_ops *ops);
const struct tcf_ematch_ops *tcf_em_lookup(u16 kind);
int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree);
int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv);
void tcf_em_tree_destroy(struct tcf_proto *tp, struct tcf_ematch_tree *tree);
// 1 or 0; -1 when the tree nests deeper than the stack.
int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info);
}

// An empty tree matches everything.
static inline int tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info)
{
	return tree->hdr.nmatches ? __tcf_em_tree_match(skb, tree, info) : 1;
}

extern "C" {
int tcf_exts_validate(struct net *net, struct tcf_proto *tp, struct nlattr **tb, struct nlattr *rate_tlv,
		      struct tcf_exts *exts, bool ovr);
void tcf_exts_change(struct tcf_proto *tp, struct tcf_exts *dst, struct tcf_exts *src);
void tcf_exts_destroy(struct tcf_proto *tp, struct tcf_exts *exts);
int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts);
int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts);

int register_tcf_proto_ops(struct tcf_proto_ops *ops);
int unregister_tcf_proto_ops(struct tcf_proto_ops *ops);
// The kind named by a TCA_KIND attribute with a module reference, or none.
const struct tcf_proto_ops *tcf_proto_lookup_ops(struct nlattr *kind);
int tcf_fill_node(struct net *net, struct sk_buff *skb, struct tcf_proto *tp, unsigned long fh, u32 portid,
		  u32 seq, u16 flags, int event);
// Destroys an unlinked instance; tcf_destroy_chain unlinks and destroys a
// whole chain, leaving its head empty.
void tcf_destroy(struct tcf_proto *tp);
void tcf_destroy_chain(struct tcf_proto **fl);

// The first filter of the chain tp (whose protocol is the packet's or
// all) that does not answer negative gives the verdict; -1 when none
// does. The verdict TC_ACT_RECLASSIFY starts the chain again, four times
// at most: the fifth is TC_ACT_SHOT.
int tc_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
// The same without following reclassification.
int tc_classify_compat(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
}
