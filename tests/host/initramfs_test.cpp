// The initial RAM file system unpacker's state machine over a fake tree:
// plain, compressed and concatenated archives, the refused formats, name
// and link-target limits, hard links, replaced entries, directory times,
// padding and truncation, names that would leave the tree, and a tree that
// fills up.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../init/initramfs_fs.h"
#include "archive_fixture.h"

extern "C" const char *unpack_to_rootfs(char *buf, unsigned long len);

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr unsigned IFMT = 0170000, IFDIR = 0040000, IFREG = 0100000, IFLNK = 0120000, IFCHR = 0020000;
constexpr long ENOENT_ = 2, EEXIST_ = 17, ENOTDIR_ = 20, EISDIR_ = 21, ENOTEMPTY_ = 39, EBADF_ = 9, ENOSPC_ = 28;

// ------------------------------------------------------------ the fake tree

struct Inode {
	unsigned mode = 0;
	unsigned uid = 0, gid = 0;
	std::string data;
	unsigned rdev = 0;
	long mtime = -1;
};

struct FakeFs {
	std::map<std::string, std::shared_ptr<Inode>> nodes; // by normalised path; "" is the root
	std::map<int, std::shared_ptr<Inode>> fds;
	int next_fd = 3;
	int escapes = 0; // paths with a ".." component that reached the tree
	long space = -1; // body bytes writes may still store; -1: no limit

	FakeFs()
	{
		auto root = std::make_shared<Inode>();
		root->mode = IFDIR | 0755;
		nodes[""] = root;
	}

	std::string norm(const char *name)
	{
		std::string out;
		std::string s(name);
		size_t i = 0;
		while (i <= s.size()) {
			size_t j = s.find('/', i);
			if (j == std::string::npos)
				j = s.size();
			std::string comp = s.substr(i, j - i);
			if (comp == "..")
				escapes++;
			if (!comp.empty() && comp != ".")
				out += (out.empty() ? "" : "/") + comp;
			i = j + 1;
		}
		return out;
	}

	static std::string parent(const std::string &p)
	{
		size_t k = p.rfind('/');
		return k == std::string::npos ? "" : p.substr(0, k);
	}

	std::shared_ptr<Inode> find(const std::string &p)
	{
		auto it = nodes.find(p);
		return it == nodes.end() ? nullptr : it->second;
	}

	long can_create(const std::string &p)
	{
		auto par = find(parent(p));
		if (!par)
			return -ENOENT_;
		if ((par->mode & IFMT) != IFDIR)
			return -ENOTDIR_;
		if (find(p))
			return -EEXIST_;
		return 0;
	}

	long create(const char *name, unsigned mode, std::shared_ptr<Inode> *out = nullptr)
	{
		std::string p = norm(name);
		long r = can_create(p);
		if (r)
			return r;
		auto n = std::make_shared<Inode>();
		n->mode = mode;
		nodes[p] = n;
		if (out)
			*out = n;
		return 0;
	}

	bool has_children(const std::string &p)
	{
		for (auto &kv : nodes)
			if (!kv.first.empty() && parent(kv.first) == p && kv.first != p)
				return true;
		return false;
	}
};

FakeFs *g_fs;

// The file-system calls of the unpacker land in the fake tree.
struct Bound {
	FakeFs fs;
	Bound() { g_fs = &fs; }
	~Bound() { g_fs = nullptr; }
};

} // namespace

