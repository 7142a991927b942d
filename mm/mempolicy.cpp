// NUMA memory policies. Present form: no task or mapping holds a policy of
// its own (the calls that set one are not built), so every allocation
// follows the default policy, which prefers the local node.
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mempolicy.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
// Stands for the default behaviour; never freed.
constinit struct mempolicy default_policy = {
	.refcnt = ATOMIC_INIT(1),
	.mode = MPOL_PREFERRED,
	.flags = MPOL_F_LOCAL,
	.v = {},
	.w = {},
};
}

namespace {
constexpr const char *policy_modes[MPOL_MAX] = {"default", "prefer", "bind", "interleave", "local"};
} // namespace

extern "C" void __init numa_policy_init(void)
{
}

extern "C" void numa_default_policy(void)
{
}

extern "C" struct mempolicy *get_vma_policy(struct task_struct *, struct vm_area_struct *, unsigned long)
{
	return &default_policy;
}

extern "C" void __mpol_put(struct mempolicy *pol)
{
	if (atomic_dec_and_test(&pol->refcnt) && pol != &default_policy)
		kfree(pol);
}

extern "C" void mpol_to_str(char *buffer, int maxlen, struct mempolicy *pol)
{
	if (maxlen <= 0)
		return;
	unsigned short mode = MPOL_DEFAULT;
	unsigned short flags = 0;
	nodemask_t nodes = NODE_MASK_NONE;
	if (pol && pol != &default_policy && !(pol->flags & MPOL_F_MORON)) {
		mode = pol->mode;
		flags = pol->flags;
	}
	switch (mode) {
	case MPOL_DEFAULT:
		break;
	case MPOL_PREFERRED:
		if (flags & MPOL_F_LOCAL)
			mode = MPOL_LOCAL;
		else
			node_set(pol->v.preferred_node, nodes);
		break;
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
		nodes = pol->v.nodes;
		break;
	default:
		WARN_ON_ONCE(1);
		snprintf(buffer, static_cast<size_t>(maxlen), "unknown");
		return;
	}

	int len = scnprintf(buffer, static_cast<size_t>(maxlen), "%s", policy_modes[mode]);
	if (flags & MPOL_MODE_FLAGS)
		len += scnprintf(buffer + len, static_cast<size_t>(maxlen - len), "=%s",
				 (flags & MPOL_F_STATIC_NODES) ? "static" : "relative");
	if (!bitmap_empty(nodes.bits, MAX_NUMNODES) && len < maxlen - 1) {
		len += scnprintf(buffer + len, static_cast<size_t>(maxlen - len), ":");
		bitmap_scnlistprintf(buffer + len, static_cast<unsigned int>(maxlen - len), nodes.bits, MAX_NUMNODES);
	}
}
