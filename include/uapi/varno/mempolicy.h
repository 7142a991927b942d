// Memory policies as programs name them: the modes and mode flags of
// set_mempolicy and mbind, and the flags of get_mempolicy and mbind.
#pragma once

// Policy modes.
enum {
	MPOL_DEFAULT,
	MPOL_PREFERRED,
	MPOL_BIND,
	MPOL_INTERLEAVE,
	MPOL_LOCAL,
	MPOL_MAX, // first invalid mode
};

// Mode flags, in the top bits of the mode argument.
constexpr unsigned short MPOL_F_STATIC_NODES = 1 << 15;
constexpr unsigned short MPOL_F_RELATIVE_NODES = 1 << 14;
constexpr unsigned short MPOL_MODE_FLAGS = MPOL_F_STATIC_NODES | MPOL_F_RELATIVE_NODES;

// get_mempolicy flags.
constexpr unsigned long MPOL_F_NODE = 1 << 0;	       // a node number instead of the mode
constexpr unsigned long MPOL_F_ADDR = 1 << 1;	       // the policy of the mapping at addr
constexpr unsigned long MPOL_F_MEMS_ALLOWED = 1 << 2; // the cpuset's allowed nodes

// mbind flags.
constexpr unsigned long MPOL_MF_STRICT = 1 << 0;   // fail when pages stay off the policy's nodes
constexpr unsigned long MPOL_MF_MOVE = 1 << 1;	   // move pages mapped once
constexpr unsigned long MPOL_MF_MOVE_ALL = 1 << 2; // move every page (CAP_SYS_NICE)
constexpr unsigned long MPOL_MF_VALID = MPOL_MF_STRICT | MPOL_MF_MOVE | MPOL_MF_MOVE_ALL;
