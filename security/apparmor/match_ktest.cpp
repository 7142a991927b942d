// AppArmor DFAs in the kernel: blobs built from strings unpack through
// the kernel's table memory and match what they were built from; refused
// blobs give -EPROTO (the bounds error with its message); large tables
// come from virtually contiguous memory, zeroed.
#include <asm/pgtable.h>
#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "dfa_ktest_builder.h"
#include "match.h"

namespace {

constexpr int VERIFY = AA_DFA_FLAGS_POLICY | AA_DFA_FLAG_VERIFY_STATES;

const dfa_test_entry kEntries[] = {
	{"/bin/sh", 0, 0x4, 0x1},
	{"/bin/bash", 0, 0x6, 0x2},
	{"/tmp/", 0, 0x2, 0},
	{"/tmp/a\0/tmp/b", 13, 0x1000, 0},
};

// The unpacked DFA of kEntries, released with the test.
struct test_dfa {
	test_dfa() : dfa(dfa_ktest_dfa(kEntries, sizeof(kEntries) / sizeof(kEntries[0]))) {}
	~test_dfa()
	{
		if (!IS_ERR(dfa))
			aa_put_dfa(dfa);
	}
	struct aa_dfa *dfa;
};

// A blob of kEntries in table memory, freed with the test.
struct test_blob {
	test_blob() : size(0), data(dfa_ktest_blob(kEntries, sizeof(kEntries) / sizeof(kEntries[0]), &size)) {}
	~test_blob() { aa_kvfree(data); }
	size_t size; // set while data is made: declared first
	u8 *data;
};

KTEST(apparmor_match, built_dfa_matches_its_strings)
{
	test_dfa t;
	KT_ASSERT(!IS_ERR(t.dfa));
	struct aa_dfa *dfa = t.dfa;
	struct {
		const char *str;
		u32 accept;
		u32 accept2;
	} cases[] = {
		{"/bin/sh", 0x4, 0x1}, {"/bin/bash", 0x6, 0x2}, {"/tmp/", 0x2, 0},
		{"/bin/s", 0, 0},      {"/bin/shell", 0, 0},    {"/etc/passwd", 0, 0},
	};
	for (const auto &c : cases) {
		unsigned int state = aa_dfa_match(dfa, AA_DFA_START, c.str);
		KT_EXPECT_EQ(aa_dfa_accept_of(dfa, state), c.accept);
		KT_EXPECT_EQ(aa_dfa_accept2_of(dfa, state), c.accept2);
		KT_EXPECT_EQ(aa_dfa_match_len(dfa, AA_DFA_START, c.str, static_cast<int>(strlen(c.str))), state);
	}
	// The pair, through the null transition and as one string with its NUL.
	unsigned int state = aa_dfa_next(dfa, aa_dfa_match(dfa, AA_DFA_START, "/tmp/a"), 0);
	KT_EXPECT_EQ(aa_dfa_accept_of(dfa, aa_dfa_match(dfa, state, "/tmp/b")), 0x1000u);
	KT_EXPECT_EQ(aa_dfa_accept_of(dfa, aa_dfa_match_len(dfa, AA_DFA_START, "/tmp/a\0/tmp/b", 13)), 0x1000u);
	KT_EXPECT_EQ(aa_dfa_match(dfa, AA_DFA_START, "/usr"), AA_DFA_NOMATCH);
}

KTEST(apparmor_match, start_state_zero_returns_zero)
{
	test_dfa t;
	KT_ASSERT(!IS_ERR(t.dfa));
	KT_EXPECT_EQ(aa_dfa_match(t.dfa, AA_DFA_NOMATCH, "/bin/sh"), 0u);
	KT_EXPECT_EQ(aa_dfa_match_len(t.dfa, AA_DFA_NOMATCH, "/bin/sh", 7), 0u);
}

KTEST(apparmor_match, refused_blobs_give_eproto)
{
	test_blob b;
	KT_ASSERT(b.data);
	struct {
		const char *name;
		size_t size;
		size_t at; // byte changed, or size for none
		u8 value;
	} cases[] = {
		{"short blob", 15, 15, 0},
		{"bad magic", b.size, 0, 0},
		{"header size beyond the blob", b.size, 4, 0xff},
		{"truncated tables", b.size - 8, b.size, 0},
		{"unknown width of the first table", b.size, 16 + 3, 3},
		{"meta table id in place of accept", b.size, 16 + 1, 6},
	};
	for (const auto &c : cases) {
		u8 saved = c.at < b.size ? b.data[c.at] : 0;
		if (c.at < b.size)
			b.data[c.at] = c.value;
		struct aa_dfa *dfa = aa_dfa_unpack(b.data, c.size, VERIFY);
		KT_EXPECT_EQ(PTR_ERR(dfa), -EPROTO);
		if (!IS_ERR(dfa))
			aa_put_dfa(dfa);
		if (c.at < b.size)
			b.data[c.at] = saved;
	}
	// Unchanged, the blob unpacks.
	struct aa_dfa *dfa = aa_dfa_unpack(b.data, b.size, VERIFY);
	KT_ASSERT(!IS_ERR(dfa));
	aa_put_dfa(dfa);
}

KTEST(apparmor_match, accept_tables_must_match_the_asked_width)
{
	test_blob b;
	KT_ASSERT(b.data);
	// Accept tables of 8-bit elements only: the built 32-bit ones are refused.
	struct aa_dfa *dfa = aa_dfa_unpack(b.data, b.size, AA_DFA_WIDTH_8 | (AA_DFA_WIDTH_8 << AA_DFA_ACCEPT2_SHIFT));
	KT_EXPECT_EQ(PTR_ERR(dfa), -EPROTO);
	if (!IS_ERR(dfa))
		aa_put_dfa(dfa);
}

KTEST(apparmor_match, bounds_error_is_reported)
{
	test_blob b;
	KT_ASSERT(b.data);
	// The start state's window moved far beyond next/check: its index plus
	// 255 is past the transition count. The base table follows the accept
	// table, whose element count is the state count.
	const u32 states = get_be32(b.data + 16 + 8);
	u8 *start_base = b.data + 16 + dfa_ktest_builder::table_size(AA_DFA_WIDTH_32, states) + 12 + 4 * AA_DFA_START;
	start_base[0] = 0;
	start_base[1] = 0xff;
	start_base[2] = 0xff;
	start_base[3] = 0;
	int before = ktest_log_count("AppArmor DFA next/check upper bounds error");
	struct aa_dfa *dfa = aa_dfa_unpack(b.data, b.size, VERIFY);
	KT_EXPECT_EQ(PTR_ERR(dfa), -EPROTO);
	if (!IS_ERR(dfa))
		aa_put_dfa(dfa);
	KT_EXPECT_EQ(ktest_log_count("AppArmor DFA next/check upper bounds error"), before + 1);
	// Without verification the same tables load, and walking them stays in
	// bounds: every step from the start state ends in the no-match state.
	dfa = aa_dfa_unpack(b.data, b.size, AA_DFA_FLAGS_POLICY);
	KT_ASSERT(!IS_ERR(dfa));
	KT_EXPECT_EQ(aa_dfa_match(dfa, AA_DFA_START, "/bin/sh"), AA_DFA_NOMATCH);
	aa_put_dfa(dfa);
}

KTEST(apparmor_match, table_memory)
{
	KT_EXPECT(__aa_kvmalloc(0, GFP_KERNEL) == nullptr);
	struct {
		size_t size;
		bool virtual_memory;
	} cases[] = {{64, false}, {65536, false}, {65537, true}, {1 << 20, true}};
	for (const auto &c : cases) {
		auto *p = static_cast<u8 *>(__aa_kvmalloc(c.size, gfp_t{GFP_KERNEL} | GFP_ZERO));
		KT_ASSERT(p);
		const unsigned long a = reinterpret_cast<unsigned long>(p);
		KT_EXPECT_EQ(a >= VMALLOC_START && a < VMALLOC_END, c.virtual_memory);
		bool zero = true;
		for (size_t i = 0; i < c.size; i++)
			zero = zero && p[i] == 0;
		KT_EXPECT(zero);
		aa_kvfree(p);
	}
}

} // namespace
