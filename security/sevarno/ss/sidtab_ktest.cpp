// The SID table in the kernel: sorted chains and next_sid, lookups that
// fall back to "unlabeled", kept-string contexts, the SID of a context
// found or allocated (and refused after shutdown), walks, hand-over to
// another table, and context copies with their MLS categories.
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_wait.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/errno.h>

#include "../include/security.h"
#include "sidtab.h"

namespace {

struct test_sidtab {
	struct sidtab s;
	int rc;
	test_sidtab() { rc = sidtab_init(&s); }
	~test_sidtab() { sidtab_destroy(&s); }
};

// A context destroyed with the test; `str` makes it a kept-string one.
struct test_context {
	struct context c;
	test_context(u32 user, u32 role, u32 type, const char *str = nullptr)
	{
		context_init(&c);
		c.user = user;
		c.role = role;
		c.type = type;
		if (str) {
			c.str = kstrdup(str, GFP_KERNEL);
			c.len = c.str ? u32(strlen(str)) : 0;
		}
	}
	~test_context() { context_destroy(&c); }
};

KTEST(sevarno_sidtab, inserts_keep_chains_sorted)
{
	test_sidtab t;
	KT_ASSERT_EQ(t.rc, 0);
	KT_EXPECT_EQ(t.s.next_sid, 1u);
	test_context a(1, 1, 1), b(1, 1, 2), c(1, 1, 3);
	KT_ASSERT_EQ(sidtab_insert(&t.s, 2, &a.c), 0);
	KT_ASSERT_EQ(sidtab_insert(&t.s, 258, &b.c), 0);
	KT_EXPECT_EQ(t.s.next_sid, 259u);
	KT_ASSERT_EQ(sidtab_insert(&t.s, 130, &c.c), 0);
	KT_EXPECT_EQ(t.s.next_sid, 259u);
	KT_EXPECT_EQ(sidtab_insert(&t.s, 130, &a.c), -EEXIST);
	KT_EXPECT_EQ(t.s.nel, 3u);
	const u32 want[] = {2, 130, 258};
	u32 i = 0;
	for (struct sidtab_node *n = t.s.htable[2]; n; n = n->next, i++) {
		KT_ASSERT(i < 3);
		KT_EXPECT_EQ(n->sid, want[i]);
	}
	KT_EXPECT_EQ(i, 3u);
	// The table holds copies.
	struct context *found = sidtab_search(&t.s, 130);
	KT_ASSERT(found);
	KT_EXPECT(found != &c.c);
	KT_EXPECT_EQ(found->type, 3u);
	KT_EXPECT_EQ(sidtab_insert(nullptr, 5, &a.c), -ENOMEM);
}

KTEST(sevarno_sidtab, lookups_fall_back_to_unlabeled)
{
	test_sidtab t;
	KT_ASSERT_EQ(t.rc, 0);
	test_context kernel(1, 1, 1), kept(0, 0, 0, "olduser:oldrole:oldtype");
	KT_ASSERT(kept.c.str);
	KT_ASSERT_EQ(sidtab_insert(&t.s, 1, &kernel.c), 0);
	KT_ASSERT_EQ(sidtab_insert(&t.s, 40, &kept.c), 0);
	// No SID 3 yet: a missing SID has no context.
	KT_EXPECT(sidtab_search(&t.s, 99) == nullptr);
	KT_EXPECT(sidtab_search(&t.s, 40) == nullptr);

	test_context unlabeled(1, 1, 3);
	KT_ASSERT_EQ(sidtab_insert(&t.s, SECINITSID_UNLABELED, &unlabeled.c), 0);
	struct context *c = sidtab_search(&t.s, 99);
	KT_ASSERT(c);
	KT_EXPECT_EQ(c->type, 3u);
	// A kept-string context is hidden from the plain lookup only.
	c = sidtab_search(&t.s, 40);
	KT_ASSERT(c);
	KT_EXPECT_EQ(c->type, 3u);
	c = sidtab_search_force(&t.s, 40);
	KT_ASSERT(c);
	KT_EXPECT_STREQ(c->str, "olduser:oldrole:oldtype");
	c = sidtab_search_force(&t.s, 99);
	KT_ASSERT(c);
	KT_EXPECT_EQ(c->type, 3u);
	KT_EXPECT(sidtab_search(nullptr, 1) == nullptr);
}

KTEST(sevarno_sidtab, contexts_find_or_get_a_sid)
{
	test_sidtab t;
	KT_ASSERT_EQ(t.rc, 0);
	test_context init(1, 1, 1);
	KT_ASSERT_EQ(sidtab_insert(&t.s, 27, &init.c), 0);
	u32 sid = 1234;
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &init.c, &sid), 0);
	KT_EXPECT_EQ(sid, 27u);

	test_context a(2, 1, 5), b(2, 1, 6), c(2, 1, 7), d(2, 1, 8);
	u32 sa, sb, sc, sd;
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &a.c, &sa), 0);
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &b.c, &sb), 0);
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &c.c, &sc), 0);
	KT_EXPECT_EQ(sa, 28u);
	KT_EXPECT_EQ(sb, 29u);
	KT_EXPECT_EQ(sc, 30u);
	// A new SID does not enter the cache; a lookup found by the scan goes
	// to its front, a cache hit moves there, the third entry drops out.
	KT_ASSERT(t.s.cache[0]);
	KT_EXPECT_EQ(t.s.cache[0]->sid, 27u);
	KT_EXPECT(t.s.cache[1] == nullptr);
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &a.c, &sa), 0);
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &b.c, &sb), 0);
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &c.c, &sc), 0);
	KT_EXPECT_EQ(sa, 28u);
	KT_ASSERT(t.s.cache[0] && t.s.cache[1] && t.s.cache[2]);
	KT_EXPECT_EQ(t.s.cache[0]->sid, 30u);
	KT_EXPECT_EQ(t.s.cache[1]->sid, 29u);
	KT_EXPECT_EQ(t.s.cache[2]->sid, 28u);
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &a.c, &sa), 0);
	KT_EXPECT_EQ(sa, 28u);
	KT_EXPECT_EQ(t.s.cache[0]->sid, 28u);
	KT_EXPECT_EQ(t.s.cache[1]->sid, 30u);
	KT_EXPECT_EQ(t.s.cache[2]->sid, 29u);
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &init.c, &sid), 0);
	KT_EXPECT_EQ(sid, 27u);
	KT_EXPECT_EQ(t.s.cache[0]->sid, 27u);
	KT_EXPECT_EQ(t.s.cache[1]->sid, 28u);
	KT_EXPECT_EQ(t.s.cache[2]->sid, 30u);

	// After shutdown known contexts still answer; new ones are refused.
	sidtab_shutdown(&t.s);
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &b.c, &sb), 0);
	KT_EXPECT_EQ(sb, 29u);
	sd = 77;
	KT_EXPECT_EQ(sidtab_context_to_sid(&t.s, &d.c, &sd), -ENOMEM);
	KT_EXPECT_EQ(sd, 0u);
	KT_EXPECT_EQ(t.s.next_sid, 31u);
}

