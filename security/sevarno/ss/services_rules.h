// The pure arithmetic of the security server's decisions and lookups:
// translating a decision from policy permission bits to system bits,
// the evaluation stack of constraint expressions, the matching of path,
// port and node object contexts, the level comparisons of audit rules,
// and the status page's update counter. Freestanding: the server calls
// these and the host tests check them.
#pragma once

#include <varno/types.h>

#include "../../../kernel/auditfilter_rules.h"

namespace services_rules {

// A decision's three masks.
struct av_masks {
	u32 allowed;
	u32 auditallow;
	u32 auditdeny;
};

// Translates masks in policy bit order into system bit order for a class
// whose system permission i is the policy bits perms[i] (0: the policy
// lacks it). A missing permission is allowed and its denial not audited
// when allow_unknown is set, else denied and audited; bits at and above
// num_perms are always audited.
constexpr av_masks map_decision_masks(const u32 *perms, unsigned int num_perms, av_masks policy,
				      bool allow_unknown)
{
	av_masks out{0, 0, 0};
	if (num_perms > 32)
		num_perms = 32;
	for (unsigned int i = 0; i < num_perms; i++) {
		const u32 bit = 1U << i;
		if ((policy.allowed & perms[i]) || (perms[i] == 0 && allow_unknown))
			out.allowed |= bit;
		if (policy.auditallow & perms[i])
			out.auditallow |= bit;
		if ((policy.auditdeny & perms[i]) || (perms[i] == 0 && !allow_unknown))
			out.auditdeny |= bit;
	}
	for (unsigned int i = num_perms; i < 32; i++)
		out.auditdeny |= 1U << i;
	return out;
}

// The evaluation stack of constraint expressions: five values. A push on
// a full stack, or an operator short of operands, makes the whole
// expression fail (evaluate to 0) instead of reading outside the stack.
class cexpr_stack {
public:
	static constexpr int depth = 5;

	constexpr bool full() const { return sp_ >= depth - 1; }
	constexpr bool push(int v)
	{
		if (full()) {
			bad_ = true;
			return false;
		}
		s_[++sp_] = v;
		return true;
	}
	constexpr void negate()
	{
		if (sp_ < 0) {
			bad_ = true;
			return;
		}
		s_[sp_] = !s_[sp_];
	}
	// and: both, or: either.
	constexpr void combine(bool is_and)
	{
		if (sp_ < 1) {
			bad_ = true;
			return;
		}
		s_[sp_ - 1] = is_and ? (s_[sp_ - 1] && s_[sp_]) : (s_[sp_ - 1] || s_[sp_]);
		sp_--;
	}
	constexpr void fail() { bad_ = true; }
	// The single value left, 0 for a malformed expression.
	constexpr int result() const { return (!bad_ && sp_ == 0) ? s_[0] : 0; }

private:
	int s_[depth] = {};
	int sp_ = -1;
	bool bad_ = false;
};

// The path a genfs lookup uses: leading slashes collapsed to one.
constexpr const char *genfs_collapse_slashes(const char *path)
{
	while (path[0] == '/' && path[1] == '/')
		path++;
	return path;
}

// Whether prefix is a byte prefix of path (not necessarily at a '/').
constexpr bool genfs_path_has_prefix(const char *path, const char *prefix)
{
	for (; *prefix; prefix++, path++) {
		if (*path != *prefix)
			return false;
	}
	return true;
}

// Port object context: protocol equal and port within [low, high].
constexpr bool port_matches(u8 protocol, u16 port, u8 oc_protocol, u16 low_port, u16 high_port)
{
	return oc_protocol == protocol && low_port <= port && port <= high_port;
}

// Node object context: (address AND mask) equal to the entry's address,
// word by word (one word for IPv4, four for IPv6); network byte order
// throughout, so no conversion is needed.
constexpr bool node_matches(const u32 *addr, const u32 *oc_addr, const u32 *oc_mask, unsigned int words)
{
	for (unsigned int i = 0; i < words; i++) {
		if ((addr[i] & oc_mask[i]) != oc_addr[i])
			return false;
	}
	return true;
}

// Audit rule operators: the audit subsystem's internal numbering, as the
// rule hooks receive them.
using auditfilter_rules::AuditOp;
inline constexpr u32 Audit_equal = static_cast<u32>(AuditOp::Audit_equal);
inline constexpr u32 Audit_not_equal = static_cast<u32>(AuditOp::Audit_not_equal);
inline constexpr u32 Audit_lt = static_cast<u32>(AuditOp::Audit_lt);
inline constexpr u32 Audit_gt = static_cast<u32>(AuditOp::Audit_gt);
inline constexpr u32 Audit_le = static_cast<u32>(AuditOp::Audit_le);
inline constexpr u32 Audit_ge = static_cast<u32>(AuditOp::Audit_ge);
static_assert(Audit_equal == 0 && Audit_not_equal == 1 && Audit_lt == 4 && Audit_gt == 5 && Audit_le == 6 &&
	      Audit_ge == 7);

// A value comparison of a user, role or type field.
constexpr bool audit_value_match(u32 op, u32 value, u32 rule_value)
{
	if (op == Audit_equal)
		return value == rule_value;
	if (op == Audit_not_equal)
		return value != rule_value;
	return false;
}

// A level comparison, given the relations between the context's level
// and the rule's: eq (equal), rule_dom (the rule's level dominates the
// context's), level_dom (the context's level dominates the rule's).
constexpr bool audit_level_match(u32 op, bool eq, bool rule_dom, bool level_dom)
{
	switch (op) {
	case Audit_equal:
		return eq;
	case Audit_not_equal:
		return !eq;
	case Audit_lt:
		return rule_dom && !eq;
	case Audit_le:
		return rule_dom;
	case Audit_gt:
		return level_dom && !eq;
	case Audit_ge:
		return level_dom;
	default:
		return false;
	}
}

// Growth of the reachable-SID list of a login: 25 entries at a time.
inline constexpr u32 USER_SIDS_STEP = 25;
constexpr u32 user_sids_grow(u32 maxnel) { return maxnel + USER_SIDS_STEP; }

} // namespace services_rules
