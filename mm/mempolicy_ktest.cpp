// Memory policies in the kernel: the text form read and printed back,
// policies made from modes and node sets, and rebinding of static,
// relative and plain policies when the allowed nodes change, and the hits
// interleaved pages count.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/ktest.h>
#include <varno/mempolicy.h>
#include <varno/mmzone.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmstat.h>

namespace {

nodemask_t mask_of(unsigned long bits)
{
	nodemask_t m;
	m.bits[0] = bits;
	return m;
}

// A policy made as the kernel makes one, then given its nodes directly.
struct mempolicy *make_policy(unsigned short mode, unsigned short flags, unsigned long user, unsigned long nodes,
			      unsigned long cpuset)
{
	nodemask_t u = mask_of(user);
	struct mempolicy *pol = mpol_new(mode, flags, &u);
	if (IS_ERR_OR_NULL(pol))
		return nullptr;
	if (mode == MPOL_PREFERRED)
		pol->v.preferred_node = static_cast<short>(first_node(mask_of(nodes)));
	else
		pol->v.nodes = mask_of(nodes);
	if (flags & MPOL_MODE_FLAGS)
		pol->w.user_nodemask = u;
	else
		pol->w.cpuset_mems_allowed = mask_of(cpuset);
	return pol;
}

// Rebinds pol through a task record of its own (a zeroed stand-in), so
// that the running task's policy is not touched.
void rebind(struct mempolicy *pol, unsigned long newmask, enum mpol_rebind_step step)
{
	struct task_struct *tsk = static_cast<struct task_struct *>(kzalloc(sizeof(*tsk), GFP_KERNEL));
	if (!tsk)
		return;
	tsk->mempolicy = pol;
	const short il_next = current->il_next;
	const nodemask_t m = mask_of(newmask);
	mpol_rebind_task(tsk, &m, step);
	current->il_next = il_next;
	kfree(tsk);
}

} // namespace

KTEST(mempolicy, text_form_parses_and_prints_back)
{
	struct Case {
		const char *text;
		bool ok;
		const char *printed; // null: no policy
	};
	const Case cases[] = {
		{"interleave=relative:0", true, "interleave=relative:0"},
		{"bind=static:0", true, "bind=static:0"},
		{"prefer:0", true, "prefer:0"},
		{"prefer", true, "local"},
		{"local", true, "local"},
		{"interleave", true, nullptr},
		{"default", true, nullptr},
		{"prefer:0,1", false, nullptr},
		{"prefer:0-1", false, nullptr},
		{"default:0", false, nullptr},
		{"local:0", false, nullptr},
		{"bind", false, nullptr},
		{"bind=loose:0", false, nullptr},
		{"bind:63", false, nullptr},
		{"bind:x", false, nullptr},
		{"spread:0", false, nullptr},
	};
	for (const Case &c : cases) {
		char text[32];
		strlcpy(text, c.text, sizeof(text));
		struct mempolicy *pol = reinterpret_cast<struct mempolicy *>(1);
		const int err = mpol_parse_str(text, &pol);
		KT_EXPECT_EQ(err, c.ok ? 0 : 1);
		// The separators are put back.
		KT_EXPECT_STREQ(text, c.text);
		if (err)
			continue;
		if (!strcmp(c.text, "default")) {
			KT_EXPECT(pol == nullptr);
			continue;
		}
		KT_ASSERT(pol != nullptr);
		if (c.printed) {
			char out[64];
			mpol_to_str(out, sizeof(out), pol);
			KT_EXPECT_STREQ(out, c.printed);
		}
		mpol_put(pol);
	}
}

KTEST(mempolicy, default_forms_print_default)
{
	char out[32];
	mpol_to_str(out, sizeof(out), nullptr);
	KT_EXPECT_STREQ(out, "default");
	mpol_to_str(out, sizeof(out), &default_policy);
	KT_EXPECT_STREQ(out, "default");
	struct mempolicy *pol = make_policy(MPOL_PREFERRED, 0, 1, 1, 1);
	KT_ASSERT(pol != nullptr);
	pol->flags |= MPOL_F_MORON;
	mpol_to_str(out, sizeof(out), pol);
	KT_EXPECT_STREQ(out, "default");
	mpol_put(pol);
}

