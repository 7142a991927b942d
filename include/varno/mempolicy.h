// NUMA memory policies: on which nodes the pages of a task, a mapping or a
// shared object are allocated, and the text form of a policy.
#pragma once

#include <varno/atomic.h>
#include <varno/nodemask.h>
#include <varno/types.h>

struct vm_area_struct;
struct task_struct;

// Policy modes, as programs name them.
enum {
	MPOL_DEFAULT,
	MPOL_PREFERRED,
	MPOL_BIND,
	MPOL_INTERLEAVE,
	MPOL_LOCAL,
	MPOL_MAX,
};

// Mode flags, given by programs in the top bits of the mode.
constexpr unsigned short MPOL_F_STATIC_NODES = 1 << 15;
constexpr unsigned short MPOL_F_RELATIVE_NODES = 1 << 14;
constexpr unsigned short MPOL_MODE_FLAGS = MPOL_F_STATIC_NODES | MPOL_F_RELATIVE_NODES;
// Internal flags.
constexpr unsigned short MPOL_F_SHARED = 1 << 0;
constexpr unsigned short MPOL_F_LOCAL = 1 << 1;
constexpr unsigned short MPOL_F_REBINDING = 1 << 2;
constexpr unsigned short MPOL_F_MOF = 1 << 3;
constexpr unsigned short MPOL_F_MORON = 1 << 4;

struct mempolicy {
	atomic_t refcnt;
	unsigned short mode;
	unsigned short flags;
	union {
		short preferred_node; // MPOL_PREFERRED
		nodemask_t nodes;     // MPOL_BIND, MPOL_INTERLEAVE
	} v;
	union {
		nodemask_t cpuset_mems_allowed; // without a mode flag
		nodemask_t user_nodemask;	// with a mode flag
	} w;
};

extern "C" {
extern struct mempolicy default_policy;
// The policy that governs addr of vma in task: the mapping's, else the
// task's, else the default. A shared policy comes with a reference the
// caller drops with mpol_cond_put.
struct mempolicy *get_vma_policy(struct task_struct *task, struct vm_area_struct *vma, unsigned long addr);
void __mpol_put(struct mempolicy *pol);
// The policy's text form, cut at maxlen bytes (NUL included).
void mpol_to_str(char *buffer, int maxlen, struct mempolicy *pol);
}

static inline void mpol_cond_put(struct mempolicy *pol)
{
	if (pol && (pol->flags & MPOL_F_SHARED))
		__mpol_put(pol);
}
