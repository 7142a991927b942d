// The arithmetic under the SEVarno security server's data structures:
// bitmap node geometry and the file reader's entry checks, the symbol name
// hash, the access vector table's bucket count, hash, key order and kind
// checks, conditional expression evaluation and term checks, and the SID
// table's chain index.
#include <gtest/gtest.h>

#include <vector>

#include "../../security/sevarno/ss/avtab_rules.h"
#include "../../security/sevarno/ss/cond_rules.h"
#include "../../security/sevarno/ss/ebitmap_rules.h"
#include "../../security/sevarno/ss/sidtab_rules.h"
#include "../../security/sevarno/ss/symtab_rules.h"

namespace {

TEST(sevarno_ebitmap_rules, node_geometry)
{
	struct Case {
		u32 bit, start, index, offset;
	} cases[] = {
		{0, 0, 0, 0}, {63, 0, 0, 63}, {64, 0, 1, 0}, {383, 0, 5, 63},
		{384, 384, 0, 0}, {767, 384, 5, 63}, {1000, 768, 3, 40},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.bit);
		EXPECT_EQ(ebitmap_node_start(c.bit), c.start);
		EXPECT_EQ(ebitmap_node_index(c.bit, c.start), c.index);
		EXPECT_EQ(ebitmap_node_offset(c.bit, c.start), c.offset);
		EXPECT_TRUE(ebitmap_node_covers(c.start, c.bit));
	}
	EXPECT_FALSE(ebitmap_node_covers(384, 383));
	EXPECT_FALSE(ebitmap_node_covers(0, 384));
	EXPECT_FALSE(ebitmap_node_covers(0xffffff80U, 0xffffff7fU));
}

TEST(sevarno_ebitmap_rules, file_high_bit_rounds_to_whole_nodes)
{
	EXPECT_EQ(ebitmap_round_highbit(0), 0u);
	EXPECT_EQ(ebitmap_round_highbit(1), 384u);
	EXPECT_EQ(ebitmap_round_highbit(384), 384u);
	EXPECT_EQ(ebitmap_round_highbit(385), 768u);
	// Near the top the rounding stays within 32 bits.
	EXPECT_EQ(ebitmap_round_highbit(0xffffffffU), ebitmap_node_start(0xffffffffU));
	EXPECT_EQ(ebitmap_round_highbit(0xffffffffU) % EBITMAP_SIZE, 0u);
}

TEST(sevarno_ebitmap_rules, only_bits_whose_node_ends_within_32_bits_are_storable)
{
	// The node of 0xfffffeff ends at 0xffffff00; the next node would end
	// past 2^32.
	EXPECT_EQ(EBITMAP_HIGHBIT_LIMIT, 0xffffff00U);
	EXPECT_TRUE(ebitmap_bit_storable(0));
	EXPECT_TRUE(ebitmap_bit_storable(0xfffffeffUL));
	EXPECT_FALSE(ebitmap_bit_storable(0xffffff00UL));
	EXPECT_FALSE(ebitmap_bit_storable(0xffffffffUL));
	EXPECT_FALSE(ebitmap_bit_storable(0x100000000UL));
}

TEST(sevarno_ebitmap_rules, entry_start_bits)
{
	struct Case {
		u32 start, highbit;
		EbitmapEntryCheck want;
	} cases[] = {
		{0, 384, EbitmapEntryCheck::ok},
		{320, 384, EbitmapEntryCheck::ok},
		{384, 384, EbitmapEntryCheck::beyond_end},
		{32, 384, EbitmapEntryCheck::misaligned},
		{1, 768, EbitmapEntryCheck::misaligned},
		{704, 768, EbitmapEntryCheck::ok},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ebitmap_check_entry(c.start, c.highbit), c.want) << c.start;
}

TEST(sevarno_ebitmap_rules, writer_units)
{
	EXPECT_EQ(ebitmap_unit_start(5), 0u);
	EXPECT_EQ(ebitmap_unit_start(130), 128u);
	// Only bit 5 set: high bit 64.
	EXPECT_EQ(ebitmap_write_highbit(5), 64u);
	EXPECT_EQ(ebitmap_write_highbit(63), 64u);
	EXPECT_EQ(ebitmap_write_highbit(64), 128u);
	EXPECT_EQ(ebitmap_word_last_bit(1), 0u);
	EXPECT_EQ(ebitmap_word_last_bit(0x20), 5u);
	EXPECT_EQ(ebitmap_word_last_bit(1ULL << 63), 63u);
}

