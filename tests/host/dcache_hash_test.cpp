// Name hashing of the directory-entry cache, the packed hash-and-length
// word, and the bit-locked hash lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "dcache_kernel.h"

namespace {

u32 hash_of(const char *s) { return full_name_hash(s, static_cast<unsigned int>(strlen(s))); }

// The fold of a 64-bit sum, computed apart from the kernel's helper.
u32 fold(u64 h) { return static_cast<u32>((static_cast<unsigned __int128>(h) * 0x9e37fffffffc0001ULL) >> 32); }

TEST(NameHash, KnownVectors)
{
	struct {
		const char *name;
		u32 hash;
	} const cases[] = {
		{"", 0},
		{"a", 0xf337ffff},
		{"hello", 0x5d024ebd},
		{"abcdefgh", 0xc2587b96},
		{"abcdefghi", 0xa7507b96},
		{"lost+found", 0xe37e3749},
		{"0123456789abcdef0123456789abcde", 0xe0fb20f8},
	};
	for (const auto &c : cases)
		EXPECT_EQ(hash_of(c.name), c.hash) << c.name;
}

TEST(NameHash, RulesOfTheSum)
{
	EXPECT_EQ(full_name_hash("", 0), 0u);
	for (unsigned c = 1; c < 256; c += 37) {
		const unsigned char b = static_cast<unsigned char>(c);
		EXPECT_EQ(full_name_hash(&b, 1), fold(c));
	}
	const char eight[] = "ABCDEFGH";
	u64 w;
	memcpy(&w, eight, 8);
	EXPECT_EQ(full_name_hash(eight, 8), fold(w * 9));
	// A ninth byte is added after the word round.
	EXPECT_EQ(full_name_hash("ABCDEFGHZ", 9), fold(w * 9 + 'Z'));
}

TEST(NameHash, OnlyTheNamedBytesCount)
{
	// Bytes past the length never enter the hash.
	EXPECT_EQ(full_name_hash("abcXYZ", 3), hash_of("abc"));
	EXPECT_EQ(full_name_hash("abcdefghijkl", 9), hash_of("abcdefghi"));
}

TEST(NameHash, NoReadPastTheEnd)
{
	// A name that ends exactly at an unmapped page.
	const long page = sysconf(_SC_PAGESIZE);
	char *map = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(map, MAP_FAILED);
	ASSERT_EQ(munmap(map + page, page), 0);
	for (unsigned len = 1; len <= 19; len++) {
		char *name = map + page - len;
		memset(name, 'q', len);
		std::string copy(name, len);
		EXPECT_EQ(full_name_hash(name, len), hash_of(copy.c_str())) << len;
	}
	munmap(map, page);
}

TEST(NameHash, HashNameStopsAtSlashAndNul)
{
	struct {
		const char *path;
		unsigned len;
		const char *component;
	} const cases[] = {
		{"usr/bin", 3, "usr"},
		{"file", 4, "file"},
		{"/lead", 0, ""},
		{"", 0, ""},
		{"averyveryverylongcomponentname/x", 30, "averyveryverylongcomponentname"},
	};
	for (const auto &c : cases) {
		const u64 hl = hash_name(c.path);
		EXPECT_EQ(hashlen_len(hl), c.len) << c.path;
		EXPECT_EQ(hashlen_hash(hl), hash_of(c.component)) << c.path;
	}
}

TEST(NameHash, HashNameAgreesAtEveryAlignmentAndLength)
{
	// Components of every length up to 40 at every start within a word,
	// each made of bytes that sit next to the stop bytes ('.' beside '/',
	// 0x01 beside NUL, 0x80 and 0xff), ended by '/' or NUL, with the path
	// ending at an unmapped page so that no read may go past a word that
	// holds a byte of it.
	const long page = sysconf(_SC_PAGESIZE);
	char *map = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(map, MAP_FAILED);
	ASSERT_EQ(munmap(map + page, page), 0);
	const char fill[] = {'.', '\x01', 'a', '\x80', '\xff', '0', '\x2e', '\x7f'};
	for (unsigned len = 0; len <= 40; len++) {
		for (unsigned start = 0; start < 8; start++) {
			for (const char end : {'\0', '/'}) {
				// The component, its end, and (after '/') one more byte
				// and the NUL, placed so that the NUL is the page's last
				// byte: the string then starts at the wanted alignment
				// only when the lengths allow, so place by the start.
				const unsigned total = len + (end == '/' ? 3 : 1);
				char *name = map + page - 64 + start;
				if (name + total > map + page)
					continue;
				char *tail = map + page - total;
				// Two placements: at the wanted alignment, and flush
				// against the unmapped page.
				for (char *at : {name, tail}) {
					for (unsigned i = 0; i < len; i++)
						at[i] = fill[(i + start) % sizeof(fill)];
					at[len] = end;
					if (end == '/') {
						at[len + 1] = 'z';
						at[len + 2] = '\0';
					}
					const u64 hl = hash_name(at);
					ASSERT_EQ(hashlen_len(hl), len) << len << " " << start;
					ASSERT_EQ(hashlen_hash(hl), full_name_hash(std::string(at, len).c_str(), len))
						<< len << " " << start;
				}
			}
		}
	}
	munmap(map, page);
}

TEST(NameHash, HashNameAcrossAPageBoundary)
{
	// A component that starts in one page and ends in the next, at every
	// start before the boundary and every length up to 24: the chunk that
	// straddles the boundary is put together from the words on both
	// sides, and must give what the byte-wise hash gives.
	const long page = sysconf(_SC_PAGESIZE);
	char *map = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(map, MAP_FAILED);
	for (unsigned before = 1; before <= 17; before++) {
		for (unsigned len = before; len <= before + 24; len++) {
			for (const char end : {'\0', '/'}) {
				char *at = map + page - before;
				for (unsigned i = 0; i < len; i++)
					at[i] = static_cast<char>('a' + (i * 7 + before) % 26);
				at[len] = end;
				at[len + 1] = '\0';
				const u64 hl = hash_name(at);
				ASSERT_EQ(hashlen_len(hl), len) << before << " " << len;
				ASSERT_EQ(hashlen_hash(hl), full_name_hash(std::string(at, len).c_str(), len))
					<< before << " " << len;
			}
		}
	}
	munmap(map, 2 * page);
}

TEST(Qstr, HashAndLengthShareOneWord)
{
	struct qstr q = QSTR_INIT("name", 4);
	q.hash = 0x12345678;
	EXPECT_EQ(q.hash_len, 0x0000000412345678ULL);
	q.hash_len = hashlen_create(7, 9);
	EXPECT_EQ(q.hash, 7u);
	EXPECT_EQ(q.len, 9u);
}

struct item {
	int value;
	struct hlist_bl_node node;
};

TEST(ListBl, LockBitSurvivesListChanges)
{
	struct hlist_bl_head head;
	INIT_HLIST_BL_HEAD(&head);
	item a{1, {}}, b{2, {}}, c{3, {}};
	INIT_HLIST_BL_NODE(&a.node);
	EXPECT_TRUE(hlist_bl_unhashed(&a.node));

	hlist_bl_lock(&head);
	hlist_bl_add_head_rcu(&a.node, &head);
	hlist_bl_add_head_rcu(&b.node, &head);
	hlist_bl_add_head_rcu(&c.node, &head);
	EXPECT_TRUE(hlist_bl_is_locked(&head));
	// Removing the first node rewrites the head: the lock stays.
	hlist_bl_del_init(&c.node);
	EXPECT_TRUE(hlist_bl_is_locked(&head));
	EXPECT_TRUE(hlist_bl_unhashed(&c.node));
	hlist_bl_unlock(&head);
	EXPECT_FALSE(hlist_bl_is_locked(&head));

	int seen[3] = {};
	int n = 0;
	struct hlist_bl_node *pos;
	hlist_bl_for_each(pos, &head) seen[n++] = container_of(pos, item, node)->value;
	ASSERT_EQ(n, 2);
	EXPECT_EQ(seen[0], 2);
	EXPECT_EQ(seen[1], 1);

	hlist_bl_lock(&head);
	hlist_bl_del_init(&a.node);
	hlist_bl_del_init(&b.node);
	hlist_bl_unlock(&head);
	EXPECT_TRUE(hlist_bl_empty(&head));
}

} // namespace
