// The NUMA policies of a shared object by page range: the tree tmpfs and
// huge-page files keep per inode (mm/mempolicy_shared.cpp).
#pragma once

#include <varno/mempolicy.h>
#include <varno/rbtree.h>
#include <varno/spinlock_types.h>

// The policies of a shared object (a tmpfs or huge-page file) by page
// range. An empty tree means the default for the whole object.
struct shared_policy {
	struct rb_root root; // lock
	spinlock_t lock;
};

// One range of a shared-policy tree: pages [start, end) follow policy,
// a private copy carrying MPOL_F_SHARED of which the node holds one
// reference. Ranges of one tree never overlap and are ordered by start.
struct sp_node {
	struct rb_node nd;
	unsigned long start, end;
	struct mempolicy *policy;
};

extern "C" {
// Shared-policy trees (mm/mempolicy_shared.cpp).
void mpol_shared_policy_init(struct shared_policy *sp, struct mempolicy *mpol);
int mpol_set_shared_policy(struct shared_policy *sp, struct vm_area_struct *vma, struct mempolicy *npol);
// The policy of page idx with a reference of its own (MPOL_F_SHARED: the
// caller drops it with mpol_cond_put), or null.
struct mempolicy *mpol_shared_policy_lookup(struct shared_policy *sp, unsigned long idx);
void mpol_free_shared_policy(struct shared_policy *sp);
}
