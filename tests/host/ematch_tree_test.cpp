// Running ematch trees: relations, inversion, containers and the nesting
// limit.
#include <gtest/gtest.h>

#include <vector>

#include "../../net/sched/ematch_tree.h"

namespace {

struct M {
	const void *ops; // none: a container
	unsigned long data;
	unsigned int flags;
	bool value;
};

const int kind = 1;

M leaf(bool value, unsigned int flags) { return {&kind, 0, flags, value}; }
M container(unsigned long first, unsigned int flags) { return {nullptr, first, flags, false}; }

struct Walk {
	int result;
	std::vector<size_t> ran;
};

Walk run(const std::vector<M> &m)
{
	Walk r;
	r.result = ematch::tree_match(m.data(), static_cast<unsigned int>(m.size()), [&](const M &cur) {
		r.ran.push_back(static_cast<size_t>(&cur - m.data()));
		return cur.value;
	});
	return r;
}

using namespace ematch;

TEST(ematch_tree, relations_and_inversion_decide_how_far_the_sequence_runs)
{
	struct Case {
		const char *name;
		std::vector<M> m;
		int result;
		std::vector<size_t> ran;
	};
	const Case cases[] = {
		{"one true", {leaf(true, rel_end)}, 1, {0}},
		{"one inverted", {leaf(true, rel_end | invert)}, 0, {0}},
		{"and, both true", {leaf(true, rel_and), leaf(true, rel_end)}, 1, {0, 1}},
		{"and, first false stops", {leaf(false, rel_and), leaf(true, rel_end)}, 0, {0}},
		{"and, inverted first", {leaf(false, rel_and | invert), leaf(false, rel_end)}, 0, {0, 1}},
		{"or, first true stops", {leaf(true, rel_or), leaf(false, rel_end)}, 1, {0}},
		{"or, second decides", {leaf(false, rel_or), leaf(true, rel_end)}, 1, {0, 1}},
		{"end stops the tree", {leaf(false, rel_end), leaf(true, rel_end)}, 0, {0}},
		{"and chain to the end", {leaf(true, rel_and), leaf(true, rel_and), leaf(false, rel_end)}, 0, {0, 1, 2}},
	};
	for (const Case &c : cases) {
		const Walk r = run(c.m);
		EXPECT_EQ(r.result, c.result) << c.name;
		EXPECT_EQ(r.ran, c.ran) << c.name;
	}
}

TEST(ematch_tree, containers_run_their_sub_sequence_and_go_on_after_themselves)
{
	// (S2 and S3) and X, with the sub-sequence at 2 and 3.
	std::vector<M> m = {container(2, rel_and), leaf(true, rel_end), leaf(true, rel_and), leaf(true, rel_end)};
	Walk r = run(m);
	EXPECT_EQ(r.result, 1);
	EXPECT_EQ(r.ran, (std::vector<size_t>{2, 3, 1}));
	// A false sub-sequence ends the AND at once.
	m[3].value = false;
	r = run(m);
	EXPECT_EQ(r.result, 0);
	EXPECT_EQ(r.ran, (std::vector<size_t>{2, 3}));
	// Inverted, the container's false becomes true and X decides.
	m[0].flags |= invert;
	m[1].value = false;
	r = run(m);
	EXPECT_EQ(r.result, 0);
	EXPECT_EQ(r.ran, (std::vector<size_t>{2, 3, 1}));
	// Nested: container 0 -> container 1 -> leaf 2.
	std::vector<M> nested = {container(1, rel_end), container(2, rel_end | invert), leaf(false, rel_end)};
	r = run(nested);
	EXPECT_EQ(r.result, 1);
}

TEST(ematch_tree, nesting_beyond_the_stack_yields_minus_one)
{
	for (int depth : {1, stack_size - 1, stack_size, stack_size + 1, stack_size + 5}) {
		std::vector<M> m;
		for (int i = 0; i < depth; i++)
			m.push_back(container(static_cast<unsigned long>(i + 1), rel_end));
		m.push_back(leaf(true, rel_end));
		const Walk r = run(m);
		if (depth <= stack_size) {
			EXPECT_EQ(r.result, 1) << depth;
			EXPECT_EQ(r.ran.size(), 1U) << depth;
		} else {
			EXPECT_EQ(r.result, overflow) << depth;
			EXPECT_TRUE(r.ran.empty()) << depth;
		}
	}
}

} // namespace
