// SEVarno's mount-option rules as tables: which options leave the text
// mount data and how (quotes, commas inside quotes, separators), the
// grammar with its conflicts, the storage order, the behaviour words and
// the /proc path rewrite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../security/sevarno/superblock_rules.h"

namespace {

namespace sr = sevarno_rules;

struct Split {
	std::string keep;
	std::string copy;
};

Split split(const std::string &orig, size_t limit = 4095)
{
	std::vector<char> keep(orig.size() + 1, 'X'), copy(orig.size() + 1, 'X');
	sr::split_mount_data(orig.c_str(), limit, keep.data(), copy.data());
	return {keep.data(), copy.data()};
}

TEST(SevarnoSuperblockRules, SplitMountData)
{
	struct Case {
		const char *orig;
		const char *keep;
		const char *copy;
	} cases[] = {
		{"", "", ""},
		{"mode=755", "mode=755", ""},
		{"context=u:r:t", "", "context=u:r:t"},
		{"mode=755,context=u:r:t,size=1m", "mode=755,size=1m", "context=u:r:t"},
		{"fscontext=a,defcontext=b,rootcontext=c,seclabel", "", "fscontext=a|defcontext=b|rootcontext=c|seclabel"},
		// A comma inside quotes stays in the option; the quotes go.
		{"context=\"u:r:t:s0:c1,c2\",mode=700", "mode=700", "context=u:r:t:s0:c1,c2"},
		// Shorter than a word, or only beginning like one: not ours.
		{"contex=a,seclabe,seclabelx", "contex=a,seclabe", "seclabelx"},
		{"nocontext=a", "nocontext=a", ""},
		// Empty options are kept as they were.
		{"a,,b", "a,,b", ""},
	};
	for (const auto &c : cases) {
		const Split s = split(c.orig);
		EXPECT_EQ(s.keep, c.keep) << c.orig;
		EXPECT_EQ(s.copy, c.copy) << c.orig;
	}
}

TEST(SevarnoSuperblockRules, SplitStopsAtTheLimit)
{
	// Data without a NUL inside the limit is read up to it only.
	const std::string orig = "mode=1,context=abcdef";
	const Split s = split(orig, 17);
	EXPECT_EQ(s.keep, "mode=1");
	EXPECT_EQ(s.copy, "context=ab");
}

TEST(SevarnoSuperblockRules, MatchOption)
{
	struct Case {
		const char *piece;
		sr::mount_option kind;
		const char *value;
	} cases[] = {
		{"context=u:r:t", sr::mount_option::context, "u:r:t"},
		{"fscontext=x", sr::mount_option::fscontext, "x"},
		{"defcontext=y", sr::mount_option::defcontext, "y"},
		{"rootcontext=z", sr::mount_option::rootcontext, "z"},
		{"context=", sr::mount_option::context, ""},
		{"seclabel", sr::mount_option::seclabel, ""},
		{"seclabelx", sr::mount_option::unknown, nullptr},
		{"context", sr::mount_option::unknown, nullptr},
		{"mode=1", sr::mount_option::unknown, nullptr},
	};
	for (const auto &c : cases) {
		const std::string piece = c.piece;
		const auto m = sr::match_option(piece.c_str(), piece.size());
		EXPECT_EQ(m.kind, c.kind) << c.piece;
		if (c.value) {
			EXPECT_EQ(piece.substr(m.value_offset), c.value) << c.piece;
		}
	}
}

TEST(SevarnoSuperblockRules, OptionConflicts)
{
	const auto bit = [](sr::mount_option k) { return 1u << static_cast<int>(k); };
	using K = sr::mount_option;
	struct Case {
		unsigned seen;
		K kind;
		bool conflicts;
	} cases[] = {
		{0, K::context, false},
		{bit(K::context), K::context, true},
		{bit(K::context), K::defcontext, true},
		{bit(K::defcontext), K::context, true},
		{bit(K::defcontext), K::defcontext, true},
		{bit(K::context), K::fscontext, false},
		{bit(K::fscontext), K::fscontext, true},
		{bit(K::fscontext), K::rootcontext, false},
		{bit(K::rootcontext), K::rootcontext, true},
		{bit(K::rootcontext) | bit(K::fscontext), K::context, false},
		{~0u, K::seclabel, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sr::option_conflicts(c.seen, c.kind), c.conflicts)
			<< c.seen << " " << static_cast<int>(c.kind);
}

TEST(SevarnoSuperblockRules, StorageOrderAndBits)
{
	using K = sr::mount_option;
	const K order[] = {K::fscontext, K::context, K::rootcontext, K::defcontext};
	const u16 bits[] = {0x02, 0x01, 0x04, 0x08};
	static_assert(sizeof(sr::storage_order) / sizeof(sr::storage_order[0]) == 4);
	for (size_t i = 0; i < 4; i++) {
		EXPECT_EQ(sr::storage_order[i].kind, order[i]);
		EXPECT_EQ(sr::storage_order[i].flag, bits[i]);
	}
}

TEST(SevarnoSuperblockRules, BehaviorWords)
{
	const char *words[] = {nullptr,
			       "uses xattr",
			       "uses transition SIDs",
			       "uses task SIDs",
			       "uses genfs_contexts",
			       "not configured for labeling",
			       "uses mountpoint labeling",
			       "uses native labeling",
			       nullptr};
	for (unsigned b = 0; b < 9; b++) {
		if (words[b]) {
			EXPECT_STREQ(sr::behavior_words(b), words[b]) << b;
		} else {
			EXPECT_EQ(sr::behavior_words(b), nullptr) << b;
		}
	}
	EXPECT_EQ(sr::behavior_words(0xffff), nullptr);
}

TEST(SevarnoSuperblockRules, NeedsQuotes)
{
	EXPECT_FALSE(sr::needs_quotes("system_u:object_r:tmp_t:s0"));
	EXPECT_TRUE(sr::needs_quotes("system_u:object_r:tmp_t:s0:c1,c2"));
	EXPECT_FALSE(sr::needs_quotes(""));
}

TEST(SevarnoSuperblockRules, ProcLookupPath)
{
	struct Case {
		const char *path;
		const char *lookup;
	} cases[] = {
		{"/1234/net/dev", "//net/dev"},
		{"/net/dev", "/net/dev"},
		{"/1", "/"},
		{"/", "/"},
		{"/12a/x", "/a/x"},
		{"", ""},
	};
	for (const auto &c : cases) {
		std::string buf = c.path;
		EXPECT_STREQ(sr::proc_lookup_path(buf.data()), c.lookup) << c.path;
	}
}

} // namespace