KTEST(mempolicy, new_policy_checks_mode_against_nodes)
{
	nodemask_t none = mask_of(0), one = mask_of(1);
	KT_EXPECT(mpol_new(MPOL_DEFAULT, 0, &none) == nullptr);
	KT_EXPECT_EQ(PTR_ERR(mpol_new(MPOL_DEFAULT, 0, &one)), -EINVAL);
	KT_EXPECT_EQ(PTR_ERR(mpol_new(MPOL_LOCAL, 0, &one)), -EINVAL);
	KT_EXPECT_EQ(PTR_ERR(mpol_new(MPOL_BIND, 0, &none)), -EINVAL);
	KT_EXPECT_EQ(PTR_ERR(mpol_new(MPOL_INTERLEAVE, 0, &none)), -EINVAL);
	KT_EXPECT_EQ(PTR_ERR(mpol_new(MPOL_PREFERRED, MPOL_F_STATIC_NODES, &none)), -EINVAL);
	struct mempolicy *pol = mpol_new(MPOL_LOCAL, 0, &none);
	KT_ASSERT(!IS_ERR_OR_NULL(pol));
	KT_EXPECT_EQ(pol->mode, MPOL_PREFERRED);
	KT_EXPECT_EQ(atomic_read(&pol->refcnt), 1);
	// Made for the running task: preferred without nodes is local.
	nodemask_t scratch;
	task_lock(current);
	KT_EXPECT_EQ(mpol_set_nodemask(pol, &none, &scratch), 0);
	task_unlock(current);
	KT_EXPECT(pol->flags & MPOL_F_LOCAL);
	struct mempolicy *copy = mpol_dup(pol);
	KT_ASSERT(!IS_ERR_OR_NULL(copy));
	KT_EXPECT(copy != pol && mpol_equal(copy, pol));
	copy->flags |= MPOL_F_STATIC_NODES;
	KT_EXPECT(!mpol_equal(copy, pol));
	mpol_put(copy);
	mpol_put(pol);
}

KTEST(mempolicy, rebind_follows_the_allowed_nodes)
{
	// A binding to {0,1} rebound twice at once: the nodes it binds after
	// each rebinding.
	static constexpr struct {
		const char *name;
		unsigned short flags;
		struct {
			unsigned long allowed, bound;
		} steps[2];
	} bindings[] = {
		// Relative: the first two allowed nodes.
		{"relative binding", MPOL_F_RELATIVE_NODES, {{0x70, 0x30}, {0xc, 0xc}}},
		// Static: the intersection, or the new set when it is empty.
		{"static binding", MPOL_F_STATIC_NODES, {{0x6, 0x2}, {0xc, 0xc}}},
	};
	for (const auto &c : bindings) {
		struct mempolicy *pol = make_policy(MPOL_BIND, c.flags, 0x3, 0x3, 0);
		KT_ASSERT(pol != nullptr);
		for (const auto &step : c.steps) {
			rebind(pol, step.allowed, MPOL_REBIND_ONCE);
			if (pol->v.nodes.bits[0] != step.bound)
				ktest_fail_values(__kt, __FILE__, __LINE__, c.name, static_cast<long long>(pol->v.nodes.bits[0]),
						  static_cast<long long>(step.bound));
		}
		mpol_put(pol);
	}

	// Plain: remapped from the old allowed set, in two steps.
	struct mempolicy *pol = make_policy(MPOL_INTERLEAVE, 0, 0x1, 0x1, 0x3);
	KT_ASSERT(pol != nullptr);
	rebind(pol, 0xc, MPOL_REBIND_STEP1);
	KT_EXPECT_EQ(pol->v.nodes.bits[0], 0x5UL);
	KT_EXPECT(pol->flags & MPOL_F_REBINDING);
	// A second first step is ignored.
	rebind(pol, 0xc, MPOL_REBIND_STEP1);
	KT_EXPECT_EQ(pol->v.nodes.bits[0], 0x5UL);
	rebind(pol, 0xc, MPOL_REBIND_STEP2);
	KT_EXPECT_EQ(pol->v.nodes.bits[0], 0x4UL);
	KT_EXPECT(!(pol->flags & MPOL_F_REBINDING));
	KT_EXPECT_EQ(pol->w.cpuset_mems_allowed.bits[0], 0xcUL);
	mpol_put(pol);

	// Preferred: static keeps its node while allowed, else local.
	pol = make_policy(MPOL_PREFERRED, MPOL_F_STATIC_NODES, 0x2, 0x2, 0);
	KT_ASSERT(pol != nullptr);
	rebind(pol, 0x1, MPOL_REBIND_ONCE);
	KT_EXPECT(pol->flags & MPOL_F_LOCAL);
	rebind(pol, 0x6, MPOL_REBIND_ONCE);
	KT_EXPECT(!(pol->flags & MPOL_F_LOCAL));
	KT_EXPECT_EQ(pol->v.preferred_node, 1);
	mpol_put(pol);

	// Plain preferred: node 1 of {0,1} becomes node 5 of {4,5}.
	pol = make_policy(MPOL_PREFERRED, 0, 0x2, 0x2, 0x3);
	KT_ASSERT(pol != nullptr);
	rebind(pol, 0x30, MPOL_REBIND_ONCE);
	KT_EXPECT_EQ(pol->v.preferred_node, 5);
	mpol_put(pol);
}

