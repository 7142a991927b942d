// Filling the root file system from newc cpio archives at start-up: the
// archive built into the image, then the boot loader's, each plain,
// compressed, or a concatenation of such pieces with NUL padding between.
#include <varno/decompress/generic.h>
#include <varno/digit_value.h>
#include <varno/init.h>
#include <varno/initrd.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/types.h>

#include <uapi/varno/limits.h>
#include <uapi/varno/stat.h>

#include "initramfs_fs.h"

namespace {

namespace fs = initramfs_fs;

// The padded length of a name of len bytes (with its NUL) after the
// 110-byte header: header and name end on a 4-byte boundary.
constexpr unsigned long N_ALIGN(unsigned long len)
{
	return ((len + 1) & ~3UL) + 2;
}

constexpr unsigned long CPIO_HEADER_SIZE = 110;
constexpr unsigned long NAME_BUF_SIZE = N_ALIGN(PATH_MAX);
constexpr unsigned long SYMLINK_BUF_SIZE = PATH_MAX + N_ALIGN(PATH_MAX) + 1;
static_assert(NAME_BUF_SIZE == 4098 && SYMLINK_BUF_SIZE == 8195);

__initdata const char *message;
__initdata char msg_buf[64];

void __init error(const char *x)
{
	if (!message)
		message = x;
}

// ------------------------------------------------------------ hard links

constexpr int HASH_BUCKETS = 32;

struct hash {
	int ino, minor, major;
	umode_t mode;
	struct hash *next;
	char name[N_ALIGN(PATH_MAX)];
};
__initdata struct hash *head[HASH_BUCKETS];

int __init hash_bucket(int major, int minor, int ino)
{
	unsigned int tmp = static_cast<unsigned>(ino) + static_cast<unsigned>(minor) +
			   (static_cast<unsigned>(major) << 3);
	tmp += tmp >> 5;
	return static_cast<int>(tmp & (HASH_BUCKETS - 1));
}

// The name an earlier entry with the same identity was created under, or
// NULL after recording this one as the first.
const char *__init find_link(int major, int minor, int ino, umode_t mode, const char *name)
{
	struct hash **p, *q;
	for (p = head + hash_bucket(major, minor, ino); *p; p = &(*p)->next) {
		if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major)
			continue;
		if (((*p)->mode ^ mode) & S_IFMT)
			continue;
		return (*p)->name;
	}
	q = static_cast<struct hash *>(kmalloc(sizeof(struct hash), GFP_KERNEL));
	if (!q)
		panic("can't allocate link hash entry");
	q->major = major;
	q->minor = minor;
	q->ino = ino;
	q->mode = mode;
	strcpy(q->name, name);
	q->next = nullptr;
	*p = q;
	return nullptr;
}

void __init free_hash()
{
	for (struct hash *&bucket : head) {
		while (bucket) {
			struct hash *q = bucket;
			bucket = q->next;
			kfree(q);
		}
	}
}

// ------------------------------------------------------------ directory times

struct dir_entry {
	struct list_head list;
	char *name;
	long mtime;
};
__initdata LIST_HEAD(dir_list);

void __init dir_add(const char *name, long mtime)
{
	auto *de = static_cast<struct dir_entry *>(kmalloc(sizeof(struct dir_entry), GFP_KERNEL));
	if (!de)
		panic("can't allocate dir_entry buffer");
	de->name = kstrdup(name, GFP_KERNEL);
	if (!de->name)
		panic("can't allocate dir_entry buffer");
	de->mtime = mtime;
	list_add(&de->list, &dir_list);
}

// Directories get their times last: creating entries in them changes it.
void __init dir_utime()
{
	struct dir_entry *de, *tmp;
	list_for_each_entry_safe(de, tmp, &dir_list, list) {
		list_del(&de->list);
		fs::utime(de->name, de->mtime);
		kfree(de->name);
		kfree(de);
	}
}

// ------------------------------------------------------------ the parser