namespace initramfs_fs {

long lstat_mode(const char *name, umode_t *mode)
{
	auto n = g_fs->find(g_fs->norm(name));
	if (!n)
		return -ENOENT_;
	*mode = static_cast<umode_t>(n->mode);
	return 0;
}

long rmdir(const char *name)
{
	std::string p = g_fs->norm(name);
	auto n = g_fs->find(p);
	if (!n)
		return -ENOENT_;
	if ((n->mode & IFMT) != IFDIR)
		return -ENOTDIR_;
	if (g_fs->has_children(p))
		return -ENOTEMPTY_;
	g_fs->nodes.erase(p);
	return 0;
}

long unlink(const char *name)
{
	std::string p = g_fs->norm(name);
	auto n = g_fs->find(p);
	if (!n)
		return -ENOENT_;
	if ((n->mode & IFMT) == IFDIR)
		return -EISDIR_;
	g_fs->nodes.erase(p);
	return 0;
}

long link(const char *oldname, const char *newname)
{
	auto old = g_fs->find(g_fs->norm(oldname));
	if (!old)
		return -ENOENT_;
	std::string p = g_fs->norm(newname);
	long r = g_fs->can_create(p);
	if (r)
		return r;
	g_fs->nodes[p] = old;
	return 0;
}

long open_write(const char *name, bool keep, umode_t mode)
{
	std::string p = g_fs->norm(name);
	auto n = g_fs->find(p);
	if (!n) {
		long r = g_fs->create(name, IFREG | (mode & 07777), &n);
		if (r)
			return r;
	} else if ((n->mode & IFMT) == IFDIR) {
		return -EISDIR_;
	} else if (!keep) {
		n->data.clear();
	}
	int fd = g_fs->next_fd++;
	g_fs->fds[fd] = n;
	return fd;
}

static std::shared_ptr<Inode> by_fd(int fd)
{
	auto it = g_fs->fds.find(fd);
	return it == g_fs->fds.end() ? nullptr : it->second;
}

long fchown(int fd, unsigned int uid, unsigned int gid)
{
	auto n = by_fd(fd);
	if (!n)
		return -EBADF_;
	n->uid = uid;
	n->gid = gid;
	return 0;
}

long fchmod(int fd, umode_t mode)
{
	auto n = by_fd(fd);
	if (!n)
		return -EBADF_;
	n->mode = (n->mode & IFMT) | (mode & 07777);
	return 0;
}

long ftruncate(int fd, unsigned long length)
{
	auto n = by_fd(fd);
	if (!n)
		return -EBADF_;
	n->data.resize(length);
	return 0;
}

// Writes go at a per-descriptor position kept beside the table.
static std::map<int, size_t> g_pos;

long write(int fd, const char *buf, unsigned long count)
{
	auto n = by_fd(fd);
	if (!n)
		return -EBADF_;
	if (g_fs->space >= 0) {
		// A full tree takes what fits, then refuses.
		if (g_fs->space == 0 && count)
			return -ENOSPC_;
		if (count > static_cast<unsigned long>(g_fs->space))
			count = static_cast<unsigned long>(g_fs->space);
		g_fs->space -= static_cast<long>(count);
	}
	size_t &pos = g_pos[fd];
	if (n->data.size() < pos + count)
		n->data.resize(pos + count);
	std::memcpy(&n->data[pos], buf, count);
	pos += count;
	return static_cast<long>(count);
}

long close(int fd)
{
	g_pos.erase(fd);
	return g_fs->fds.erase(fd) ? 0 : -EBADF_;
}

long mkdir(const char *name, umode_t mode)
{
	return g_fs->create(name, IFDIR | (mode & 07777));
}

static long set_owner(const char *name, unsigned uid, unsigned gid)
{
	auto n = g_fs->find(g_fs->norm(name));
	if (!n)
		return -ENOENT_;
	n->uid = uid;
	n->gid = gid;
	return 0;
}

long chown(const char *name, unsigned int uid, unsigned int gid)
{
	return set_owner(name, uid, gid);
}

long lchown(const char *name, unsigned int uid, unsigned int gid)
{
	return set_owner(name, uid, gid);
}

long chmod(const char *name, umode_t mode)
{
	auto n = g_fs->find(g_fs->norm(name));
	if (!n)
		return -ENOENT_;
	n->mode = (n->mode & IFMT) | (mode & 07777);
	return 0;
}

long mknod(const char *name, umode_t mode, unsigned dev)
{
	std::shared_ptr<Inode> n;
	long r = g_fs->create(name, mode, &n);
	if (!r)
		n->rdev = dev;
	return r;
}

long symlink(const char *target, const char *name)
{
	std::shared_ptr<Inode> n;
	long r = g_fs->create(name, IFLNK | 0777, &n);
	if (!r)
		n->data = target;
	return r;
}

long utime(const char *name, long mtime)
{
	auto n = g_fs->find(g_fs->norm(name));
	if (!n)
		return -ENOENT_;
	n->mtime = mtime;
	return 0;
}

} // namespace initramfs_fs

