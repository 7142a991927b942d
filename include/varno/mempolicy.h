// NUMA memory policies: on which nodes the pages of a task, a mapping or a
// shared object are allocated, and the text form of a policy.
#pragma once

#include <varno/atomic.h>
#include <varno/nodemask.h>
#include <varno/types.h>
#include <uapi/varno/mempolicy.h>

struct mm_struct;
struct page;
struct vm_area_struct;
struct task_struct;
struct zonelist;

// Internal flags.
constexpr unsigned short MPOL_F_SHARED = 1 << 0;
constexpr unsigned short MPOL_F_LOCAL = 1 << 1;
constexpr unsigned short MPOL_F_REBINDING = 1 << 2;
constexpr unsigned short MPOL_F_MOF = 1 << 3;
constexpr unsigned short MPOL_F_MORON = 1 << 4;
// mbind's internal flags: holes in the range are allowed; select the pages
// that are not on the given nodes.
constexpr unsigned long MPOL_MF_DISCONTIG_OK = 1 << 4;
constexpr unsigned long MPOL_MF_INVERT = 1 << 5;

// The steps of a rebind after the allowed nodes changed.
enum mpol_rebind_step {
	MPOL_REBIND_ONCE,
	MPOL_REBIND_STEP1,
	MPOL_REBIND_STEP2,
	MPOL_REBIND_NSTEP,
};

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

// A new policy with one reference, null for MPOL_DEFAULT, or an error
// pointer.
struct mempolicy *mpol_new(unsigned short mode, unsigned short flags, nodemask_t *nodes);
// Fills in a new policy from the user's nodes for the current task.
// Caller holds the task lock.
int mpol_set_nodemask(struct mempolicy *pol, const nodemask_t *nodes, nodemask_t *scratch);
struct mempolicy *__mpol_dup(struct mempolicy *old);
bool __mpol_equal(const struct mempolicy *a, const struct mempolicy *b);
int vma_dup_policy(struct vm_area_struct *src, struct vm_area_struct *dst);
void mpol_rebind_task(struct task_struct *tsk, const nodemask_t *newmask, enum mpol_rebind_step step);
void mpol_rebind_mm(struct mm_struct *mm, nodemask_t *newmask);
int do_set_mempolicy(unsigned short mode, unsigned short flags, nodemask_t *nodes);
// Moves mm's pages on the nodes of from onto the matching nodes of to
// (MPOL_MF_MOVE or MPOL_MF_MOVE_ALL in flags): the number of pages left
// behind, or a negative error.
int do_migrate_pages(struct mm_struct *mm, const nodemask_t *from, const nodemask_t *to, int flags);
void numa_policy_init(void);
void numa_default_policy(void);
int mpol_parse_str(char *str, struct mempolicy **mpol);
struct page *alloc_pages_vma(gfp_t gfp, int order, struct vm_area_struct *vma, unsigned long addr, int node);

// The zone list a huge page for addr of vma comes from; *mpol gets the
// governing policy (dropped by the caller with mpol_cond_put) and
// *nodemask the bind set or null.
struct zonelist *huge_zonelist(struct vm_area_struct *vma, unsigned long addr, gfp_t gfp, struct mempolicy **mpol,
			       nodemask_t **nodemask);
// The nodes of the current task's policy; false without a task policy.
bool init_nodemask_of_mempolicy(nodemask_t *mask);
// Whether tsk's policy may have put memory on a node of mask.
bool mempolicy_nodemask_intersects(struct task_struct *tsk, const nodemask_t *mask);
// The node the slab allocator takes an object from.
unsigned int mempolicy_slab_node(void);
// A random node of mask, -1 for an empty mask.
int node_random(const nodemask_t *mask);

// NUMA balancing: whether the governing policy lets pages move on fault,
// the node a page should move to (-1: well placed), and the marking of a
// range for hinting faults (the entries changed).
bool vma_policy_mof(struct task_struct *task, struct vm_area_struct *vma);
int mpol_misplaced(struct page *page, struct vm_area_struct *vma, unsigned long addr);
unsigned long change_prot_numa(struct vm_area_struct *vma, unsigned long addr, unsigned long end);


// Pure rules of the policy calls (mm/mempolicy_rules.cpp).
// Splits a mode argument into mode and mode flags: -EINVAL for an unknown
// mode or both mode flags.
int mpol_split_mode(unsigned long arg, unsigned short *mode, unsigned short *mode_flags);
// orig read relative to rel: node n is the (n mod |rel|)-th node of rel.
void mpol_relative_nodemask(nodemask_t *ret, const nodemask_t *orig, const nodemask_t *rel);
// The interleave node for offset off: the (off mod |nodes|)-th node of
// nodes by ascending number; -1 for an empty set.
int mpol_interleave_target(const nodemask_t *nodes, unsigned long off);
// Reads one word of a user node mask; 0 or -EFAULT.
typedef int (*nodes_word_reader)(void *ctx, unsigned long index, unsigned long *word);
// A node mask of maxnode - 1 bits given as 64-bit words: empty for no
// bits, -EINVAL beyond 32768 bits (maxnode 0 among them: maxnode - 1
// wraps) or for nodes past the 64 known, -EFAULT for an unreadable word.
int nodes_from_words(nodemask_t *nodes, unsigned long maxnode, nodes_word_reader read, void *ctx);
// Words of a mask written back for maxnode bits; -EINVAL past one page.
long nodes_to_user_words(unsigned long maxnode);
// mbind flags: -EINVAL for unknown bits, -EPERM for MPOL_MF_MOVE_ALL
// without the capability.
int mbind_check_flags(unsigned long flags, bool cap_sys_nice);
// get_mempolicy flags: -EINVAL for unknown bits or the allowed nodes
// with another flag.
int get_mempolicy_check_flags(unsigned long flags);
// The next (source, dest) pair of nodes whose pages move when from's
// nodes are remapped onto to's, choosing among the sources still in
// remaining a destination that is not itself waiting to move where there is
// one. False when nothing is left to move.
bool mpol_next_migration_pair(const nodemask_t *remaining, const nodemask_t *from, const nodemask_t *to,
			      int *source, int *dest);
}

// Whether the pages of vma may move between nodes: not I/O or raw frame
// mappings, not huge-page mappings (their pages move only with their
// pool), and not files whose page cache may not use the zone policies
// apply to.
bool vma_migratable(const struct vm_area_struct *vma);

static inline void mpol_put(struct mempolicy *pol)
{
	if (pol)
		__mpol_put(pol);
}
static inline void mpol_get(struct mempolicy *pol)
{
	if (pol)
		atomic_inc(&pol->refcnt);
}
static inline struct mempolicy *mpol_dup(struct mempolicy *pol)
{
	return pol ? __mpol_dup(pol) : nullptr;
}
static inline bool mpol_equal(const struct mempolicy *a, const struct mempolicy *b)
{
	return a == b || __mpol_equal(a, b);
}

static inline void mpol_cond_put(struct mempolicy *pol)
{
	if (pol && (pol->flags & MPOL_F_SHARED))
		__mpol_put(pol);
}