__initdata unsigned long ino, major, minor, nlink;
__initdata umode_t mode;
__initdata unsigned long body_len, name_len;
__initdata unsigned int uid, gid;
__initdata unsigned int rdev;
__initdata long mtime;

// Eight hexadecimal digits; parsing stops at the first other character.
unsigned long __init parse_hex8(const char *s)
{
	unsigned long v = 0;
	for (int i = 0; i < 8; i++) {
		const int d = digit_value(s[i]);
		if (d >= 16)
			break;
		v = (v << 4) | static_cast<unsigned>(d);
	}
	return v;
}

void __init parse_header(const char *s)
{
	unsigned long parsed[12];
	s += 6;
	for (unsigned long &p : parsed) {
		p = parse_hex8(s);
		s += 8;
	}
	ino = parsed[0];
	mode = static_cast<umode_t>(parsed[1]);
	uid = static_cast<unsigned int>(parsed[2]);
	gid = static_cast<unsigned int>(parsed[3]);
	nlink = parsed[4];
	mtime = static_cast<long>(parsed[5]);
	body_len = parsed[6];
	major = parsed[7];
	minor = parsed[8];
	// The device number of a node: minor's low 8 bits, a 12-bit major
	// above them, the rest of the minor above that.
	unsigned long rmaj = parsed[9], rmin = parsed[10];
	rdev = static_cast<unsigned int>((rmin & 0xff) | ((rmaj & 0xfff) << 8) | ((rmin & ~0xffUL) << 12));
	name_len = parsed[11];
}

enum class State : int {
	Start,
	Collect,
	GotHeader,
	SkipIt,
	GotName,
	CopyFile,
	GotSymlink,
	Reset,
};

__initdata State state, next_state;
__initdata char *victim;
__initdata unsigned long count;
__initdata unsigned long this_header, next_header;
__initdata char *collected;
__initdata char *collect;
__initdata unsigned long remains;
__initdata char *header_buf, *symlink_buf, *name_buf;
__initdata int wfd = -1;
__initdata char *vcollected;

void __init eat(unsigned long n)
{
	victim += n;
	this_header += n;
	count -= n;
}

void __init read_into(char *buf, unsigned long size, State next)
{
	if (count >= size) {
		collected = victim;
		eat(size);
		state = next;
	} else {
		collect = collected = buf;
		remains = size;
		next_state = next;
		state = State::Collect;
	}
}

int __init do_start()
{
	read_into(header_buf, CPIO_HEADER_SIZE, State::GotHeader);
	return 0;
}

int __init do_collect()
{
	unsigned long n = remains < count ? remains : count;
	memcpy(collect, victim, n);
	eat(n);
	collect += n;
	if ((remains -= n) != 0)
		return 1;
	state = next_state;
	return 0;
}

int __init do_header()
{
	if (memcmp(collected, "070707", 6) == 0) {
		error("incorrect cpio method used: use -H newc option");
		return 1;
	}
	if (memcmp(collected, "070701", 6) != 0) {
		error("no cpio magic");
		return 1;
	}
	parse_header(collected);
	next_header = this_header + N_ALIGN(name_len) + body_len;
	next_header = (next_header + 3) & ~3UL;
	state = State::SkipIt;
	next_state = State::Reset;
	if (name_len == 0 || name_len > PATH_MAX)
		return 0;
	if (S_ISLNK(mode)) {
		if (body_len > PATH_MAX)
			return 0;
		collect = collected = symlink_buf;
		remains = N_ALIGN(name_len) + body_len;
		next_state = State::GotSymlink;
		state = State::Collect;
		return 0;
	}
	if (S_ISREG(mode) || !body_len)
		read_into(name_buf, N_ALIGN(name_len), State::GotName);
	return 0;
}

int __init do_skip()
{
	if (this_header + count < next_header) {
		eat(count);
		return 1;
	}
	eat(next_header - this_header);
	state = next_state;
	return 0;
}

int __init do_reset()
{
	while (count && *victim == '\0')
		eat(1);
	if (count && (this_header & 3))
		error("broken padding");
	return 1;
}