namespace {

struct Entry {
	std::string name;
	unsigned mode;
	std::string body;
	unsigned ino = 1;
	unsigned nlink = 1;
	unsigned mtime = 0;
	unsigned uid = 0, gid = 0;
	unsigned dev_major = 0, dev_minor = 0;
	unsigned rdev_major = 0, rdev_minor = 0;
	long namesize = -1; // the name's length with its NUL unless given
	const char *magic = "070701";
};

void pad4(Bytes &b)
{
	while (b.size() % 4)
		b.push_back(0);
}

Bytes newc(const std::vector<Entry> &entries, bool with_trailer = true)
{
	Bytes out;
	auto add = [&](const Entry &e) {
		std::string h = e.magic;
		unsigned long namesize = e.namesize >= 0 ? static_cast<unsigned long>(e.namesize) : e.name.size() + 1;
		unsigned long fields[13] = {e.ino,	 e.mode,       e.uid,	      e.gid,	      e.nlink,
					    e.mtime,	 e.body.size(), e.dev_major,  e.dev_minor,  e.rdev_major,
					    e.rdev_minor, namesize,	 0};
		for (unsigned long f : fields) {
			char buf[16];
			std::snprintf(buf, sizeof(buf), "%08lx", f);
			h += buf;
		}
		out.insert(out.end(), h.begin(), h.end());
		if (e.namesize >= 0) {
			// Exactly namesize bytes of name, whatever they hold.
			std::string n = e.name;
			n.resize(namesize, '\0');
			out.insert(out.end(), n.begin(), n.end());
		} else {
			out.insert(out.end(), e.name.begin(), e.name.end());
			out.push_back(0);
		}
		pad4(out);
		out.insert(out.end(), e.body.begin(), e.body.end());
		pad4(out);
	};
	for (const Entry &e : entries)
		add(e);
	if (with_trailer)
		add({"TRAILER!!!", 0});
	return out;
}

std::string unpack(Bytes data)
{
	const char *msg = unpack_to_rootfs(reinterpret_cast<char *>(data.data()), data.size());
	return msg ? msg : "";
}

std::string file_data(FakeFs &fs, const char *name)
{
	auto n = fs.find(name);
	return n ? n->data : "<missing>";
}

void expect_tree(FakeFs &fs)
{
	auto etc = fs.find("etc");
	ASSERT_NE(etc, nullptr);
	EXPECT_EQ(etc->mode & IFMT, IFDIR);
	EXPECT_EQ(etc->mtime, 1000000000);
	EXPECT_EQ(fs.find("etc/conf")->mtime, 1000000000);
	EXPECT_EQ(file_data(fs, "etc/conf/hello.txt"), "hello from the archive\n");
	EXPECT_EQ(fs.find("etc/conf/hello.txt")->mtime, 1000000000);
	Bytes mixed = fixture("mixed.bin");
	EXPECT_EQ(file_data(fs, "big.bin"), std::string(mixed.begin(), mixed.end()));
	auto link = fs.find("link");
	ASSERT_NE(link, nullptr);
	EXPECT_EQ(link->mode & IFMT, IFLNK);
	EXPECT_EQ(link->data, "etc/conf/hello.txt");
	EXPECT_TRUE(fs.fds.empty());
	EXPECT_EQ(fs.escapes, 0);
}

TEST(Initramfs, PlainArchive)
{
	Bound b;
	EXPECT_EQ(unpack(fixture("tree.cpio")), "");
	expect_tree(b.fs);
}

TEST(Initramfs, EveryCompressedForm)
{
	for (const char *ext : {"gz", "bz2", "lzma", "xz", "lzo", "lz4"}) {
		SCOPED_TRACE(ext);
		Bound b;
		EXPECT_EQ(unpack(fixture(std::string("tree.cpio.") + ext)), "");
		expect_tree(b.fs);
	}
}

TEST(Initramfs, ConcatenatedPlainAndCompressedPieces)
{
	Bound b;
	EXPECT_EQ(unpack(fixture("concat.cpio")), "");
	expect_tree(b.fs);
	EXPECT_EQ(file_data(b.fs, "second/file"), "second piece\n");
	EXPECT_EQ(b.fs.find("second")->mtime, 7);

	// Compressed, then NUL padding, then plain again, then compressed.
	Bound b2;
	Bytes all = fixture("tree.cpio.xz");
	all.resize((all.size() + 3) & ~size_t{3}, 0);
	all.insert(all.end(), 8, 0);
	Bytes second = fixture("second.cpio");
	all.insert(all.end(), second.begin(), second.end());
	Bytes bz = fixture("tree.cpio.bz2");
	all.insert(all.end(), bz.begin(), bz.end());
	EXPECT_EQ(unpack(all), "");
	expect_tree(b2.fs);
	EXPECT_EQ(file_data(b2.fs, "second/file"), "second piece\n");
}

TEST(Initramfs, OldFormatsAreRefused)
{
	{
		Bound b;
		EXPECT_EQ(unpack(fixture("tree-crc.cpio")), "no cpio magic");
	}
	{
		Bound b;
		EXPECT_EQ(unpack(fixture("tree-odc.cpio")), "incorrect cpio method used: use -H newc option");
	}
	{
		Bound b;
		Bytes junk = {'x', 'y', 'z', 0};
		EXPECT_EQ(unpack(junk), "junk in compressed archive");
	}
}

TEST(Initramfs, NameAndTargetLimits)
{
	Bound b;
	std::string name4095(4095, 'n');  // with its NUL: 4096, accepted
	std::string name4096(4096, 'm');  // 4097: skipped
	std::string target4096(4096, 't');
	std::string target4097(4097, 'u');
	Bytes a = newc({
		{name4095, IFREG | 0644, "long name\n"},
		{name4096, IFREG | 0644, "too long\n"},
		{"l1", IFLNK | 0777, target4096},
		{"l2", IFLNK | 0777, target4097},
		{"after", IFREG | 0600, "still read\n"},
	});
	EXPECT_EQ(unpack(a), "");
	EXPECT_EQ(file_data(b.fs, name4095.c_str()), "long name\n");
	EXPECT_EQ(b.fs.find(name4096), nullptr);
	ASSERT_NE(b.fs.find("l1"), nullptr);
	EXPECT_EQ(b.fs.find("l1")->data, target4096);
	EXPECT_EQ(b.fs.find("l2"), nullptr);
	EXPECT_EQ(file_data(b.fs, "after"), "still read\n");
	EXPECT_EQ(b.fs.find("after")->mode, IFREG | 0600);
}

TEST(Initramfs, HardLinksShareOneFile)
{
	Bound b;
	Entry first{"a", IFREG | 0644, ""};
	first.ino = 77;
	first.nlink = 2;
	first.dev_major = 3;
	first.dev_minor = 1;
	Entry second = first;
	second.name = "b";
	second.body = "shared body\n";
	Entry other = first; // same number, other device: not a link
	other.name = "c";
	other.dev_minor = 2;
	other.body = "own\n";
	EXPECT_EQ(unpack(newc({first, second, other})), "");
	ASSERT_NE(b.fs.find("a"), nullptr);
	EXPECT_EQ(b.fs.find("a"), b.fs.find("b"));
	EXPECT_EQ(file_data(b.fs, "a"), "shared body\n");
	EXPECT_NE(b.fs.find("c"), b.fs.find("a"));
	EXPECT_EQ(file_data(b.fs, "c"), "own\n");
}

TEST(Initramfs, EntriesReplaceOthersOfAnotherType)
{
	Bound b;
	EXPECT_EQ(unpack(newc({{"x", IFDIR | 0755, ""}, {"full", IFDIR | 0755, ""}, {"full/in", IFREG | 0644, "in\n"}})),
		  "");
	// A file in place of an empty directory replaces it; a directory with
	// entries stays and the file is skipped.
	EXPECT_EQ(unpack(newc({{"x", IFREG | 0644, "now a file\n"}, {"full", IFREG | 0644, "no\n"}})), "");
	EXPECT_EQ(b.fs.find("x")->mode & IFMT, IFREG);
	EXPECT_EQ(file_data(b.fs, "x"), "now a file\n");
	EXPECT_EQ(b.fs.find("full")->mode & IFMT, IFDIR);
	EXPECT_EQ(file_data(b.fs, "full/in"), "in\n");
	EXPECT_TRUE(b.fs.fds.empty());
}

TEST(Initramfs, DirectoryTimesAndDeviceNodes)
{
	Bound b;
	Entry dir{"d", IFDIR | 0711, ""};
	dir.mtime = 1234;
	dir.uid = 5;
	dir.gid = 6;
	Entry inner{"d/f", IFREG | 0644, "x"};
	inner.mtime = 99;
	Entry node{"d/tty", IFCHR | 0620, ""};
	node.rdev_major = 0x123;
	node.rdev_minor = 0x45678;
	node.mtime = 55;
	EXPECT_EQ(unpack(newc({dir, inner, node})), "");
	auto d = b.fs.find("d");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->mtime, 1234);
	EXPECT_EQ(d->mode, IFDIR | 0711);
	EXPECT_EQ(d->uid, 5u);
	EXPECT_EQ(d->gid, 6u);
	EXPECT_EQ(b.fs.find("d/f")->mtime, 99);
	auto n = b.fs.find("d/tty");
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->mode, IFCHR | 0620);
	EXPECT_EQ(n->rdev, 0x78u | (0x123u << 8) | (0x45600u << 12));
	EXPECT_EQ(n->mtime, 55);
}

