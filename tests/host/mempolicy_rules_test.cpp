// The memory-policy calls' pure rules as the kernel runs them: splitting a
// mode argument, node masks read from and written for user word arrays,
// mbind's and get_mempolicy's flag checks, and the relative reading of a
// node set.
#include <gtest/gtest.h>

#include <vector>

#include "kapi.h"

#include "kapi_rename_on.h"
#include <varno/errno.h>
#include <varno/mempolicy.h>
#include "kapi_rename_off.h"

namespace {

TEST(MempolicyRules, SplitMode)
{
	struct Case {
		unsigned long arg;
		int err;
		unsigned short mode, flags;
	};
	const Case cases[] = {
		{0, 0, MPOL_DEFAULT, 0},
		{4, 0, MPOL_LOCAL, 0},
		{5, -EINVAL, 0, 0},
		{2 | 0x8000, 0, MPOL_BIND, 0x8000},
		{3 | 0x4000, 0, MPOL_INTERLEAVE, 0x4000},
		{2 | 0xc000, -EINVAL, 0, 0},
		{0x2000 | 2, -EINVAL, 0, 0},
		{(1UL << 32) | 2, -EINVAL, 0, 0},
		{static_cast<unsigned long>(-1L), -EINVAL, 0, 0},
	};
	for (const Case &c : cases) {
		unsigned short mode = 0xffff, flags = 0xffff;
		EXPECT_EQ(mpol_split_mode(c.arg, &mode, &flags), c.err) << std::hex << c.arg;
		if (!c.err) {
			EXPECT_EQ(mode, c.mode) << std::hex << c.arg;
			EXPECT_EQ(flags, c.flags) << std::hex << c.arg;
		}
	}
}

struct Words {
	std::vector<unsigned long> w;
	long unreadable = -1; // index of a word that cannot be read
};

int read_word(void *ctx, unsigned long index, unsigned long *word)
{
	auto *words = static_cast<Words *>(ctx);
	if (static_cast<long>(index) == words->unreadable || index >= words->w.size())
		return -EFAULT;
	*word = words->w[index];
	return 0;
}

TEST(MempolicyRules, NodesFromWords)
{
	struct Case {
		const char *name;
		std::vector<unsigned long> words;
		unsigned long maxnode;
		long unreadable;
		int err;
		unsigned long first;
	};
	const Case cases[] = {
		{"no bits", {~0UL}, 1, -1, 0, 0},
		{"maxnode 0 wraps past the longest mask", {~0UL}, 0, -1, -EINVAL, 0},
		{"one word of 64 bits", {~0UL}, 65, -1, 0, ~0UL},
		{"bits past maxnode cleared", {0xff}, 5, -1, 0, 0xf},
		{"second word's bits past maxnode ignored", {1, 2}, 66, -1, 0, 1},
		{"a node past 64", {1, 2}, 67, -1, -EINVAL, 0},
		{"a node in the third word", {1, 0, 1}, 130, -1, -EINVAL, 0},
		{"a long mask of zeros", std::vector<unsigned long>(512, 0), 32769, -1, 0, 0},
		{"too long", std::vector<unsigned long>(513, 0), 32770, -1, -EINVAL, 0},
		{"first word unreadable", {1}, 65, 0, -EFAULT, 0},
		{"later word unreadable", {1, 0}, 129, 1, -EFAULT, 0},
	};
	for (const Case &c : cases) {
		Words words{c.words, c.unreadable};
		nodemask_t nodes;
		nodes.bits[0] = 0x5a5a;
		EXPECT_EQ(nodes_from_words(&nodes, c.maxnode, read_word, &words), c.err) << c.name;
		if (!c.err) {
			EXPECT_EQ(nodes.bits[0], c.first) << c.name;
		}
	}
}

TEST(MempolicyRules, NodesToUserWords)
{
	EXPECT_EQ(nodes_to_user_words(64), 1);
	EXPECT_EQ(nodes_to_user_words(65), 1);
	EXPECT_EQ(nodes_to_user_words(66), 2);
	EXPECT_EQ(nodes_to_user_words(4096 * 8 + 1), 512);
	EXPECT_EQ(nodes_to_user_words(4096 * 8 + 2), -EINVAL);
}

TEST(MempolicyRules, MbindFlags)
{
	EXPECT_EQ(mbind_check_flags(0, false), 0);
	EXPECT_EQ(mbind_check_flags(MPOL_MF_STRICT | MPOL_MF_MOVE, false), 0);
	EXPECT_EQ(mbind_check_flags(MPOL_MF_MOVE_ALL, false), -EPERM);
	EXPECT_EQ(mbind_check_flags(MPOL_MF_MOVE_ALL, true), 0);
	EXPECT_EQ(mbind_check_flags(8, true), -EINVAL);
	// The internal flags are not the caller's to give.
	EXPECT_EQ(mbind_check_flags(MPOL_MF_DISCONTIG_OK, true), -EINVAL);
	EXPECT_EQ(mbind_check_flags(MPOL_MF_INVERT | MPOL_MF_MOVE_ALL, false), -EINVAL);
}

TEST(MempolicyRules, GetMempolicyFlags)
{
	EXPECT_EQ(get_mempolicy_check_flags(0), 0);
	EXPECT_EQ(get_mempolicy_check_flags(MPOL_F_NODE | MPOL_F_ADDR), 0);
	EXPECT_EQ(get_mempolicy_check_flags(MPOL_F_MEMS_ALLOWED), 0);
	EXPECT_EQ(get_mempolicy_check_flags(MPOL_F_MEMS_ALLOWED | MPOL_F_NODE), -EINVAL);
	EXPECT_EQ(get_mempolicy_check_flags(MPOL_F_MEMS_ALLOWED | MPOL_F_ADDR), -EINVAL);
	EXPECT_EQ(get_mempolicy_check_flags(8), -EINVAL);
}

nodemask_t mask_of(std::initializer_list<int> nodes)
{
	nodemask_t m = NODE_MASK_NONE;
	for (int n : nodes)
		m.bits[0] |= 1UL << n;
	return m;
}

TEST(MempolicyRules, RelativeNodemask)
{
	struct Case {
		nodemask_t orig, rel, want;
	};
	const Case cases[] = {
		// User nodes {0,1} in a cpuset of {4,5,6}: the first two.
		{mask_of({0, 1}), mask_of({4, 5, 6}), mask_of({4, 5})},
		// Rebound to {2,3}.
		{mask_of({0, 1}), mask_of({2, 3}), mask_of({2, 3})},
		// Folded modulo the allowed count: 3 is 3 mod 2 = 1.
		{mask_of({3}), mask_of({2, 3}), mask_of({3})},
		{mask_of({0, 2}), mask_of({7, 9}), mask_of({7})},
		{mask_of({63}), mask_of({1, 5, 9, 20}), mask_of({20})},
	};
	for (const Case &c : cases) {
		nodemask_t got;
		mpol_relative_nodemask(&got, &c.orig, &c.rel);
		EXPECT_EQ(got.bits[0], c.want.bits[0]) << std::hex << c.orig.bits[0] << " onto " << c.rel.bits[0];
	}
}

// The node an interleaved page at an offset goes to: offsets count
// through the set by ascending node number and wrap.
TEST(MempolicyRules, InterleaveTarget)
{
	const struct {
		nodemask_t nodes;
		unsigned long off;
		int want;
	} cases[] = {
		{mask_of({0, 1}), 0, 0},
		{mask_of({0, 1}), 1, 1},
		{mask_of({0, 1}), 2, 0},
		{mask_of({1, 3, 6}), 4, 3},
		{mask_of({1, 3, 6}), 5, 6},
		{mask_of({63}), 12345, 63},
		{mask_of({2, 5}), (1UL << 32) + 1, 5}, // only the low 32 bits count
		{mask_of({}), 7, -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mpol_interleave_target(&c.nodes, c.off), c.want) << std::hex << c.nodes.bits[0] << " " << c.off;
}

// The order in which migrate_pages moves nodes when one node set is
// remapped onto another, as do_migrate_pages takes the pairs.
TEST(MempolicyRules, MigrationPairOrder)
{
	struct Case {
		nodemask_t from, to;
		std::vector<std::pair<int, int>> moves;
	};
	const Case cases[] = {
		// Sets of different sizes: only the nodes leaving the set move.
		{mask_of({0, 1, 2, 3, 4, 5, 6, 7}), mask_of({3, 4, 5}), {{7, 4}, {6, 3}, {2, 5}, {1, 4}, {0, 3}}},
		// Shifted by one: the last node first, so nothing moves twice.
		{mask_of({2, 3, 4}), mask_of({3, 4, 5}), {{4, 5}, {3, 4}, {2, 3}}},
		// Disjoint sets: in node order.
		{mask_of({0, 1}), mask_of({2, 3}), {{0, 2}, {1, 3}}},
		{mask_of({0}), mask_of({1}), {{0, 1}}},
		// Nothing to move.
		{mask_of({0, 1}), mask_of({0, 1}), {}},
		{mask_of({}), mask_of({1}), {}},
	};
	for (const Case &c : cases) {
		nodemask_t remaining = c.from;
		std::vector<std::pair<int, int>> got;
		int source, dest;
		while (got.size() < 70 && mpol_next_migration_pair(&remaining, &c.from, &c.to, &source, &dest)) {
			got.emplace_back(source, dest);
			remaining.bits[0] &= ~(1UL << source);
		}
		EXPECT_EQ(got, c.moves) << std::hex << c.from.bits[0] << " onto " << c.to.bits[0];
	}
}

} // namespace