// Whether the collected name is one this unpacker creates: it must end
// within its stated length, and no ".." component may lead out of the
// tree being filled.
bool __init name_ok(const char *name)
{
	if (!memchr(name, '\0', name_len))
		return false;
	for (const char *p = name; *p;) {
		const char *end = strchr(p, '/');
		unsigned long n = end ? static_cast<unsigned long>(end - p) : strlen(p);
		if (n == 2 && p[0] == '.' && p[1] == '.')
			return false;
		p += n;
		while (*p == '/')
			p++;
	}
	return true;
}

// Removes what is at path when its type differs from fmode's.
void __init clean_path(const char *path, umode_t fmode)
{
	umode_t st_mode;
	if (fs::lstat_mode(path, &st_mode) == 0 && ((st_mode ^ fmode) & S_IFMT)) {
		if (S_ISDIR(st_mode))
			fs::rmdir(path);
		else
			fs::unlink(path);
	}
}

// -1: a hard link was due and failed; 1: this name is now a hard link;
// 0: an ordinary entry (recorded when it may be linked to later).
int __init maybe_link()
{
	if (nlink >= 2) {
		const char *old = find_link(static_cast<int>(major), static_cast<int>(minor),
					    static_cast<int>(ino), mode, collected);
		if (old) {
			clean_path(collected, 0);
			return fs::link(old, collected) < 0 ? -1 : 1;
		}
	}
	return 0;
}

int __init do_name()
{
	state = State::SkipIt;
	next_state = State::Reset;
	if (!memchr(collected, '\0', name_len))
		return 0;
	if (strcmp(collected, "TRAILER!!!") == 0) {
		free_hash();
		return 0;
	}
	if (!name_ok(collected))
		return 0;
	clean_path(collected, mode);
	if (S_ISREG(mode)) {
		int ml = maybe_link();
		if (ml >= 0) {
			long fd = fs::open_write(collected, ml == 1, mode);
			if (fd >= 0) {
				wfd = static_cast<int>(fd);
				fs::fchown(wfd, uid, gid);
				fs::fchmod(wfd, mode);
				if (body_len)
					fs::ftruncate(wfd, body_len);
				vcollected = kstrdup(collected, GFP_KERNEL);
				state = State::CopyFile;
			}
		}
	} else if (S_ISDIR(mode)) {
		fs::mkdir(collected, mode);
		fs::chown(collected, uid, gid);
		fs::chmod(collected, mode);
		dir_add(collected, mtime);
	} else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
		if (maybe_link() == 0) {
			fs::mknod(collected, mode, rdev);
			fs::chown(collected, uid, gid);
			fs::chmod(collected, mode);
			fs::utime(collected, mtime);
		}
	}
	return 0;
}