TEST(sevarno_symtab_rules, name_hash)
{
	EXPECT_EQ(symtab_name_hash("", 16), 0u);
	// 0x80 is -128 as a signed byte: 0xffffff80 AND 15 = 0.
	EXPECT_EQ(symtab_name_hash("\x80", 16), 0u);
	EXPECT_EQ(symtab_name_hash("\x80", 512), 0x180u);
	// "ab": ((0 rotl 4) ^ 'a') rotl 4 ^ 'b' = 0x610 ^ 0x62 = 0x672.
	EXPECT_EQ(symtab_name_hash("ab", 0x1000), 0x672u);
	EXPECT_EQ(symtab_name_hash("ab", 16), 0x2u);
	// The rotation carries the top nibble round: nine bytes of 0x0f.
	u32 v = 0;
	for (int i = 0; i < 9; i++)
		v = ((v << 4) | (v >> 28)) ^ 0x0f;
	EXPECT_EQ(symtab_name_hash("\x0f\x0f\x0f\x0f\x0f\x0f\x0f\x0f\x0f", 0x80000000U), v & 0x7fffffffU);
}

TEST(sevarno_avtab_rules, bucket_count)
{
	struct Case {
		u32 nrules, nslot;
	} cases[] = {
		{0, 0}, {1, 2}, {2, 4}, {3, 4}, {4, 2}, {7, 2}, {8, 4}, {1000, 256},
		{100000, 2048}, {0xffffffffU, 2048},
	};
	for (const auto &c : cases)
		EXPECT_EQ(avtab_nslot_for(c.nrules), c.nslot) << c.nrules;
}

TEST(sevarno_avtab_rules, hash_and_order)
{
	EXPECT_EQ(avtab_hash_of(0, 0, 3, 3), 3);
	EXPECT_EQ(avtab_hash_of(1, 1, 1, 0x7ff), (1 + (1 << 2) + (1 << 9)) & 0x7ff);
	// Computed on 16-bit values: the source's high bits shift out.
	EXPECT_EQ(avtab_hash_of(0x8000, 0, 0, 0xffff), 0);
	EXPECT_EQ(avtab_hash_of(0x4000, 0x4000, 0, 0xffff), 0);
	EXPECT_LT(avtab_key_order(1, 9, 9, 2, 0, 0), 0);
	EXPECT_LT(avtab_key_order(1, 1, 9, 1, 2, 0), 0);
	EXPECT_GT(avtab_key_order(1, 1, 3, 1, 1, 2), 0);
	EXPECT_EQ(avtab_key_order(4, 5, 6, 4, 5, 6), 0);
}

TEST(sevarno_avtab_rules, kind_checks)
{
	EXPECT_FALSE(avtab_single_kind(0x0003));
	EXPECT_FALSE(avtab_single_kind(0x0000));
	EXPECT_FALSE(avtab_single_kind(AVTAB_ENABLED));
	EXPECT_TRUE(avtab_single_kind(0x8001));
	for (u16 kind : avtab_old_form_kinds)
		EXPECT_TRUE(avtab_single_kind(kind));
	EXPECT_TRUE(avtab_kinds_overlap(0x8001, 0x0001));
	EXPECT_FALSE(avtab_kinds_overlap(0x8001, 0x8002));
	EXPECT_EQ(avtab_check_old_kinds(0x80000005U), AvtabOldKinds::ok);
	EXPECT_EQ(avtab_check_old_kinds(0x80000000U), AvtabOldKinds::null_entry);
	EXPECT_EQ(avtab_check_old_kinds(0x11), AvtabOldKinds::both);
	unsigned char b[2];
	avtab_put_le16(b, 0x8001);
	EXPECT_EQ(b[0], 0x01);
	EXPECT_EQ(b[1], 0x80);
	EXPECT_EQ(avtab_le16_at(b), 0x8001);
}

