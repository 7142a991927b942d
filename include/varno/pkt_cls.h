// Classifiers: the filters a classful discipline keeps in a chain, and
// what a filter answers for a packet.
#pragma once

#include <varno/sch_generic.h>

struct tcf_proto_ops;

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

extern "C" {
// The first filter of the chain tp (whose protocol is the packet's or
// all) that does not answer negative gives the verdict; -1 when none
// does. The verdict TC_ACT_RECLASSIFY starts the chain again, four times
// at most: the fifth is TC_ACT_SHOT.
int tc_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
// The same without following reclassification.
int tc_classify_compat(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
}