TEST(Initramfs, PaddingAfterTheTrailer)
{
	{
		Bound b;
		Bytes a = newc({{"f", IFREG | 0644, "1"}});
		a.insert(a.end(), {0, 0, 0, 0, 0, 0, 0, 0});
		Bytes s = newc({{"g", IFREG | 0644, "2"}});
		a.insert(a.end(), s.begin(), s.end());
		a.insert(a.end(), 3, 0);
		EXPECT_EQ(unpack(a), "");
		EXPECT_EQ(file_data(b.fs, "g"), "2");
	}
	{
		// Not on a 4-byte boundary after the NULs.
		Bound b;
		Bytes a = newc({{"f", IFREG | 0644, "1"}});
		a.insert(a.end(), {0, 0, 'x'});
		EXPECT_EQ(unpack(a), "broken padding");
	}
	{
		// Inside a compressed piece: junk after the trailer.
		Bound b;
		EXPECT_EQ(unpack(fixture("junk-tail.cpio.gz")), "junk in compressed archive");
		EXPECT_EQ(file_data(b.fs, "f"), "1");
	}
}

TEST(Initramfs, TruncatedArchives)
{
	for (const char *ext : {"gz", "bz2", "lzma", "xz", "lzo", "lz4"}) {
		SCOPED_TRACE(ext);
		Bound b;
		Bytes z = fixture(std::string("tree.cpio.") + ext);
		z.resize(z.size() * 2 / 3);
		// The first error wins: the decompressor's own text, or the
		// unpacker's when the decompressor has none.
		std::string msg = unpack(z);
		EXPECT_FALSE(msg.empty());
		EXPECT_TRUE(b.fs.fds.empty());
	}
	// A plain archive cut inside a file body: what arrived is kept, the
	// file is closed.
	Bound b;
	Bytes t = fixture("tree.cpio");
	t.resize(t.size() / 2);
	EXPECT_EQ(unpack(t), "");
	EXPECT_TRUE(b.fs.fds.empty());
	EXPECT_NE(b.fs.find("big.bin"), nullptr);
}

