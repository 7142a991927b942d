// The pure rules of the memory-policy calls: mode and flag checks, node
// masks to and from the words programs pass, and the relative reading of a
// node set.
#include <asm/page.h>
#include <varno/errno.h>
#include <varno/mempolicy.h>

namespace {
constexpr unsigned long BITS_PER_WORD = 64;
// The longest mask a program may pass, in bits.
constexpr unsigned long MAX_USER_NODE_BITS = 8 * PAGE_SIZE;
} // namespace

extern "C" int mpol_split_mode(unsigned long arg, unsigned short *mode, unsigned short *mode_flags)
{
	const unsigned long flags = arg & MPOL_MODE_FLAGS;
	const unsigned long m = arg & ~static_cast<unsigned long>(MPOL_MODE_FLAGS);
	if (m >= MPOL_MAX)
		return -EINVAL;
	if ((flags & MPOL_F_STATIC_NODES) && (flags & MPOL_F_RELATIVE_NODES))
		return -EINVAL;
	*mode = static_cast<unsigned short>(m);
	*mode_flags = static_cast<unsigned short>(flags);
	return 0;
}

extern "C" void mpol_relative_nodemask(nodemask_t *ret, const nodemask_t *orig, const nodemask_t *rel)
{
	nodemask_t tmp;
	nodes_fold(tmp, *orig, nodes_weight(*rel));
	nodes_onto(*ret, tmp, *rel);
}

extern "C" int nodes_from_words(nodemask_t *nodes, unsigned long maxnode, nodes_word_reader read, void *ctx)
{
	nodes_clear(*nodes);
	// maxnode 0 wraps to the longest mask there is, which is too long.
	const unsigned long nbits = maxnode - 1;
	if (nbits == 0)
		return 0;
	if (nbits > MAX_USER_NODE_BITS)
		return -EINVAL;
	const unsigned long nwords = (nbits + BITS_PER_WORD - 1) / BITS_PER_WORD;
	const unsigned long tail = nbits % BITS_PER_WORD;
	const unsigned long last_mask = tail ? (1UL << tail) - 1 : ~0UL;
	// Only 64 nodes exist: any valid bit of a later word names a node
	// past them.
	for (unsigned long i = 1; i < nwords; i++) {
		unsigned long w;
		if (read(ctx, i, &w))
			return -EFAULT;
		if (i == nwords - 1)
			w &= last_mask;
		if (w)
			return -EINVAL;
	}
	unsigned long first;
	if (read(ctx, 0, &first))
		return -EFAULT;
	if (nwords == 1)
		first &= last_mask;
	nodes->bits[0] = first;
	return 0;
}

extern "C" long nodes_to_user_words(unsigned long maxnode)
{
	const unsigned long words = (maxnode + BITS_PER_WORD - 2) / BITS_PER_WORD;
	if (words * sizeof(unsigned long) > PAGE_SIZE)
		return -EINVAL;
	return static_cast<long>(words);
}

extern "C" int mbind_check_flags(unsigned long flags, bool cap_sys_nice)
{
	if (flags & ~MPOL_MF_VALID)
		return -EINVAL;
	if ((flags & MPOL_MF_MOVE_ALL) && !cap_sys_nice)
		return -EPERM;
	return 0;
}

extern "C" int get_mempolicy_check_flags(unsigned long flags)
{
	if (flags & ~(MPOL_F_NODE | MPOL_F_ADDR | MPOL_F_MEMS_ALLOWED))
		return -EINVAL;
	if ((flags & MPOL_F_MEMS_ALLOWED) && (flags & (MPOL_F_NODE | MPOL_F_ADDR)))
		return -EINVAL;
	return 0;
}

extern "C" bool mpol_next_migration_pair(const nodemask_t *remaining, const nodemask_t *from, const nodemask_t *to,
					 int *source, int *dest)
{
	// Only the nodes that leave the set move when the sets differ in size;
	// between sets of one size every node maps onto its partner.
	const bool same_weight = nodes_weight(*from) == nodes_weight(*to);
	bool found = false;
	for (int s = first_node(*remaining); s < MAX_NUMNODES; s = next_node(s, *remaining)) {
		if (!same_weight && node_isset(s, *to))
			continue;
		const int d = node_remap(s, *from, *to);
		if (s == d)
			continue;
		*source = s;
		*dest = d;
		found = true;
		// A destination that is no source left to move can take pages
		// now without them being moved on again.
		if (!node_isset(d, *remaining))
			break;
	}
	return found;
}

extern "C" int mpol_interleave_target(const nodemask_t *nodes, unsigned long off)
{
	const unsigned int nnodes = static_cast<unsigned int>(nodes_weight(*nodes));
	if (!nnodes)
		return -1;
	// The offset is taken in its low 32 bits, as the allocator counts.
	const unsigned int target = static_cast<unsigned int>(off) % nnodes;
	int nid = -1;
	for (unsigned int c = 0; c <= target; c++)
		nid = next_node(nid, *nodes);
	return nid;
}