// Writes all of buf; true when every byte went in. A write that fails or
// makes no progress ends it.
bool __init xwrite(int fd, const char *p, unsigned long n)
{
	while (n) {
		long r = fs::write(fd, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<unsigned long>(r);
	}
	return true;
}

void __init close_file()
{
	fs::close(wfd);
	wfd = -1;
	if (vcollected) {
		fs::utime(vcollected, mtime);
		kfree(vcollected);
		vcollected = nullptr;
	}
}

// A body that did not all go in (the root file system is full, or memory
// ran out) is an error of the run: the file was already given its full
// length, so what is missing would read as zeros. Its pages are given back
// and its name removed, so that no file with wrong contents is left, and
// unpacking stops with the error reported.
void __init drop_file()
{
	error("write error");
	fs::ftruncate(wfd, 0);
	fs::close(wfd);
	wfd = -1;
	if (vcollected) {
		fs::unlink(vcollected);
		kfree(vcollected);
		vcollected = nullptr;
	}
	state = State::SkipIt;
}

int __init do_copy()
{
	if (count >= body_len) {
		if (!xwrite(wfd, victim, body_len)) {
			drop_file();
			return 1;
		}
		close_file();
		eat(body_len);
		state = State::SkipIt;
		return 0;
	}
	if (!xwrite(wfd, victim, count)) {
		drop_file();
		return 1;
	}
	body_len -= count;
	eat(count);
	return 1;
}

int __init do_symlink()
{
	state = State::SkipIt;
	next_state = State::Reset;
	collected[N_ALIGN(name_len) + body_len] = '\0';
	if (!memchr(collected, '\0', name_len) || !name_ok(collected))
		return 0;
	clean_path(collected, 0);
	fs::symlink(collected + N_ALIGN(name_len), collected);
	fs::lchown(collected, uid, gid);
	fs::utime(collected, mtime);
	return 0;
}

using action_fn = int (*)();
constinit const action_fn actions[] = {
	do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset,
};
static_assert(sizeof(actions) / sizeof(actions[0]) == static_cast<int>(State::Reset) + 1);

long __init write_buffer(char *buf, unsigned long len)
{
	count = len;
	victim = buf;
	while (!actions[static_cast<int>(state)]())
		;
	return static_cast<long>(len - count);
}

long __init flush_buffer(void *bufv, unsigned long len)
{
	char *buf = static_cast<char *>(bufv);
	long origLen = static_cast<long>(len);
	long written;

	if (message)
		return -1;
	while ((written = write_buffer(buf, len)) < static_cast<long>(len) && !message) {
		char c = buf[written];
		if (c == '0') {
			buf += written;
			len -= static_cast<unsigned long>(written);
			state = State::Start;
		} else if (c == 0) {
			buf += written;
			len -= static_cast<unsigned long>(written);
			state = State::Reset;
		} else {
			error("junk in compressed archive");
		}
	}
	return origLen;
}

__initdata long my_inptr;

} // namespace

// Unpacks len bytes at buf into the current directory; NULL or the first
// error's text.
extern "C" const char *__init unpack_to_rootfs(char *buf, unsigned long len)
{
	header_buf = static_cast<char *>(kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL));
	symlink_buf = static_cast<char *>(kmalloc(SYMLINK_BUF_SIZE, GFP_KERNEL));
	name_buf = static_cast<char *>(kmalloc(NAME_BUF_SIZE, GFP_KERNEL));
	if (!header_buf || !symlink_buf || !name_buf)
		panic("can't allocate buffers");

	state = State::Start;
	this_header = 0;
	message = nullptr;
	while (!message && len) {
		unsigned long saved_offset = this_header;
		if (*buf == '0' && !(this_header & 3)) {
			state = State::Start;
			long written = write_buffer(buf, len);
			buf += written;
			len -= static_cast<unsigned long>(written);
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			this_header++;
			continue;
		}
		this_header = 0;
		const char *compress_name = nullptr;
		decompress_fn decompress = decompress_method(reinterpret_cast<unsigned char *>(buf),
							     static_cast<long>(len), &compress_name);
		pr_debug("Detected %s compressed data\n", compress_name);
		my_inptr = 0;
		if (decompress) {
			int res = decompress(reinterpret_cast<unsigned char *>(buf), static_cast<long>(len), nullptr,
					     flush_buffer, nullptr, &my_inptr, error);
			if (res)
				error("decompressor failed");
		} else if (compress_name) {
			if (!message) {
				snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured",
					 compress_name);
				message = msg_buf;
			}
		} else {
			error("junk in compressed archive");
		}
		if (state != State::Reset)
			error("junk in compressed archive");
		// A piece that claims no input, or more than there is, would stall
		// or overrun the walk.
		if (my_inptr <= 0 || static_cast<unsigned long>(my_inptr) > len) {
			error("decompressor failed");
			break;
		}
		this_header = saved_offset + static_cast<unsigned long>(my_inptr);
		buf += my_inptr;
		len -= static_cast<unsigned long>(my_inptr);
	}
	// A file whose body the input cut short is closed as it stands.
	if (wfd >= 0)
		close_file();
	free_hash();
	dir_utime();
	kfree(name_buf);
	kfree(symlink_buf);
	kfree(header_buf);
	name_buf = symlink_buf = header_buf = nullptr;
	return message;
}