// An expression for the tests: kinds and boolean values, and the states.
struct Term {
	u32 kind, value;
};

int eval(const std::vector<Term> &terms, const std::vector<int> &states)
{
	if (terms.empty())
		return cond_evaluate(
			static_cast<const Term *>(nullptr), [](const Term *) { return static_cast<const Term *>(nullptr); },
			[](const Term *t) { return t->kind; }, [](const Term *) { return 0; });
	const Term *end = terms.data() + terms.size();
	return cond_evaluate(
		terms.data(), [end](const Term *t) { return t + 1 == end ? nullptr : t + 1; },
		[](const Term *t) { return t->kind; },
		[&states](const Term *t) { return t->value - 1 < states.size() ? states[t->value - 1] : -1; });
}

TEST(sevarno_cond_rules, evaluation)
{
	for (int a = 0; a < 2; a++) {
		for (int b = 0; b < 2; b++) {
			std::vector<int> st = {a, b};
			EXPECT_EQ(eval({{COND_BOOL, 1}, {COND_BOOL, 2}, {COND_AND, 0}}, st), a & b);
			EXPECT_EQ(eval({{COND_BOOL, 1}, {COND_BOOL, 2}, {COND_OR, 0}}, st), a | b);
			EXPECT_EQ(eval({{COND_BOOL, 1}, {COND_BOOL, 2}, {COND_XOR, 0}}, st), a ^ b);
			EXPECT_EQ(eval({{COND_BOOL, 1}, {COND_BOOL, 2}, {COND_EQ, 0}}, st), a == b);
			EXPECT_EQ(eval({{COND_BOOL, 1}, {COND_BOOL, 2}, {COND_NEQ, 0}}, st), a != b);
			EXPECT_EQ(eval({{COND_BOOL, 1}, {COND_NOT, 0}}, st), !a);
		}
	}
	// Values left above the bottom are ignored.
	EXPECT_EQ(eval({{COND_BOOL, 1}, {COND_BOOL, 2}}, {1, 0}), 1);
}

TEST(sevarno_cond_rules, malformed_expressions_are_undefined)
{
	std::vector<Term> ten(10, Term{COND_BOOL, 1});
	EXPECT_EQ(eval(ten, {1}), 1);
	std::vector<Term> eleven(11, Term{COND_BOOL, 1});
	EXPECT_EQ(eval(eleven, {1}), -1);
	EXPECT_EQ(eval({{COND_NOT, 0}}, {1}), -1);
	EXPECT_EQ(eval({{COND_BOOL, 1}, {COND_AND, 0}}, {1}), -1);
	EXPECT_EQ(eval({{COND_BOOL, 1}, {8, 0}}, {1}), -1);
	EXPECT_EQ(eval({}, {}), -1);
	EXPECT_EQ(eval({{COND_BOOL, 3}}, {1}), -1);
}

TEST(sevarno_cond_rules, term_checks)
{
	EXPECT_EQ(cond_check_term(COND_BOOL, 1, 1), CondTermCheck::ok);
	EXPECT_EQ(cond_check_term(COND_AND, 0, 0), CondTermCheck::ok);
	EXPECT_EQ(cond_check_term(8, 0, 1), CondTermCheck::unknown_operator);
	EXPECT_EQ(cond_check_term(0, 0, 1), CondTermCheck::unknown_operator);
	EXPECT_EQ(cond_check_term(COND_BOOL, 0, 1), CondTermCheck::unknown_bool);
	EXPECT_EQ(cond_check_term(COND_BOOL, 2, 1), CondTermCheck::unknown_bool);
	EXPECT_EQ(cond_check_term(COND_NOT, 2, 1), CondTermCheck::unknown_bool);
}

TEST(sevarno_sidtab_rules, chain_index)
{
	EXPECT_EQ(sidtab_hash(2), 2u);
	EXPECT_EQ(sidtab_hash(130), 2u);
	EXPECT_EQ(sidtab_hash(258), 2u);
	EXPECT_EQ(sidtab_hash(127), 127u);
	EXPECT_EQ(sidtab_hash(128), 0u);
}

} // namespace
