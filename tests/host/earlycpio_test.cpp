// Searching uncompressed newc cpio archives, including broken ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kapi.h"

#include <varno/earlycpio.h>

namespace {

constexpr unsigned REG = 0100644;
constexpr unsigned DIR = 0040755;

// One newc entry, padded as an archive starting on a 4-byte boundary.
std::string entry(const std::string &name, unsigned mode, const std::string &data,
		  const char *magic = "070701")
{
	char header[111];
	std::snprintf(header, sizeof(header), "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
		      magic, 1u, mode, 0u, 0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u,
		      0u, static_cast<unsigned>(name.size() + 1), 0u);
	std::string out(header, 110);
	out += name;
	out += '\0';
	while (out.size() % 4)
		out += '\0';
	out += data;
	while (out.size() % 4)
		out += '\0';
	return out;
}

std::string trailer()
{
	return entry("TRAILER!!!", 0, "");
}

// The archive in a heap block of exactly its size, at the given offset
// from a 16-byte boundary, so any read outside it is caught.
struct placed {
	char *block;
	char *data;
	size_t len;

	placed(const std::string &archive, size_t offset = 0)
	{
		block = static_cast<char *>(std::malloc(archive.size() + offset + 1));
		data = block + offset;
		len = archive.size();
		memcpy(data, archive.data(), len);
	}
	~placed() { std::free(block); }
	placed(const placed &) = delete;
	placed &operator=(const placed &) = delete;
};

struct found {
	std::string name;
	std::string data;
	long next;
	bool hit;
};

found search(const placed &a, const char *path)
{
	long next = -1;
	struct cpio_data cd = find_cpio_data(path, a.data, a.len, &next);
	if (!cd.data) {
		EXPECT_EQ(cd.size, 0u);
		EXPECT_STREQ(cd.name, "");
		return {"", "", next, false};
	}
	EXPECT_GE(static_cast<char *>(cd.data), a.data);
	EXPECT_LE(static_cast<char *>(cd.data) + cd.size, a.data + a.len);
	return {cd.name, std::string(static_cast<char *>(cd.data), cd.size), next, true};
}

const std::string ucode_prefix = "kernel/x86/microcode/";

TEST(EarlyCpio, FindsTheFirstRegularFileWithThePrefix)
{
	std::string a = entry("kernel", DIR, "") + entry("kernel/x86/microcode", DIR, "") +
			entry("kernel/x86/microcode/GenuineIntel.bin", REG, "intel-ucode") +
			entry("kernel/x86/microcode/AuthenticAMD.bin", REG, "amd") + trailer();
	placed archive(a);
	found f = search(archive, ucode_prefix.c_str());
	ASSERT_TRUE(f.hit);
	EXPECT_EQ(f.name, "GenuineIntel.bin");
	EXPECT_EQ(f.data, "intel-ucode");
	// The next entry starts at the returned offset.
	std::string first3 = entry("kernel", DIR, "") + entry("kernel/x86/microcode", DIR, "") +
			     entry("kernel/x86/microcode/GenuineIntel.bin", REG, "intel-ucode");
	EXPECT_EQ(f.next, static_cast<long>(first3.size()));
	EXPECT_EQ(memcmp(archive.data + f.next, "070701", 6), 0);
}

TEST(EarlyCpio, EnumeratesByContinuingFromTheNextOffset)
{
	std::string a = entry("a/one", REG, "1") + entry("b/skip", REG, "x") + entry("a/two", REG, "22") +
			trailer() + entry("a/three", REG, "333");
	placed archive(a);
	std::vector<std::string> names;
	long offset = 0;
	for (;;) {
		long next = 0;
		struct cpio_data cd = find_cpio_data("a/", archive.data + offset, archive.len - offset, &next);
		if (!cd.data)
			break;
		names.push_back(cd.name);
		offset += next;
	}
	// The trailer does not end the scan; the data's end does.
	EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(EarlyCpio, SkipsZeroPaddingBetweenArchives)
{
	std::string a = entry("x", REG, "0") + trailer() + std::string(512, '\0') +
			entry("kernel/x86/microcode/AuthenticAMD.bin", REG, "amd") + trailer();
	placed archive(a);
	found f = search(archive, ucode_prefix.c_str());
	ASSERT_TRUE(f.hit);
	EXPECT_EQ(f.name, "AuthenticAMD.bin");
	EXPECT_EQ(f.data, "amd");
}

TEST(EarlyCpio, LongNamesAreCutTo17Characters)
{
	std::string a = entry("p/abcdefghijklmnopqrstuvwxyz", REG, "d") + trailer();
	placed archive(a);
	found f = search(archive, "p/");
	ASSERT_TRUE(f.hit);
	EXPECT_EQ(f.name, "abcdefghijklmnopq");
	// 17 characters after the prefix fit exactly.
	placed exact(entry("p/abcdefghijklmnopq", REG, "d"));
	EXPECT_EQ(search(exact, "p/").name, "abcdefghijklmnopq");
}

TEST(EarlyCpio, MalformedHeadersEndTheSearchEmpty)
{
	std::string good = entry("f/file", REG, "contents");
	struct Case {
		const char *what;
		std::string archive;
	} cases[] = {
		{"non-hexadecimal digit", [&] {
			 std::string s = good;
			 s[20] = 'g';
			 return s;
		 }()},
		{"old binary magic", entry("f/file", REG, "contents", "070707")},
		{"unknown magic", entry("f/file", REG, "contents", "070703")},
		{"file size beyond the data", [&] {
			 std::string s = good;
			 memcpy(&s[6 + 6 * 8], "FFFFFFF0", 8);
			 return s;
		 }()},
		{"name size beyond the data", [&] {
			 std::string s = good;
			 memcpy(&s[6 + 11 * 8], "7FFFFFFF", 8);
			 return s;
		 }()},
		{"name without its NUL", [&] {
			 std::string s = good;
			 s[110 + 6] = 'X';
			 return s;
		 }()},
		{"name size 0", [&] {
			 std::string s = good;
			 memcpy(&s[6 + 11 * 8], "00000000", 8);
			 return s;
		 }()},
	};
	for (const auto &c : cases) {
		placed archive(c.archive + trailer());
		EXPECT_FALSE(search(archive, "f/").hit) << c.what;
	}
	// The good one is found, so the cases above fail for their fault.
	placed archive(good + trailer());
	EXPECT_TRUE(search(archive, "f/").hit);
}

TEST(EarlyCpio, TruncatedArchivesNeverReadPastTheirEnd)
{
	std::string a = entry("dir", DIR, "") + entry("f/file", REG, "0123456789") + trailer();
	size_t needed = (entry("dir", DIR, "") + entry("f/file", REG, "0123456789")).size();
	for (size_t len = 0; len <= a.size(); len++) {
		placed archive(a.substr(0, len));
		found f = search(archive, "f/");
		// A header needs more than 110 bytes left to be read at all.
		EXPECT_EQ(f.hit, len >= needed && len - entry("dir", DIR, "").size() > 110) << len;
		if (f.hit) {
			EXPECT_EQ(f.data, "0123456789");
		}
	}
}

TEST(EarlyCpio, MisalignedArchivesAreSearchedSafely)
{
	std::string a = entry("f/file", REG, "abc") + entry("f/other", REG, "defgh") + trailer();
	for (size_t offset = 0; offset < 4; offset++) {
		placed archive(a, offset);
		found f = search(archive, "f/");
		// Padding is counted in addresses, so a misplaced archive may fail
		// to parse; it must never read outside itself or find a wrong file.
		if (f.hit) {
			EXPECT_EQ(f.name, "file");
			EXPECT_LE(f.next, static_cast<long>(archive.len));
		} else {
			EXPECT_NE(offset, 0u);
		}
	}
}

TEST(EarlyCpio, DirectoriesAndOtherPrefixesAreSkipped)
{
	std::string a = entry("f/dir", DIR, "") + entry("g/file", REG, "x") + entry("f", REG, "short") +
			trailer();
	placed archive(a);
	EXPECT_FALSE(search(archive, "f/").hit);
	found f = search(archive, "f");
	ASSERT_TRUE(f.hit);
	EXPECT_EQ(f.name, "");
	EXPECT_EQ(f.data, "short");
}

} // namespace