// A page of an interleaved allocation that comes from the first zone of
// its node's list counts a hit there, whichever way the allocator found
// it: a single page in the first pass over the zones, with the
// allocation's other counters, a larger block after the full walk.
// Another processor may count hits of its own meanwhile, so the count is
// only required to have grown by at least ours.
KTEST(mempolicy, interleaved_pages_count_their_hits_in_the_first_zone)
{
	struct zone *first = zonelist_zone(&NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK]._zonerefs[0]);
	KT_ASSERT(first != nullptr);
	struct mempolicy *pol = make_policy(MPOL_INTERLEAVE, 0, 0x1, 0x1, 0x1);
	KT_ASSERT(pol != nullptr);
	task_lock(current);
	struct mempolicy *const saved = current->mempolicy;
	const short saved_il_next = current->il_next;
	current->mempolicy = pol;
	current->il_next = 0;
	task_unlock(current);

	// The fair pass spreads pages over the node's zones, and skips the
	// first while its batch is spent or it is low: a round may take no
	// page from it, and then proves nothing, so rounds go on until one
	// does (memory late in a long run may keep the zone low throughout).
	constexpr int nr = 8;
	unsigned long ours = 0;
	for (int round = 0; round < 64 && ours == 0; round++) {
		struct page *pages[nr];
		unsigned long before, after;
		{
			// No other task of this processor allocates in between.
			PreemptDisableGuard no_preemption;
			before = zone_page_state_snapshot(first, NUMA_INTERLEAVE_HIT);
			for (int i = 0; i < nr; i++) {
				pages[i] = alloc_pages(GFP_ATOMIC, static_cast<unsigned int>(i % 2));
				if (pages[i] && page_zone(pages[i]) == first)
					ours++;
			}
			after = zone_page_state_snapshot(first, NUMA_INTERLEAVE_HIT);
		}
		for (int i = 0; i < nr; i++)
			if (pages[i])
				__free_pages(pages[i], static_cast<unsigned int>(i % 2));
		KT_EXPECT(after - before >= ours);
	}

	task_lock(current);
	current->mempolicy = saved;
	current->il_next = saved_il_next;
	task_unlock(current);
	mpol_put(pol);
	if (ours == 0)
		KT_SKIP("no round took a page from the node's first zone");
}
