// The rule engine's message builder, shared by its notifications, its
// dumps and the in-kernel tests that hold the two to each other.
#pragma once

#include <varno/types.h>

struct fib_rule;
struct fib_rules_ops;
struct sk_buff;

extern "C" {
// Payload bytes a message about `rule` can need: fib_nl_fill_rule must
// never write more, or the notification of the rule is lost.
size_t fib_rule_nlmsg_size(struct fib_rules_ops *ops, struct fib_rule *rule);
// Appends one rule message to skb: its length, or -EMSGSIZE with skb as
// it was.
int fib_nl_fill_rule(struct sk_buff *skb, struct fib_rule *rule, u32 pid, u32 seq, int type, int flags,
		     struct fib_rules_ops *ops);
}