TEST(Initramfs, CorruptCompressedPiece)
{
	Bound b;
	Bytes z = fixture("tree.cpio.xz");
	z[z.size() / 2] ^= 0x40;
	EXPECT_EQ(unpack(z), "XZ-compressed data is corrupt");
	EXPECT_TRUE(b.fs.fds.empty());

	// bzip2 gives no text for a broken stream structure: the unpacker's
	// own is recorded.
	Bound b2;
	Bytes bz = fixture("tree.cpio.bz2");
	bz[4] ^= 0xff; // the first block's magic
	EXPECT_EQ(unpack(bz), "decompressor failed");
}

TEST(Initramfs, NamesThatWouldLeaveTheTreeAreSkipped)
{
	Bound b;
	EXPECT_EQ(unpack(newc({
			  {"..", IFDIR | 0755, ""},
			  {"../evil", IFREG | 0644, "x"},
			  {"ok/../../evil2", IFREG | 0644, "x"},
			  {"sub", IFDIR | 0755, ""},
			  {"sub/..x", IFREG | 0644, "fine\n"},
			  {"../l", IFLNK | 0777, "target"},
		  })),
		  "");
	EXPECT_EQ(b.fs.escapes, 0);
	EXPECT_EQ(file_data(b.fs, "sub/..x"), "fine\n");
	EXPECT_EQ(b.fs.nodes.size(), 3u); // the root, sub, sub/..x
}

