// Action messages as user programs build them: the family header and the
// attributes of an action table.
#pragma once

// The family header of action messages.
struct tcamsg {
	unsigned char tca_family; // 0 on output
	unsigned char tca__pad1;
	unsigned short tca__pad2;
};
static_assert(sizeof(struct tcamsg) == 4);
static_assert(__builtin_offsetof(struct tcamsg, tca__pad2) == 2);

// Top-level attributes of an action message.
enum : int {
	TCA_ACT_TAB = 1, // the action table: nests 1 to 32, their type the order
	TCAA_MAX = 5,
};
constexpr int TCA_ACT_MAX_PRIO = 32;

// Attributes of one action.
enum : int {
	TCA_ACT_UNSPEC = 0,
	TCA_ACT_KIND = 1,
	TCA_ACT_OPTIONS = 2,
	TCA_ACT_INDEX = 3,
	TCA_ACT_STATS = 4,
	TCA_ACT_MAX = 5,
};
// In a reply to deleting every action of a kind: how many went.
constexpr int TCA_FCNT_ACT = 6;

// An action made through a filter's old-style police attribute.
constexpr int TCA_OLD_COMPAT = 6;
