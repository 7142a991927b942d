// The kernfs name hash and the rendering of paths and link targets into
// fixed buffers, on a model tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../fs/kernfs/kernfs_rules.h"

namespace {

using namespace kernfs_rules;

unsigned int hash_of(const std::string &name, unsigned long ns = 0)
{
	return name_hash(name.c_str(), ns);
}

TEST(KernfsNameHash, ResultsAvoidTheListingPositions)
{
	struct Case {
		unsigned int raw, folded;
	};
	const Case cases[] = {
		{0, 2}, {1, 3}, {2, 2}, {3, 3}, {0x7ffffffe, 0x7ffffffe}, {0x7fffffff, 0x7ffffffe},
		{0x80000000, 2}, {0x80000001, 3}, {0xffffffff, 0x7ffffffe}, {0x12345678, 0x12345678},
	};
	for (const Case &c : cases)
		EXPECT_EQ(hash_fold(c.raw), c.folded) << std::hex << c.raw;
}

TEST(KernfsNameHash, EveryNameHashesIntoRange)
{
	// Every one- and two-byte name, high bytes (signed) included.
	for (int a = 1; a < 256; a++) {
		for (int b = 0; b < 256; b++) {
			const char name[3] = {static_cast<char>(a), static_cast<char>(b), '\0'};
			const unsigned int h = name_hash(name, 0);
			ASSERT_GE(h, hash_min);
			ASSERT_LE(h, hash_max);
		}
	}
}

TEST(KernfsNameHash, CaseAndTagAndHighBytesMatter)
{
	// Worked out by hand: "a" is (97 << 4) + (97 >> 4) = 1558, times 11.
	// A byte above 0x7f widens as a negative value: 0xe9 is -23, whose
	// step gives 0xaffffffffffff01a, folded to 31 bits. The tag 0x1000
	// times 0x9e37fffffffc0001 is 0x7fffffffc0001000 modulo 2^64, which
	// shifted right by 33 is 0x3fffffff, xored into the name's hash.
	struct Case {
		const char *name;
		unsigned long ns;
		unsigned int hash;
	};
	const Case cases[] = {
		{"a", 0, 0x42f2},
		{"dev", 0, 0x23ee05},
		{"Dev", 0, 0x197d9f},
		{"uevent", 0, 0x57c6bb9d},
		{"UEVENT", 0, 0x1c12eb45},
		{"eth0", 0, 0x1936912},
		{"eth0", 0x1000, 0x3e6c96ed},
		{"eth0", 0x2000, 0x7e6c96ed},
		{"\xe9", 0, 0x7ffff01a},
		// The empty name hashes like 0, so onto 2.
		{"", 0, 2},
	};
	for (const Case &c : cases)
		EXPECT_EQ(hash_of(c.name, c.ns), c.hash) << c.name << " " << std::hex << c.ns;
}

// A model tree: each node names its parent.
struct Node {
	const char *name;
	const Node *parent;
};

const Node *parent_of(const Node *n) { return n->parent; }
const char *name_of(const Node *n) { return n->name; }

TEST(KernfsPath, RendersFromTheRoot)
{
	const Node root{"", nullptr}, a{"a", &root}, b{"bb", &a}, c{"ccc", &b};
	char buf[64];
	EXPECT_STREQ(render_path(&root, buf, sizeof(buf), parent_of, name_of), "/");
	EXPECT_STREQ(render_path(&a, buf, sizeof(buf), parent_of, name_of), "/a");
	EXPECT_STREQ(render_path(&c, buf, sizeof(buf), parent_of, name_of), "/a/bb/ccc");
}

TEST(KernfsPath, APathThatDoesNotFitLeavesAnEmptyString)
{
	const Node root{"", nullptr}, a{"a", &root}, b{"bb", &a}, c{"ccc", &b};
	// "/a/bb/ccc" is 9 bytes plus the NUL.
	for (size_t size = 0; size <= 12; size++) {
		char buf[16];
		memset(buf, 'x', sizeof(buf));
		char *p = render_path(&c, buf, size, parent_of, name_of);
		if (size >= 10) {
			ASSERT_NE(p, nullptr) << size;
			EXPECT_STREQ(p, "/a/bb/ccc");
		} else {
			EXPECT_EQ(p, nullptr) << size;
			if (size) {
				EXPECT_EQ(buf[0], '\0') << size;
			}
		}
	}
	// Ten levels into a small buffer.
	Node levels[11] = {{"", nullptr}};
	for (int i = 1; i <= 10; i++)
		levels[i] = {"level", &levels[i - 1]};
	char small[32];
	EXPECT_EQ(render_path(&levels[10], small, sizeof(small), parent_of, name_of), nullptr);
	EXPECT_STREQ(small, "");
}

TEST(KernfsLinkTarget, IsRelativeToTheLinkDirectory)
{
	const Node root{"", nullptr}, a{"a", &root}, b{"b", &a}, c{"c", &a}, d{"d", &c}, e{"e", &root};
	struct Case {
		const Node *dir, *target;
		const char *want;
	};
	const Case cases[] = {
		{&b, &d, "../c/d"}, {&a, &d, "c/d"}, {&c, &d, "d"}, {&root, &d, "a/c/d"},
		{&d, &e, "../../../e"}, {&b, &b, "../b"},
	};
	for (const Case &c : cases) {
		char buf[64];
		ASSERT_EQ(relative_target(c.dir, c.target, buf, sizeof(buf), parent_of, name_of, -22, -36), 0)
			<< c.want;
		EXPECT_STREQ(buf, c.want);
	}
	char buf[64];
	// The root has no name to point at.
	EXPECT_EQ(relative_target(&a, &root, buf, sizeof(buf), parent_of, name_of, -22, -36), -22);
	// "../c/d" needs 7 bytes with its NUL.
	EXPECT_EQ(relative_target(&b, &d, buf, 6, parent_of, name_of, -22, -36), -36);
	EXPECT_EQ(relative_target(&b, &d, buf, 7, parent_of, name_of, -22, -36), 0);
}

} // namespace