TEST(Initramfs, NameWithoutItsNulIsSkipped)
{
	Bound b;
	Entry e{"abcd", IFREG | 0644, "body"};
	e.namesize = 4; // four name bytes, none of them the NUL
	EXPECT_EQ(unpack(newc({e, {"next", IFREG | 0644, "n"}})), "");
	EXPECT_EQ(b.fs.find("abc"), nullptr);
	EXPECT_EQ(file_data(b.fs, "next"), "n");
}

TEST(Initramfs, FullTreeIsAnErrorAndLeavesNoWrongFile)
{
	// A plain archive: the file that no longer fits is removed and
	// unpacking stops there.
	{
		Bound b;
		b.fs.space = 10;
		EXPECT_EQ(unpack(newc({{"a", IFREG | 0644, "fits\n"},
				       {"b", IFREG | 0755, "does not fit in what is left\n"},
				       {"c", IFREG | 0644, "after\n"}})),
			  "write error");
		EXPECT_EQ(file_data(b.fs, "a"), "fits\n");
		EXPECT_EQ(b.fs.find("b"), nullptr);
		EXPECT_EQ(b.fs.find("c"), nullptr);
		EXPECT_TRUE(b.fs.fds.empty());
	}
	// A compressed piece whose big file fills the tree part way: the
	// error reaches the decompressor through its output sink.
	for (const char *ext : {"gz", "xz"}) {
		SCOPED_TRACE(ext);
		Bound b;
		b.fs.space = static_cast<long>(fixture("mixed.bin").size() / 2);
		EXPECT_EQ(unpack(fixture(std::string("tree.cpio.") + ext)), "write error");
		EXPECT_EQ(b.fs.find("big.bin"), nullptr);
		EXPECT_TRUE(b.fs.fds.empty());
	}
	// Exactly full: every byte went in, no error.
	Bound b;
	b.fs.space = 5;
	EXPECT_EQ(unpack(newc({{"a", IFREG | 0644, "full\n"}, {"e", IFREG | 0644, ""}})), "");
	EXPECT_EQ(file_data(b.fs, "a"), "full\n");
	EXPECT_EQ(file_data(b.fs, "e"), "");
}

} // namespace