KTEST(sevarno_sidtab, the_last_sid_is_never_given_out)
{
	test_sidtab t;
	KT_ASSERT_EQ(t.rc, 0);
	test_context a(1, 1, 1), b(1, 1, 2);
	KT_ASSERT_EQ(sidtab_insert(&t.s, SIDTAB_SID_LIMIT, &a.c), 0);
	KT_EXPECT_EQ(t.s.next_sid, SIDTAB_SID_LIMIT);
	u32 sid = 5;
	KT_EXPECT_EQ(sidtab_context_to_sid(&t.s, &b.c, &sid), -ENOMEM);
	KT_EXPECT_EQ(sid, 0u);
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &a.c, &sid), 0);
	KT_EXPECT_EQ(sid, SIDTAB_SID_LIMIT);
}

KTEST(sevarno_sidtab, kept_strings_compare_by_string)
{
	test_context k1(0, 0, 0, "a:b:c"), k2(9, 9, 9, "a:b:c"), k3(0, 0, 0, "a:b:d"), plain(0, 0, 0);
	KT_ASSERT(k1.c.str && k2.c.str && k3.c.str);
	KT_EXPECT_EQ(context_cmp(&k1.c, &k2.c), 1);
	KT_EXPECT_EQ(context_cmp(&k1.c, &k3.c), 0);
	KT_EXPECT_EQ(context_cmp(&k1.c, &plain.c), 0);
	KT_EXPECT_EQ(context_cmp(&plain.c, &k1.c), 0);

	test_sidtab t;
	KT_ASSERT_EQ(t.rc, 0);
	unsigned long long seq = ktest_log_seq();
	u32 s1, s2;
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &k1.c, &s1), 0);
	KT_ASSERT_EQ(sidtab_context_to_sid(&t.s, &k2.c, &s2), 0);
	KT_EXPECT_EQ(s1, s2);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SEVarno:  Context a:b:c is not valid (left unmapped)."), 1);
}

