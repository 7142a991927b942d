// Conditional policy in the kernel: blocks read from crafted bytes,
// evaluated onto their rules' enabled bits (undefined results disable
// both lists), the conditional part of an access decision, the reader's
// refusals of unknown terms and conflicting type rules, and the boolean
// and block forms written back.
#include <initializer_list>

#include <varno/ktest.h>
#include <varno/ktest_printk.h>
#include <varno/string.h>
#include <uapi/varno/errno.h>

#include "../include/security.h"
#include "conditional.h"
#include "data_ktest_image.h"
#include "policydb.h"

namespace {

constexpr u32 kBools = 12;

// A policy with 5 types, 3 classes and kBools booleans (all false), one
// unconditional rule (type 5 -> 5 : class 3 transition to 5), and an empty
// conditional part; only what the conditional code looks at is set.
struct cond_policy {
	struct policydb p;
	struct cond_bool_datum bools[kBools];
	struct cond_bool_datum *index[kBools];
	bool ready = false;

	cond_policy()
	{
		memset(&p, 0, sizeof(p));
		p.policyvers = POLICYDB_VERSION_MAX;
		p.symtab[SYM_TYPES].nprim = 5;
		p.symtab[SYM_CLASSES].nprim = 3;
		p.symtab[SYM_BOOLS].nprim = kBools;
		for (u32 i = 0; i < kBools; i++) {
			bools[i] = {i + 1, 0};
			index[i] = &bools[i];
		}
		avtab_cache_init();
		cond_policydb_init(&p);
		p.bool_val_to_struct = index;
		if (avtab_alloc(&p.te_avtab, 1))
			return;
		struct avtab_key k = {5, 5, 3, AVTAB_TRANSITION};
		struct avtab_datum d = {5};
		ready = avtab_insert(&p.te_avtab, &k, &d) == 0;
	}
	~cond_policy()
	{
		p.bool_val_to_struct = nullptr; // ours, not the heap's
		cond_policydb_destroy(&p);
		avtab_destroy(&p.te_avtab);
	}
	void set(u32 value, int state) { bools[value - 1].state = state; }
	int read(data_ktest_image &img)
	{
		struct policy_file fp = img.cursor();
		return cond_read_list(&p, &fp);
	}
	struct avtab_node *rule(u16 s, u16 t, u16 c, u16 kind)
	{
		struct avtab_key k = {s, t, c, kind};
		return avtab_search_node(&p.te_cond_avtab, &k);
	}
};

// One block: its state, its terms (kind, value pairs) and two lists of
// new-form rules.
struct rule_item {
	u16 s, t, c, specified;
	u32 data;
};

void block(data_ktest_image &img, int state, std::initializer_list<u32> terms,
	   std::initializer_list<rule_item> true_list, std::initializer_list<rule_item> false_list)
{
	img.le32(u32(state)).le32(u32(terms.size() / 2));
	for (u32 v : terms)
		img.le32(v);
	img.le32(u32(true_list.size()));
	for (const auto &r : true_list)
		img.rule(r.s, r.t, r.c, r.specified, r.data);
	img.le32(u32(false_list.size()));
	for (const auto &r : false_list)
		img.rule(r.s, r.t, r.c, r.specified, r.data);
}

bool enabled(struct avtab_node *n)
{
	return n && (n->key.specified & AVTAB_ENABLED);
}

KTEST(sevarno_cond, evaluation_switches_the_lists)
{
	cond_policy c;
	KT_ASSERT(c.ready);
	data_ktest_image img;
	img.le32(2);
	// A AND B: allow in the true list, audit-allow in the false list.
	block(img, -1, {COND_BOOL, 1, COND_BOOL, 2, COND_AND, 0}, {{1, 2, 1, AVTAB_ALLOWED, 0x1}},
	      {{1, 2, 1, AVTAB_AUDITALLOW, 0x2}});
	// NOT A.
	block(img, -1, {COND_BOOL, 1, COND_NOT, 0}, {{2, 2, 1, AVTAB_ALLOWED, 0x4}}, {});
	KT_ASSERT(!img.overflow);
	KT_ASSERT_EQ(c.read(img), 0);
	struct cond_node *and_block = c.p.cond_list;
	KT_ASSERT(and_block && and_block->next);
	struct cond_node *not_block = and_block->next;
	KT_EXPECT_EQ(and_block->cur_state, -1);

	struct {
		int a, b, want_and, want_not;
	} cases[] = {{1, 1, 1, 0}, {1, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 1}};
	for (const auto &x : cases) {
		c.set(1, x.a);
		c.set(2, x.b);
		KT_EXPECT_EQ(evaluate_cond_node(&c.p, and_block), 0);
		KT_EXPECT_EQ(evaluate_cond_node(&c.p, not_block), 0);
		KT_EXPECT_EQ(and_block->cur_state, x.want_and);
		KT_EXPECT_EQ(not_block->cur_state, x.want_not);
		KT_EXPECT_EQ(enabled(c.rule(1, 2, 1, AVTAB_ALLOWED)), x.want_and == 1);
		KT_EXPECT_EQ(enabled(c.rule(1, 2, 1, AVTAB_AUDITALLOW)), x.want_and == 0);
		KT_EXPECT_EQ(enabled(c.rule(2, 2, 1, AVTAB_ALLOWED)), x.want_not == 1);
	}
}

KTEST(sevarno_cond, undefined_result_disables_both_lists_once)
{
	KtestPrintkUnlimitedGuard unlimited;
	cond_policy c;
	KT_ASSERT(c.ready);
	data_ktest_image img;
	img.le32(1);
	// Eleven booleans overflow the ten-value stack; the rules start enabled.
	block(img, 1,
	      {COND_BOOL, 1, COND_BOOL, 1, COND_BOOL, 1, COND_BOOL, 1, COND_BOOL, 1, COND_BOOL, 1,
	       COND_BOOL, 1, COND_BOOL, 1, COND_BOOL, 1, COND_BOOL, 1, COND_BOOL, 1},
	      {{1, 2, 1, AVTAB_ALLOWED | AVTAB_ENABLED, 0x1}}, {{1, 2, 2, AVTAB_ALLOWED | AVTAB_ENABLED, 0x1}});
	KT_ASSERT(!img.overflow);
	KT_ASSERT_EQ(c.read(img), 0);
	KT_EXPECT(enabled(c.rule(1, 2, 1, AVTAB_ALLOWED)));
	unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(evaluate_cond_node(&c.p, c.p.cond_list), 0);
	KT_EXPECT_EQ(evaluate_cond_node(&c.p, c.p.cond_list), 0);
	KT_EXPECT_EQ(c.p.cond_list->cur_state, -1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SEVarno: expression result was undefined - disabling all rules."), 1);
	KT_EXPECT(!enabled(c.rule(1, 2, 1, AVTAB_ALLOWED)));
	KT_EXPECT(!enabled(c.rule(1, 2, 2, AVTAB_ALLOWED)));
}

KTEST(sevarno_cond, unchanged_state_touches_no_rule)
{
	cond_policy c;
	KT_ASSERT(c.ready);
	data_ktest_image img;
	img.le32(1);
	block(img, 1, {COND_BOOL, 1}, {{1, 2, 1, AVTAB_ALLOWED | AVTAB_ENABLED, 0x1}}, {});
	KT_ASSERT_EQ(c.read(img), 0);
	c.set(1, 1);
	struct avtab_node *n = c.rule(1, 2, 1, AVTAB_ALLOWED);
	KT_ASSERT(n);
	n->key.specified &= u16(~AVTAB_ENABLED);
	KT_EXPECT_EQ(evaluate_cond_node(&c.p, c.p.cond_list), 0);
	KT_EXPECT(!enabled(n));
}

KTEST(sevarno_cond, decisions_take_only_enabled_rules)
{
	cond_policy c;
	KT_ASSERT(c.ready);
	data_ktest_image img;
	img.le32(1);
	block(img, 1, {COND_BOOL, 1},
	      {{1, 2, 1, AVTAB_ALLOWED | AVTAB_ENABLED, 0x5}, {1, 2, 1, AVTAB_AUDITALLOW | AVTAB_ENABLED, 0x2},
	       {1, 2, 1, AVTAB_AUDITDENY, 0x0}, {1, 2, 1, AVTAB_ALLOWED, 0x100}},
	      {});
	KT_ASSERT_EQ(c.read(img), 0);
	struct avtab_key key = {1, 2, 1, AVTAB_AV};
	struct av_decision avd = {0x10, 0, 0xffffffffU, 0, 0};
	cond_compute_av(&c.p.te_cond_avtab, &key, &avd);
	KT_EXPECT_EQ(avd.allowed, 0x15u);
	KT_EXPECT_EQ(avd.auditallow, 0x2u);
	// The disabled audit-deny rule leaves auditdeny as it was.
	KT_EXPECT_EQ(avd.auditdeny, 0xffffffffU);
	// Enabled with mask 0, it clears auditdeny.
	struct avtab_key dk = {1, 2, 1, AVTAB_AUDITDENY};
	struct avtab_node *deny = avtab_search_node(&c.p.te_cond_avtab, &dk);
	KT_ASSERT(deny);
	deny->key.specified |= AVTAB_ENABLED;
	avd = {0, 0, 0xffffffffU, 0, 0};
	cond_compute_av(&c.p.te_cond_avtab, &key, &avd);
	KT_EXPECT_EQ(avd.auditdeny, 0u);
	KT_EXPECT_EQ(avd.allowed, 0x5u);
	// Null arguments change nothing.
	cond_compute_av(nullptr, &key, &avd);
	cond_compute_av(&c.p.te_cond_avtab, nullptr, &avd);
	cond_compute_av(&c.p.te_cond_avtab, &key, nullptr);
	KT_EXPECT_EQ(avd.allowed, 0x5u);
}

struct reject_case {
	const char *what;
	void (*build)(data_ktest_image &img);
	int rc;
	const char *message;
};

KTEST(sevarno_cond, reader_refuses_bad_blocks)
{
	const reject_case cases[] = {
		{"unknown operator",
		 [](data_ktest_image &img) {
			 img.le32(1);
			 block(img, 0, {COND_BOOL, 1, 8, 0}, {}, {});
		 },
		 -EINVAL, "SEVarno: conditional expressions uses unknown operator."},
		{"boolean 0",
		 [](data_ktest_image &img) {
			 img.le32(1);
			 block(img, 0, {COND_BOOL, 0}, {}, {});
		 },
		 -EINVAL, "SEVarno: conditional expressions uses unknown bool."},
		{"boolean above the count",
		 [](data_ktest_image &img) {
			 img.le32(1);
			 block(img, 0, {COND_BOOL, kBools + 1}, {}, {});
		 },
		 -EINVAL, "SEVarno: conditional expressions uses unknown bool."},
		{"type rule outside too",
		 [](data_ktest_image &img) {
			 img.le32(1);
			 block(img, 0, {COND_BOOL, 1}, {{5, 5, 3, AVTAB_TRANSITION, 4}}, {});
		 },
		 -EINVAL, "SEVarno: type rule already exists outside of a conditional."},
		{"type rule in two true lists",
		 [](data_ktest_image &img) {
			 img.le32(2);
			 block(img, 0, {COND_BOOL, 1}, {{1, 2, 1, AVTAB_TRANSITION, 3}}, {});
			 block(img, 0, {COND_BOOL, 2}, {{1, 2, 1, AVTAB_TRANSITION, 4}}, {});
		 },
		 -EINVAL, "SEVarno: conflicting type rules when adding type rule for true."},
		{"type rule in another block's true list",
		 [](data_ktest_image &img) {
			 img.le32(2);
			 block(img, 0, {COND_BOOL, 1}, {{1, 2, 1, AVTAB_TRANSITION, 3}}, {});
			 block(img, 0, {COND_BOOL, 2}, {{3, 3, 1, AVTAB_ALLOWED, 1}},
			       {{1, 2, 1, AVTAB_TRANSITION, 4}});
		 },
		 -EINVAL, "SEVarno: conflicting type rules."},
		{"type rule in another block's true list, this block's true list empty",
		 [](data_ktest_image &img) {
			 img.le32(2);
			 block(img, 0, {COND_BOOL, 1}, {{1, 2, 1, AVTAB_TRANSITION, 3}}, {});
			 block(img, 0, {COND_BOOL, 2}, {}, {{1, 2, 1, AVTAB_TRANSITION, 4}});
		 },
		 -EINVAL, "SEVarno: conflicting type rules."},
		{"type rule a third time",
		 [](data_ktest_image &img) {
			 img.le32(2);
			 block(img, 0, {COND_BOOL, 1}, {{1, 2, 1, AVTAB_TRANSITION, 3}},
			       {{1, 2, 1, AVTAB_TRANSITION, 4}});
			 block(img, 0, {COND_BOOL, 2}, {{3, 3, 1, AVTAB_ALLOWED, 1}},
			       {{1, 2, 1, AVTAB_TRANSITION, 5}});
		 },
		 -EINVAL, "SEVarno: too many conflicting type rules."},
		{"truncated list",
		 [](data_ktest_image &img) {
			 img.le32(1).le32(0).le32(1).le32(COND_BOOL).le32(1).le32(2);
			 img.rule(1, 2, 1, AVTAB_ALLOWED, 1);
		 },
		 -EINVAL, "SEVarno: avtab: truncated entry"},
		{"truncated term", [](data_ktest_image &img) { img.le32(1).le32(0).le32(1).le32(COND_BOOL); },
		 -EINVAL, nullptr},
	};
	for (const auto &x : cases) {
		cond_policy c;
		KT_ASSERT(c.ready);
		data_ktest_image img;
		x.build(img);
		KT_ASSERT(!img.overflow);
		unsigned long long seq = ktest_log_seq();
		int rc = c.read(img);
		if (rc != x.rc)
			ktest_fail_strings(KT_CURRENT, __FILE__, __LINE__, "block", x.what, "");
		KT_EXPECT_EQ(rc, x.rc);
		KT_EXPECT(c.p.cond_list == nullptr);
		if (x.message)
			KT_EXPECT_EQ(ktest_log_records_since(seq, x.message), 1);
	}

	// A type rule in both lists of one block is accepted.
	cond_policy c;
	KT_ASSERT(c.ready);
	data_ktest_image img;
	img.le32(1);
	block(img, 0, {COND_BOOL, 1}, {{1, 2, 1, AVTAB_TRANSITION, 3}}, {{1, 2, 1, AVTAB_TRANSITION, 4}});
	KT_EXPECT_EQ(c.read(img), 0);
	KT_ASSERT(c.p.cond_list);
	KT_EXPECT_EQ(c.p.te_cond_avtab.nel, 2u);
}

KTEST(sevarno_cond, booleans_are_read_and_written)
{
	struct symtab bools;
	KT_ASSERT_EQ(symtab_init(&bools, 16), 0);
	cond_policy c;
	struct {
		u32 value, state, len;
		const char *name;
		int rc;
	} cases[] = {
		{1, 1, 7, "httpd_x", 0},
		{2, 0, 4, "ftpd", 0},
		{3, 2, 4, "bad1", -EINVAL},
		{3, 0, 4, "ftpd", -EEXIST},
		{3, 0, 9, "shrt", -EINVAL},
		{3, 0, 0xffffffffU, "", -EINVAL},
	};
	for (const auto &x : cases) {
		data_ktest_image img;
		img.le32(x.value).le32(x.state).le32(x.len);
		for (const char *p = x.name; *p; p++)
			img.u8s(u8(*p), 1);
		struct policy_file fp = img.cursor();
		KT_EXPECT_EQ(cond_read_bool(&c.p, bools.table, &fp), x.rc);
	}
	KT_EXPECT_EQ(bools.table->nel, 2u);
	auto *b = static_cast<struct cond_bool_datum *>(hashtab_search(bools.table, "httpd_x"));
	KT_ASSERT(b);
	KT_EXPECT_EQ(b->value, 1u);
	KT_EXPECT_EQ(b->state, 1);

	unsigned char out[32] = {};
	struct policy_file wp = {reinterpret_cast<char *>(out), sizeof(out)};
	struct policy_data pd = {&c.p, &wp};
	char name[] = "httpd_x";
	KT_ASSERT_EQ(cond_write_bool(name, b, &pd), 0);
	const unsigned char want[] = {1, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 'h', 't', 't', 'p', 'd', '_', 'x'};
	KT_EXPECT_EQ(sizeof(out) - wp.len, sizeof(want));
	KT_EXPECT_EQ(memcmp(out, want, sizeof(want)), 0);

	hashtab_map(bools.table, cond_destroy_bool, nullptr);
	hashtab_destroy(bools.table);
}

KTEST(sevarno_cond, blocks_are_written_as_they_stand)
{
	cond_policy c;
	KT_ASSERT(c.ready);
	data_ktest_image img;
	img.le32(1);
	block(img, 0, {COND_BOOL, 1, COND_BOOL, 2, COND_OR, 0},
	      {{1, 2, 1, AVTAB_ALLOWED, 0x1}, {1, 2, 1, AVTAB_TRANSITION, 3}},
	      {{1, 2, 1, AVTAB_AUDITALLOW | AVTAB_ENABLED, 0x2}});
	KT_ASSERT(!img.overflow);
	KT_ASSERT_EQ(c.read(img), 0);

	unsigned char out[256] = {};
	struct policy_file wp = {reinterpret_cast<char *>(out), sizeof(out)};
	KT_ASSERT_EQ(cond_write_list(&c.p, c.p.cond_list, &wp), 0);
	KT_EXPECT_EQ(sizeof(out) - wp.len, img.len);
	KT_EXPECT_EQ(memcmp(out, img.bytes, img.len), 0);

	// After a boolean change the present state and enabled bits are written.
	c.set(2, 1);
	KT_ASSERT_EQ(evaluate_cond_node(&c.p, c.p.cond_list), 0);
	data_ktest_image want;
	want.le32(1);
	block(want, 1, {COND_BOOL, 1, COND_BOOL, 2, COND_OR, 0},
	      {{1, 2, 1, AVTAB_ALLOWED | AVTAB_ENABLED, 0x1}, {1, 2, 1, AVTAB_TRANSITION | AVTAB_ENABLED, 3}},
	      {{1, 2, 1, AVTAB_AUDITALLOW, 0x2}});
	wp = {reinterpret_cast<char *>(out), sizeof(out)};
	KT_ASSERT_EQ(cond_write_list(&c.p, c.p.cond_list, &wp), 0);
	KT_EXPECT_EQ(sizeof(out) - wp.len, want.len);
	KT_EXPECT_EQ(memcmp(out, want.bytes, want.len), 0);
}

} // namespace
