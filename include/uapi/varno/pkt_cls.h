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

// An ematch tree inside a classifier's options.
enum : int {
	TCA_EMATCH_TREE_UNSPEC = 0,
	TCA_EMATCH_TREE_HDR = 1,  // struct tcf_ematch_tree_hdr
	TCA_EMATCH_TREE_LIST = 2, // the matches: types 1, 2, ... in order
	TCA_EMATCH_TREE_MAX = TCA_EMATCH_TREE_LIST,
};

struct tcf_ematch_tree_hdr {
	unsigned short nmatches;
	unsigned short progid;
};
static_assert(sizeof(struct tcf_ematch_tree_hdr) == 4);
static_assert(__builtin_offsetof(struct tcf_ematch_tree_hdr, progid) == 2);

// Each match: this header, then the kind's data.
struct tcf_ematch_hdr {
	unsigned short matchid;
	unsigned short kind; // 0: a container of a sub-sequence
	unsigned short flags;
	unsigned short pad;
};
static_assert(sizeof(struct tcf_ematch_hdr) == 8);
static_assert(__builtin_offsetof(struct tcf_ematch_hdr, kind) == 2);
static_assert(__builtin_offsetof(struct tcf_ematch_hdr, flags) == 4);
static_assert(__builtin_offsetof(struct tcf_ematch_hdr, pad) == 6);

// tcf_ematch_hdr::flags: the relation to the next match in bits 0-1,
// inversion, and data carried by value.
enum : unsigned short {
	TCF_EM_REL_END = 0,
	TCF_EM_REL_AND = 1,
	TCF_EM_REL_OR = 2,
	TCF_EM_REL_MASK = 3,
	TCF_EM_INVERT = 4,
	TCF_EM_SIMPLE = 8,
};
constexpr unsigned short TCF_EM_CONTAINER = 0;
