// The user tests' policy writer (tests/user/apparmor_policy.h) read back
// with the kernel's own element reads and DFA header check: a profile's
// elements in their order, the DFA blob placed where the reader looks,
// and the DFA's tables walked by the transition rule to the accept words
// the writer was given.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../security/apparmor/match_rules.h"
#include "../../security/apparmor/policy_unpack_rules.h"
#include "../user/apparmor_policy.h"

namespace {

using namespace policy_unpack_rules;

struct Tables {
	std::vector<u32> accept, base, accept2;
	std::vector<u16> def, next, check;
	std::vector<u8> equiv;
};

// Reads the tables of a blob built by aap_dfa; fails the test on any
// layout fault.
bool read_tables(const u8 *blob, size_t size, Tables &t)
{
	size_t hsize = 0;
	u16 hflags = 0;
	if (aa_match_rules::parse_blob_header(blob, size, &hsize, &hflags) != 0)
		return false;
	size_t pos = hsize;
	while (pos < size) {
		if (size - pos < 12)
			return false;
		u16 id = get_be16(blob + pos);
		u16 width = get_be16(blob + pos + 2);
		u32 count = get_be32(blob + pos + 8);
		size_t bytes = aa_match_rules::table_blob_size(width, count);
		if (bytes > size - pos)
			return false;
		const u8 *d = blob + pos + 12;
		for (u32 i = 0; i < count; i++) {
			u32 v = width == 4   ? get_be32(d + 4 * i)
				: width == 2 ? get_be16(d + 2 * i)
					     : d[i];
			switch (id) {
			case 1: t.accept.push_back(v); break;
			case 2: t.base.push_back(v); break;
			case 3: t.check.push_back(static_cast<u16>(v)); break;
			case 4: t.def.push_back(static_cast<u16>(v)); break;
			case 5: t.equiv.push_back(static_cast<u8>(v)); break;
			case 7: t.accept2.push_back(v); break;
			case 8: t.next.push_back(static_cast<u16>(v)); break;
			default: return false;
			}
		}
		pos += bytes;
	}
	return pos == size;
}

unsigned walk(const Tables &t, const char *s, size_t len)
{
	unsigned state = 1;
	for (size_t i = 0; i < len; i++) {
		size_t pos = (t.base[state] & 0xFFFFFF) + t.equiv[static_cast<u8>(s[i])];
		state = t.check[pos] == state ? t.next[pos] : t.def[state];
	}
	return state;
}

TEST(apparmor_user_policy, dfa_tables_match_their_rules)
{
	static u8 dfa[1 << 20];
	const aap_dfa_rule rules[] = {
		{"/etc/passwd", 11, aap_accept_both(0x4), 0},
		{"/etc/pass", 9, 0x2, 0x7},
		{"a\0b", 3, 0x40, 0},
	};
	size_t len = aap_dfa(dfa, sizeof(dfa), rules, 3);
	ASSERT_GT(len, 0u);
	EXPECT_EQ(len % 8, 0u);
	Tables t;
	ASSERT_TRUE(read_tables(dfa, len, t));
	size_t states = t.base.size();
	ASSERT_EQ(t.accept.size(), states);
	ASSERT_EQ(t.def.size(), states);
	ASSERT_EQ(t.next.size(), t.check.size());
	ASSERT_EQ(t.equiv.size(), 256u);
	for (size_t s = 0; s < states; s++)
		ASSERT_LT((t.base[s] & 0xFFFFFF) + 255, t.next.size()); // the verify-states bound
	EXPECT_EQ(t.accept[walk(t, "/etc/passwd", 11)], aap_accept_both(0x4));
	EXPECT_EQ(t.accept[walk(t, "/etc/pass", 9)], 0x2u);
	EXPECT_EQ(t.accept2[walk(t, "/etc/pass", 9)], 0x7u);
	EXPECT_EQ(t.accept[walk(t, "a\0b", 3)], 0x40u);
	EXPECT_EQ(walk(t, "/etc/passwdx", 12), 0u);
	EXPECT_EQ(walk(t, "/x", 2), 0u);
}

// A profile's usual handful of path rules fits the 64 KiB a test program
// sets aside for one DFA: the tables grow with the bytes used, not with 256
// slots per state.
TEST(apparmor_user_policy, dfa_of_path_rules_stays_small)
{
	static u8 dfa[65536];
	const char *paths[] = {"/proc/12345/attr/current", "/proc/12345/attr/prev", "/proc/12345/attr/exec",
			       "/tests/apparmor_domains", "/aa_domains_target", "/aa_domains_onexec",
			       "/tmp/aa_allowed_file_name"};
	aap_dfa_rule rules[7];
	for (int i = 0; i < 7; i++)
		rules[i] = {paths[i], strlen(paths[i]), aap_accept_both(0x6), 0};
	size_t len = aap_dfa(dfa, sizeof(dfa), rules, 7);
	ASSERT_GT(len, 0u);
	Tables t;
	ASSERT_TRUE(read_tables(dfa, len, t));
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(t.accept[walk(t, paths[i], strlen(paths[i]))], aap_accept_both(0x6)) << paths[i];
}

TEST(apparmor_user_policy, profile_elements_in_order)
{
	static u8 dfa[1 << 16];
	const aap_dfa_rule rules[] = {{"/tmp/f", 6, aap_accept_both(0x6), 0}};
	size_t dfa_len = aap_dfa(dfa, sizeof(dfa), rules, 1);
	ASSERT_GT(dfa_len, 0u);
	const uint64_t limits[] = {10, 20};
	const char *table[] = {":ns\0p"};
	const size_t table_len[] = {6};
	aap_profile p = {};
	p.name = "/bin/t";
	p.mode = 1;
	p.has_rlimits = 1;
	p.rlimit_mask = 3;
	p.rlimit_count = 2;
	p.rlimit_max = limits;
	p.file_dfa = dfa;
	p.file_dfa_len = dfa_len;
	p.xtable_count = 1;
	p.xtable = table;
	p.xtable_len = table_len;
	p.caps_allow = 1ull << 33;
	std::vector<char> buf(1 << 17);
	aap_stream s;
	aap_init(&s, buf.data(), buf.size());
	aap_write_profile(&s, "ns", &p);
	ASSERT_TRUE(s.ok);

	aa_ext e = {buf.data(), buf.data() + s.len, buf.data(), 0};
	u32 v = 0;
	const char *str = nullptr;
	ASSERT_TRUE(unpack_u32(&e, &e.version, "version"));
	EXPECT_EQ(e.version, 5u);
	ASSERT_GT(unpack_str(&e, &str, "namespace"), 0u);
	EXPECT_STREQ(str, "ns");
	ASSERT_TRUE(unpack_nameX(&e, AA_STRUCT, "profile"));
	ASSERT_GT(unpack_str(&e, &str, nullptr), 0u);
	EXPECT_STREQ(str, "/bin/t");
	ASSERT_TRUE(unpack_nameX(&e, AA_STRUCT, "flags"));
	for (u32 want : {0u, 1u, 0u}) {
		ASSERT_TRUE(unpack_u32(&e, &v, nullptr));
		EXPECT_EQ(v, want);
	}
	ASSERT_TRUE(unpack_nameX(&e, AA_STRUCTEND, nullptr));
	EXPECT_FALSE(unpack_u32(&e, &v, "path_flags"));
	for (u32 want : {0u, 0u, 0u, 0u}) {
		ASSERT_TRUE(unpack_u32(&e, &v, nullptr));
		EXPECT_EQ(v, want);
	}
	ASSERT_TRUE(unpack_nameX(&e, AA_STRUCT, "caps64"));
	for (u32 want : {2u, 0u, 0u, 0u}) {
		ASSERT_TRUE(unpack_u32(&e, &v, nullptr));
		EXPECT_EQ(v, want);
	}
	ASSERT_TRUE(unpack_nameX(&e, AA_STRUCTEND, nullptr));
	ASSERT_TRUE(unpack_nameX(&e, AA_STRUCT, "rlimits"));
	ASSERT_TRUE(unpack_u32(&e, &v, nullptr));
	EXPECT_EQ(v, 3u);
	ASSERT_EQ(unpack_array(&e, nullptr), 2u);
	u64 l = 0;
	ASSERT_TRUE(unpack_u64(&e, &l, nullptr));
	EXPECT_EQ(l, 10u);
	ASSERT_TRUE(unpack_u64(&e, &l, nullptr));
	ASSERT_TRUE(unpack_nameX(&e, AA_ARRAYEND, nullptr));
	ASSERT_TRUE(unpack_nameX(&e, AA_STRUCTEND, nullptr));
	char *blob = nullptr;
	size_t size = unpack_blob(&e, &blob, "aadfa");
	ASSERT_GT(size, 0u);
	size_t pad = dfa_padding(blob - e.start, e.pos - e.start);
	EXPECT_EQ((blob - e.start + pad) % 8, 0u); // the DFA lands aligned
	EXPECT_EQ(size - pad, dfa_len);
	EXPECT_EQ(memcmp(blob + pad, dfa, dfa_len), 0);
	ASSERT_TRUE(unpack_nameX(&e, AA_STRUCT, "xtable"));
	ASSERT_EQ(unpack_array(&e, nullptr), 1u);
	size_t n = unpack_str(&e, &str, nullptr);
	ASSERT_EQ(n, 6u);
	EXPECT_TRUE(xtable_entry_ok(str, n));
	ASSERT_TRUE(unpack_nameX(&e, AA_ARRAYEND, nullptr));
	ASSERT_TRUE(unpack_nameX(&e, AA_STRUCTEND, nullptr));
	ASSERT_TRUE(unpack_nameX(&e, AA_STRUCTEND, nullptr));
	EXPECT_EQ(bytes_left(&e), 0u);
}

TEST(apparmor_user_policy, overflow_marks_the_stream)
{
	char buf[8];
	aap_stream s;
	aap_init(&s, buf, sizeof(buf));
	aap_u32(&s, "version", 5);
	EXPECT_FALSE(s.ok);
	EXPECT_LE(s.len, sizeof(buf));
}

} // namespace