KTEST(sevarno_sidtab, contexts_copy_with_their_categories)
{
	test_context a(1, 2, 3);
	a.c.range.level[0].sens = 1;
	a.c.range.level[1].sens = 2;
	KT_ASSERT_EQ(ebitmap_set_bit(&a.c.range.level[0].cat, 4, 1), 0);
	KT_ASSERT_EQ(ebitmap_set_bit(&a.c.range.level[1].cat, 4, 1), 0);
	KT_ASSERT_EQ(ebitmap_set_bit(&a.c.range.level[1].cat, 900, 1), 0);
	test_context b(0, 0, 0);
	KT_ASSERT_EQ(context_cpy(&b.c, &a.c), 0);
	KT_EXPECT_EQ(context_cmp(&a.c, &b.c), 1);
	KT_EXPECT(b.c.range.level[1].cat.node != a.c.range.level[1].cat.node);
	KT_EXPECT_EQ(ebitmap_get_bit(&b.c.range.level[1].cat, 900), 1);
	// One category less is another context.
	KT_ASSERT_EQ(ebitmap_set_bit(&b.c.range.level[1].cat, 900, 0), 0);
	KT_EXPECT_EQ(context_cmp(&a.c, &b.c), 0);
	KT_EXPECT(mls_level_dom(&a.c.range.level[1], &b.c.range.level[1]));
	KT_EXPECT(!mls_level_dom(&b.c.range.level[1], &a.c.range.level[1]));
	KT_EXPECT(mls_level_between(&a.c.range.level[0], &a.c.range.level[0], &a.c.range.level[1]));
	KT_EXPECT(mls_range_contains(&a.c.range, &b.c.range));

	test_context low(0, 0, 0), high(0, 0, 0);
	KT_ASSERT_EQ(mls_context_cpy_low(&low.c, &a.c), 0);
	KT_ASSERT_EQ(mls_context_cpy_high(&high.c, &a.c), 0);
	KT_EXPECT(mls_level_eq(&low.c.range.level[0], &low.c.range.level[1]));
	KT_EXPECT_EQ(low.c.range.level[1].sens, 1u);
	KT_EXPECT_EQ(high.c.range.level[0].sens, 2u);
	KT_EXPECT_EQ(ebitmap_get_bit(&high.c.range.level[0].cat, 900), 1);

	context_destroy(&a.c);
	KT_EXPECT_EQ(a.c.user, 0u);
	KT_EXPECT(a.c.range.level[1].cat.node == nullptr);
}

