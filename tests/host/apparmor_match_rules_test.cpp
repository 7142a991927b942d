// AppArmor DFA blobs: a built blob unpacks, passes the checks and matches
// what it was built from; every refused header, width, id, size, count and
// index is refused; walks stay inside tables that were never verified.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../security/apparmor/dfa_ktest_builder.h"
#include "../../security/apparmor/match_rules.h"

namespace {

using namespace aa_match_rules;

constexpr int VERIFY = AA_DFA_FLAGS_POLICY | AA_DFA_FLAG_VERIFY_STATES;

// Unpacked tables, freed with the C library.
struct Tables {
	struct table_header *t[AA_DFA_TABLE_SLOTS] = {};
	u16 hflags = 0;
	Tables() = default;
	Tables(const Tables &) = delete;
	~Tables()
	{
		for (auto *p : t)
			free(p);
	}
};

int unpack(const std::vector<u8> &blob, int flags, Tables &tables)
{
	auto alloc = [](size_t n) { return calloc(1, n); };
	int err = unpack_tables(blob.data(), blob.size(), flags, tables.t, &tables.hflags, alloc);
	if (!err)
		err = check_table_set(tables.t, flags);
	if (!err && (flags & AA_DFA_FLAG_VERIFY_STATES) && verify_states(tables.t) != StateCheck::ok)
		err = -EPROTO;
	return err;
}

std::vector<u8> build(const std::vector<dfa_test_entry> &entries)
{
	std::vector<u8> blob(dfa_ktest_builder::blob_size(entries.data(), entries.size()));
	EXPECT_EQ(dfa_ktest_builder::build_blob(entries.data(), entries.size(), blob.data(), blob.size()),
		  blob.size());
	return blob;
}

const std::vector<dfa_test_entry> kPaths = {
	{"/bin/sh", 0, 0x11, 0x1},
	{"/bin/bash", 0, 0x22, 0x2},
	{"/etc/", 0, 0x44, 0x4},
	{"link\0target", 11, 0x1000, 0},
};

u32 accept_of(const Tables &t, unsigned int state)
{
	return accept_entry(t.t[AA_DFA_ACCEPT], state);
}

TEST(apparmor_match_rules, built_blob_unpacks_and_matches)
{
	Tables t;
	ASSERT_EQ(unpack(build(kPaths), VERIFY, t), 0);
	Walk w = walk_of(t.t);
	struct Case {
		const char *str;
		size_t len;
		u32 accept;
	} cases[] = {
		{"/bin/sh", 7, 0x11},  {"/bin/bash", 9, 0x22}, {"/etc/", 5, 0x44}, {"/bin/", 5, 0},
		{"/bin/shx", 8, 0},    {"/etc/passwd", 11, 0}, {"", 0, 0},          {"link\0target", 11, 0x1000},
		{"link\0targ", 9, 0},
	};
	for (const Case &c : cases) {
		unsigned int s = match_len(w, AA_DFA_START, c.str, c.len);
		EXPECT_EQ(accept_of(t, s), c.accept) << c.str;
	}
	// Strings that leave the trie end in the no-match state, which absorbs.
	EXPECT_EQ(match_string(w, AA_DFA_START, "/usr/bin"), AA_DFA_NOMATCH);
	EXPECT_EQ(match_string(w, AA_DFA_START, "/bin/sh"), match_len(w, AA_DFA_START, "/bin/sh", 7));
	// The null transition steps from one half of a pair to the other.
	unsigned int s = match_string(w, AA_DFA_START, "link");
	s = step(w, s, 0);
	EXPECT_EQ(accept_of(t, match_string(w, s, "target")), 0x1000u);
}

TEST(apparmor_match_rules, start_state_zero_matches_nothing)
{
	Tables t;
	ASSERT_EQ(unpack(build(kPaths), VERIFY, t), 0);
	Walk w = walk_of(t.t);
	EXPECT_EQ(match_string(w, AA_DFA_NOMATCH, "/bin/sh"), AA_DFA_NOMATCH);
	EXPECT_EQ(match_len(w, AA_DFA_NOMATCH, "/bin/sh", 7), AA_DFA_NOMATCH);
}

TEST(apparmor_match_rules, header_fields)
{
	std::vector<u8> blob = build(kPaths);
	blob[12] = 0x12;
	blob[13] = 0x34;
	Tables t;
	ASSERT_EQ(unpack(blob, VERIFY, t), 0);
	EXPECT_EQ(t.hflags, 0x1234);
}

// Offsets of the built blob's tables, found by walking it.
size_t table_offset(const std::vector<u8> &blob, int slot)
{
	size_t pos = get_be32(blob.data() + 4);
	while (pos < blob.size()) {
		if (get_be16(&blob[pos]) == slot + 1)
			return pos;
		pos += table_blob_size(get_be16(&blob[pos + 2]), get_be32(&blob[pos + 8]));
	}
	return 0;
}

void put16(std::vector<u8> &b, size_t at, u16 v)
{
	b[at] = static_cast<u8>(v >> 8);
	b[at + 1] = static_cast<u8>(v);
}

void put32(std::vector<u8> &b, size_t at, u32 v)
{
	put16(b, at, static_cast<u16>(v >> 16));
	put16(b, at + 2, static_cast<u16>(v));
}

// Appends a table with the given header and count elements of zero.
void append_table(std::vector<u8> &b, u16 id, u16 width, u32 count)
{
	size_t at = b.size();
	b.resize(at + table_blob_size(width, count), 0);
	put16(b, at, id);
	put16(b, at + 2, width);
	put32(b, at + 8, count);
}

TEST(apparmor_match_rules, refused_blobs)
{
	const std::vector<u8> good = build(kPaths);
	struct Case {
		const char *name;
		void (*mutate)(std::vector<u8> &);
		int flags;
	} cases[] = {
		{"shorter than 16 bytes", [](std::vector<u8> &b) { b.resize(15); }, VERIFY},
		{"bad magic", [](std::vector<u8> &b) { b[0] ^= 1; }, VERIFY},
		{"header size beyond the blob", [](std::vector<u8> &b) { put32(b, 4, static_cast<u32>(b.size() + 1)); },
		 VERIFY},
		{"trailing bytes shorter than a table header", [](std::vector<u8> &b) { b.resize(b.size() + 8, 0); },
		 VERIFY},
		{"unknown width code",
		 [](std::vector<u8> &b) { put16(b, table_offset(b, AA_DFA_BASE) + 2, 3); }, VERIFY},
		{"table longer than the blob",
		 [](std::vector<u8> &b) {
			 size_t at = table_offset(b, AA_DFA_NEXT);
			 put32(b, at + 8, get_be32(&b[at + 8]) + 8);
		 },
		 VERIFY},
		{"meta table", [](std::vector<u8> &b) { append_table(b, AA_DFA_META + 1, AA_DFA_WIDTH_32, 1); }, VERIFY},
		{"table id 0", [](std::vector<u8> &b) { append_table(b, 0, AA_DFA_WIDTH_8, 1); }, VERIFY},
		{"table id 9", [](std::vector<u8> &b) { append_table(b, 9, AA_DFA_WIDTH_8, 1); }, VERIFY},
		{"base given twice",
		 [](std::vector<u8> &b) {
			 size_t at = table_offset(b, AA_DFA_BASE);
			 size_t len = table_blob_size(AA_DFA_WIDTH_32, get_be32(&b[at + 8]));
			 std::vector<u8> copy(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
			 b.insert(b.end(), copy.begin(), copy.end());
		 },
		 VERIFY},
		{"16-bit accept table under 32-bit flags",
		 [](std::vector<u8> &b) {
			 size_t at = table_offset(b, AA_DFA_ACCEPT);
			 put16(b, at + 2, AA_DFA_WIDTH_16);
			 // Drop the room the wider elements took, so that the tables
			 // still use up the blob exactly.
			 u32 n = get_be32(&b[at + 8]);
			 size_t old_len = table_blob_size(AA_DFA_WIDTH_32, n), new_len = table_blob_size(AA_DFA_WIDTH_16, n);
			 b.erase(b.begin() + static_cast<long>(at + new_len), b.begin() + static_cast<long>(at + old_len));
		 },
		 VERIFY},
		{"16-bit base", [](std::vector<u8> &b) {
			 size_t at = table_offset(b, AA_DFA_BASE);
			 u32 n = get_be32(&b[at + 8]);
			 put16(b, at + 2, AA_DFA_WIDTH_16);
			 b.erase(b.begin() + static_cast<long>(at + table_blob_size(AA_DFA_WIDTH_16, n)),
				 b.begin() + static_cast<long>(at + table_blob_size(AA_DFA_WIDTH_32, n)));
		 }, VERIFY},
		{"equivalence table of 255 entries",
		 [](std::vector<u8> &b) { put32(b, table_offset(b, AA_DFA_EQUIV) + 8, 255); }, VERIFY},
	};
	for (const Case &c : cases) {
		std::vector<u8> b = good;
		c.mutate(b);
		Tables t;
		EXPECT_EQ(unpack(b, c.flags, t), -EPROTO) << c.name;
	}
}

// The table-set rules on hand-made sets.
TEST(apparmor_match_rules, table_set_rules)
{
	auto make = [](u16 width, u32 count) {
		auto *t = static_cast<struct table_header *>(calloc(1, sizeof(struct table_header) + count * width));
		t->td_flags = width;
		t->td_lolen = count;
		return t;
	};
	struct Case {
		const char *name;
		u32 accept, base, check, dflt, equiv, accept2, next; // 0: absent (equiv: 0 absent)
		int flags;
		int result;
	} cases[] = {
		{"complete", 3, 3, 512, 3, 256, 3, 512, AA_DFA_FLAGS_POLICY, 0},
		{"without accept tables when none asked", 0, 3, 512, 3, 0, 0, 512, 0, 0},
		{"accept missing", 0, 3, 512, 3, 0, 3, 512, AA_DFA_FLAGS_POLICY, -EPROTO},
		{"accept 2 missing", 3, 3, 512, 3, 0, 0, 512, AA_DFA_FLAGS_POLICY, -EPROTO},
		{"accept count differs", 2, 3, 512, 3, 0, 3, 512, AA_DFA_FLAGS_POLICY, -EPROTO},
		{"base missing", 3, 0, 512, 3, 0, 3, 512, AA_DFA_FLAGS_POLICY, -EPROTO},
		{"check missing", 3, 3, 0, 3, 0, 3, 512, AA_DFA_FLAGS_POLICY, -EPROTO},
		{"default missing", 3, 3, 512, 0, 0, 3, 512, AA_DFA_FLAGS_POLICY, -EPROTO},
		{"next missing", 3, 3, 512, 3, 0, 3, 0, AA_DFA_FLAGS_POLICY, -EPROTO},
		{"default count differs", 3, 3, 512, 4, 0, 3, 512, AA_DFA_FLAGS_POLICY, -EPROTO},
		{"next and check differ", 3, 3, 511, 3, 0, 3, 512, AA_DFA_FLAGS_POLICY, -EPROTO},
		{"equivalence of 255", 3, 3, 512, 3, 255, 3, 512, AA_DFA_FLAGS_POLICY, -EPROTO},
	};
	for (const Case &c : cases) {
		Tables t;
		if (c.accept)
			t.t[AA_DFA_ACCEPT] = make(4, c.accept);
		if (c.base)
			t.t[AA_DFA_BASE] = make(4, c.base);
		if (c.check)
			t.t[AA_DFA_CHECK] = make(2, c.check);
		if (c.dflt)
			t.t[AA_DFA_DEFAULT] = make(2, c.dflt);
		if (c.equiv)
			t.t[AA_DFA_EQUIV] = make(1, c.equiv);
		if (c.accept2)
			t.t[AA_DFA_ACCEPT2] = make(4, c.accept2);
		if (c.next)
			t.t[AA_DFA_NEXT] = make(2, c.next);
		EXPECT_EQ(check_table_set(t.t, c.flags), c.result) << c.name;
	}
}

TEST(apparmor_match_rules, width_rules)
{
	struct Case {
		int slot;
		u16 width;
		int flags;
		bool allowed;
	} cases[] = {
		{AA_DFA_ACCEPT, 4, AA_DFA_FLAGS_POLICY, true},  {AA_DFA_ACCEPT, 2, AA_DFA_FLAGS_POLICY, false},
		{AA_DFA_ACCEPT, 2, 0x2, true},                  {AA_DFA_ACCEPT2, 4, AA_DFA_FLAGS_POLICY, true},
		{AA_DFA_ACCEPT2, 4, 0x4, false},                {AA_DFA_ACCEPT2, 1, 0x40, true},
		{AA_DFA_BASE, 4, 0, true},                      {AA_DFA_BASE, 2, 0, false},
		{AA_DFA_CHECK, 2, 0, true},                     {AA_DFA_CHECK, 4, 0, false},
		{AA_DFA_DEFAULT, 2, 0, true},                   {AA_DFA_NEXT, 2, 0, true},
		{AA_DFA_NEXT, 1, 0, false},                     {AA_DFA_EQUIV, 1, 0, true},
		{AA_DFA_EQUIV, 2, 0, false},                    {AA_DFA_META, 4, 0, false},
		{AA_DFA_META, 1, 0xfff, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(width_allowed(c.slot, c.width, c.flags), c.allowed) << c.slot << " " << c.width;
}

// A hand-made set with 2 states: the state checks.
TEST(apparmor_match_rules, state_checks)
{
	auto set = [](Tables &t, u32 states, u32 transitions) {
		t.t[AA_DFA_BASE] = static_cast<struct table_header *>(calloc(1, 12 + 4 * states));
		t.t[AA_DFA_BASE]->td_lolen = states;
		t.t[AA_DFA_DEFAULT] = static_cast<struct table_header *>(calloc(1, 12 + 2 * states));
		t.t[AA_DFA_DEFAULT]->td_lolen = states;
		t.t[AA_DFA_NEXT] = static_cast<struct table_header *>(calloc(1, 12 + 2 * transitions));
		t.t[AA_DFA_NEXT]->td_lolen = transitions;
		t.t[AA_DFA_CHECK] = static_cast<struct table_header *>(calloc(1, 12 + 2 * transitions));
		t.t[AA_DFA_CHECK]->td_lolen = transitions;
	};
	auto base = [](Tables &t) { return reinterpret_cast<u32 *>(t.t[AA_DFA_BASE]->td_data); };
	auto u16s = [](Tables &t, int slot) { return reinterpret_cast<u16 *>(t.t[slot]->td_data); };
	{
		Tables t;
		set(t, 2, 257);
		base(t)[1] = 1;
		EXPECT_EQ(verify_states(t.t), StateCheck::ok);
	}
	{
		Tables t;
		set(t, 2, 257);
		base(t)[1] = 2; // 2 + 255 reaches the transition count
		EXPECT_EQ(verify_states(t.t), StateCheck::window_out_of_bounds);
	}
	{
		Tables t;
		set(t, 2, 257);
		base(t)[1] = 0xFF000001; // only the low 24 bits index
		EXPECT_EQ(verify_states(t.t), StateCheck::ok);
	}
	{
		Tables t;
		set(t, 2, 257);
		u16s(t, AA_DFA_DEFAULT)[1] = 2;
		EXPECT_EQ(verify_states(t.t), StateCheck::default_out_of_range);
	}
	{
		Tables t;
		set(t, 2, 257);
		u16s(t, AA_DFA_NEXT)[256] = 2;
		EXPECT_EQ(verify_states(t.t), StateCheck::target_out_of_range);
	}
	{
		Tables t;
		set(t, 2, 257);
		u16s(t, AA_DFA_CHECK)[3] = 7;
		EXPECT_EQ(verify_states(t.t), StateCheck::target_out_of_range);
	}
	{
		Tables t;
		set(t, 0, 0);
		EXPECT_EQ(verify_states(t.t), StateCheck::ok);
	}
	{
		Tables t;
		set(t, 0, 4);
		EXPECT_EQ(verify_states(t.t), StateCheck::transitions_without_states);
	}
}

// Without the state checks, a window beyond the transitions and a default
// beyond the states neither read outside the tables nor reach a state that
// does not exist.
TEST(apparmor_match_rules, unverified_walk_stays_in_tables)
{
	std::vector<u8> blob = build(kPaths);
	size_t at = table_offset(blob, AA_DFA_BASE);
	put32(blob, at + 12 + 4 * 1, 0xFFFFFF); // start state's window far beyond next/check
	size_t d = table_offset(blob, AA_DFA_DEFAULT);
	put16(blob, d + 12 + 2 * 1, 0xFFFF); // and its default beyond the states
	Tables t;
	ASSERT_EQ(unpack(blob, AA_DFA_FLAGS_POLICY, t), 0);
	Walk w = walk_of(t.t);
	EXPECT_EQ(step(w, AA_DFA_START, '/'), 0xFFFFu);
	EXPECT_EQ(match_string(w, AA_DFA_START, "/bin/sh"), AA_DFA_NOMATCH);
	// The state beyond the tables accepts nothing, in either accept table.
	EXPECT_EQ(accept_entry(t.t[AA_DFA_ACCEPT], 0xFFFF), 0u);
	EXPECT_EQ(accept_entry(t.t[AA_DFA_ACCEPT2], 0xFFFF), 0u);
	EXPECT_EQ(accept_entry(t.t[AA_DFA_ACCEPT], t.t[AA_DFA_ACCEPT]->td_lolen), 0u);
	EXPECT_EQ(accept_entry(nullptr, AA_DFA_START), 0u);
	Tables v;
	EXPECT_EQ(unpack(blob, VERIFY, v), -EPROTO);
}

TEST(apparmor_match_rules, builder_limits)
{
	std::vector<char> big(70000, 'a');
	big.back() = 0;
	dfa_test_entry e{big.data(), 0, 1, 0};
	EXPECT_EQ(dfa_ktest_builder::blob_size(&e, 1), 0u);
	std::vector<u8> small(8);
	EXPECT_EQ(dfa_ktest_builder::build_blob(kPaths.data(), kPaths.size(), small.data(), small.size()), 0u);
}

} // namespace