KTEST(sevarno_sidtab, walk_hand_over_and_destroy)
{
	test_sidtab t;
	KT_ASSERT_EQ(t.rc, 0);
	test_context a(1, 1, 1);
	const u32 sids[] = {1, 3, 129, 200};
	for (u32 sid : sids)
		KT_ASSERT_EQ(sidtab_insert(&t.s, sid, &a.c), 0);
	struct walk {
		u32 seen[8];
		u32 n;
		u32 stop;
	} w = {{}, 0, 200};
	int rc = sidtab_map(
		&t.s,
		[](u32 sid, struct context *, void *args) {
			auto *w = static_cast<walk *>(args);
			w->seen[w->n++] = sid;
			return sid == w->stop ? 7 : 0;
		},
		&w);
	// Chains 1 (1, 129), 3 (3), 72 (200).
	KT_EXPECT_EQ(rc, 7);
	KT_ASSERT_EQ(w.n, 4u);
	KT_EXPECT_EQ(w.seen[0], 1u);
	KT_EXPECT_EQ(w.seen[1], 129u);
	KT_EXPECT_EQ(w.seen[2], 3u);
	KT_EXPECT_EQ(w.seen[3], 200u);

	// The table moves to another head; the old head forgets it.
	struct sidtab other;
	KT_ASSERT_EQ(sidtab_init(&other), 0);
	kfree(other.htable);
	sidtab_shutdown(&t.s);
	sidtab_set(&other, &t.s);
	KT_EXPECT_EQ(other.nel, 4u);
	KT_EXPECT_EQ(other.next_sid, 201u);
	KT_EXPECT_EQ(other.shutdown, 0);
	KT_EXPECT(other.cache[0] == nullptr);
	t.s.htable = nullptr;
	KT_ASSERT(sidtab_search(&other, 129));
	sidtab_destroy(&other);
	KT_EXPECT(other.htable == nullptr);
	KT_EXPECT_EQ(other.nel, 0u);
	KT_EXPECT_EQ(other.next_sid, 1u);
}

constexpr u32 kRaceContexts = 64;

// Both sides ask for the SIDs of the same new contexts, in opposite orders.
struct race {
	struct sidtab *s;
	struct context *contexts;
	u32 sids[kRaceContexts];
	int rc;
	int done;
};

int race_thread(void *arg)
{
	auto *r = static_cast<race *>(arg);
	for (u32 i = kRaceContexts; i-- > 0;) {
		int rc = sidtab_context_to_sid(r->s, &r->contexts[i], &r->sids[i]);
		if (rc)
			r->rc = rc;
	}
	__atomic_store_n(&r->done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

KTEST(sevarno_sidtab, racing_lookups_agree_on_each_new_sid)
{
	test_sidtab t;
	KT_ASSERT_EQ(t.rc, 0);
	static struct context contexts[kRaceContexts];
	for (u32 i = 0; i < kRaceContexts; i++) {
		context_init(&contexts[i]);
		contexts[i].user = 1;
		contexts[i].role = 1;
		contexts[i].type = 100 + i;
	}
	static race r;
	r = {&t.s, contexts, {}, 0, 0};
	int other = ktest_other_online_cpu();
	struct task_struct *task = ktest_start_bound_thread(
		race_thread, &r, "sidtab_race", other >= 0 ? unsigned(other) : unsigned(raw_smp_processor_id()));
	KT_ASSERT(!IS_ERR(task));
	u32 mine[kRaceContexts];
	int rc = 0;
	for (u32 i = 0; i < kRaceContexts; i++)
		rc |= sidtab_context_to_sid(&t.s, &contexts[i], &mine[i]);
	bool finished = ktest_wait_bounded([] { return __atomic_load_n(&r.done, __ATOMIC_ACQUIRE) != 0; });
	kthread_stop(task);
	put_task_struct(task);
	KT_ASSERT(finished);
	KT_EXPECT_EQ(rc, 0);
	KT_EXPECT_EQ(r.rc, 0);
	// One SID per context, and each context got its own.
	KT_EXPECT_EQ(t.s.nel, kRaceContexts);
	KT_EXPECT_EQ(t.s.next_sid, kRaceContexts + 1);
	for (u32 i = 0; i < kRaceContexts; i++) {
		KT_EXPECT_EQ(mine[i], r.sids[i]);
		struct context *c = sidtab_search(&t.s, mine[i]);
		KT_ASSERT(c);
		KT_EXPECT_EQ(c->type, 100 + i);
	}
}

} // namespace
