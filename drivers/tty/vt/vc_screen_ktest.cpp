// The console memory devices: text and attribute files read and written
// against a console's cells, the header and the cursor, the foreground
// files, a console freed under an open file, the file's end, faults in
// user memory, files larger than a page, a console shrunk or freed while a
// read copies, polling woken by an update, SIGIO, and the device nodes made
// and removed with a console.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/kdev_t.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_console.h>
#include <varno/ktest_files.h>
#include <varno/ktest_mm.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_wait.h>
#include <varno/mm.h>
#include <varno/poll.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/vt_kern.h>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/signal.h>

#include "vc_screen_internal.h"

namespace {

// The console the cases read and write, the one kernel messages are sent
// to meanwhile (so that they do not move cursors under the cases), and
// one freed under an open file.
constexpr unsigned int screen_num = 20;
constexpr unsigned int sink_num = 21;
constexpr unsigned int freed_num = 22;
constexpr unsigned int attr_bit = 128;

using OwnConsole = KtestOwnConsole;

// Kernel messages go to console `num` while this lives.
class QuietConsoles {
public:
	explicit QuietConsoles(unsigned int num) : sink_(num)
	{
		if (sink_.vc)
			old_ = vt_kmsg_redirect(static_cast<int>(num) + 1);
	}
	~QuietConsoles()
	{
		if (sink_.vc)
			vt_kmsg_redirect(old_);
	}
	QuietConsoles(const QuietConsoles &) = delete;
	QuietConsoles &operator=(const QuietConsoles &) = delete;
	bool ok() const { return sink_.vc != nullptr; }

private:
	OwnConsole sink_;
	int old_ = 0;
};

// A node of the memory device `minor` on the root for the case's life,
// and a descriptor on it.
class ScreenFile {
public:
	ScreenFile(unsigned int minor, int flags = O_RDWR)
	{
		char name[16];
		snprintf(name, sizeof(name), "kvcs-%u", minor);
		node_.make(name, MKDEV(7, minor));
		if (node_.ok())
			fd = sys_open(node_.path(), flags, 0);
	}
	~ScreenFile()
	{
		if (fd >= 0)
			sys_close(static_cast<unsigned int>(fd));
	}
	ScreenFile(const ScreenFile &) = delete;
	ScreenFile &operator=(const ScreenFile &) = delete;
	long pread(void *buf, size_t n, loff_t pos) const
	{
		return sys_pread64(static_cast<unsigned int>(fd), static_cast<char *>(buf), n, pos);
	}
	long pwrite(const void *buf, size_t n, loff_t pos) const
	{
		return sys_pwrite64(static_cast<unsigned int>(fd), static_cast<const char *>(buf), n, pos);
	}
	long seek(long offset, unsigned int whence) const
	{
		return sys_lseek(static_cast<unsigned int>(fd), offset, whence);
	}
	unsigned int poll_events(int timeout_ms, short events = POLLIN | POLLPRI) const
	{
		struct pollfd p = {static_cast<int>(fd), events, 0};
		long n = sys_poll(&p, 1, timeout_ms);
		return n > 0 ? static_cast<unsigned short>(p.revents) : 0u;
	}
	const char *path() const { return node_.path(); }
	long fd = -1;

private:
	KtestDeviceNode node_;
};

u16 *cell(struct vc_data *vc, unsigned int row, unsigned int col)
{
	return reinterpret_cast<u16 *>(vc->vc_origin) + row * vc->vc_cols + col;
}

// Row r shows 'a' + r on attribute 0x10 + r; the cursor stands at (3, 7).
void paint(struct vc_data *vc)
{
	ConsoleLockGuard guard;
	for (unsigned int r = 0; r < vc->vc_rows; r++)
		for (unsigned int c = 0; c < vc->vc_cols; c++)
			*cell(vc, r, c) = static_cast<u16>(((0x10 + r) << 8) | ('a' + r));
	gotoxy(vc, 3, 7);
}

} // namespace

KTEST(vcs, text_file_holds_the_low_byte_of_each_cell)
{
	QuietConsoles quiet(sink_num);
	OwnConsole own(screen_num);
	if (!own.vc)
		KT_SKIP("console 20 is in use or cannot be made");
	struct vc_data *vc = own.vc;
	KT_ASSERT_EQ(vc->vc_cols, 80u);
	KT_ASSERT_EQ(vc->vc_rows, 25u);
	paint(vc);
	// A 512-glyph cell: only its low 8 bits are read.
	*cell(vc, 2, 5) = 0x1100 | 0x5A;
	KtestPrivateFiles files;
	ScreenFile text(screen_num + 1);
	KT_ASSERT(text.fd >= 0);

	auto *buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
	KT_ASSERT(buf != nullptr);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(text.fd), reinterpret_cast<char *>(buf), 4096), 2000L);
	KT_EXPECT_EQ(buf[0], 'a');
	KT_EXPECT_EQ(buf[79], 'a');
	KT_EXPECT_EQ(buf[80], 'b');
	KT_EXPECT_EQ(buf[2 * 80 + 5], 0x5A);
	KT_EXPECT_EQ(buf[1999], 'a' + 24);
	KT_EXPECT_EQ(text.seek(0, SEEK_CUR), 2000L);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(text.fd), reinterpret_cast<char *>(buf), 10), 0L);
	// Across a row end, and cut at the end of the file.
	KT_EXPECT_EQ(text.pread(buf, 4, 78), 4L);
	KT_EXPECT_EQ(memcmp(buf, "aabb", 4), 0);
	KT_EXPECT_EQ(text.pread(buf, 10, 1998), 2L);
	KT_EXPECT_EQ(text.pread(buf, 10, 2000), 0L);
	KT_EXPECT_EQ(text.pread(buf, 10, 5000), 0L);
	kfree(buf);
}

KTEST(vcs, attribute_file_header_and_cells)
{
	QuietConsoles quiet(sink_num);
	OwnConsole own(screen_num);
	if (!own.vc)
		KT_SKIP("console 20 is in use or cannot be made");
	struct vc_data *vc = own.vc;
	paint(vc);
	KtestPrivateFiles files;
	ScreenFile attr(attr_bit + screen_num + 1);
	KT_ASSERT(attr.fd >= 0);

	u8 b[16] = {};
	KT_ASSERT_EQ(attr.pread(b, 4, 0), 4L);
	KT_EXPECT_EQ(b[0], 25);
	KT_EXPECT_EQ(b[1], 80);
	KT_EXPECT_EQ(b[2], 3);
	KT_EXPECT_EQ(b[3], 7);
	KT_ASSERT_EQ(attr.pread(b, 8, 0), 8L);
	const u8 first[] = {25, 80, 3, 7, 'a', 0x10, 'a', 0x10};
	KT_EXPECT_EQ(memcmp(b, first, sizeof(first)), 0);
	// Offset 5 is the attribute byte of the first cell.
	KT_ASSERT_EQ(attr.pread(b, 3, 5), 3L);
	KT_EXPECT_EQ(b[0], 0x10);
	KT_EXPECT_EQ(b[1], 'a');
	KT_EXPECT_EQ(b[2], 0x10);
	// The header's tail and the first cell.
	KT_ASSERT_EQ(attr.pread(b, 4, 2), 4L);
	const u8 tail[] = {3, 7, 'a', 0x10};
	KT_EXPECT_EQ(memcmp(b, tail, sizeof(tail)), 0);
	// A single character byte is read on its own when it is all a read
	// wants, so that a read returns 0 only at the end; after whole cells a
	// final half cell is not delivered.
	KT_ASSERT_EQ(attr.pread(b, 1, 4 + 2 * 80), 1L);
	KT_EXPECT_EQ(b[0], 'b');
	memset(b, 0, sizeof(b));
	KT_ASSERT_EQ(attr.pread(b, 3, 4), 2L);
	KT_EXPECT_EQ(b[0], 'a');
	KT_EXPECT_EQ(b[1], 0x10);
	KT_EXPECT_EQ(b[2], 0);
	KT_EXPECT_EQ(attr.pread(b, 5, 0), 4L);
	KT_EXPECT_EQ(attr.pread(b, 2, 5), 1L);
	// The last cell, and the end of the file.
	KT_ASSERT_EQ(attr.pread(b, 16, 4002), 2L);
	KT_EXPECT_EQ(b[0], 'a' + 24);
	KT_EXPECT_EQ(b[1], 0x10 + 24);
	KT_EXPECT_EQ(attr.pread(b, 16, 4004), 0L);

	// The whole file in one read: the header, then every cell in order.
	auto *all = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
	KT_ASSERT(all != nullptr);
	KT_EXPECT_EQ(attr.pread(all, 8192, 0), 4004L);
	KT_EXPECT_EQ(all[4 + 2 * (24 * 80 + 79)], 'a' + 24);
	KT_EXPECT_EQ(all[4 + 2 * (12 * 80) + 1], 0x10 + 12);
	// Reads of 7 bytes give the bytes of the whole file; one ending on a
	// character byte stops before it.
	const long seven[12] = {6, 7, 6, 7, 6, 7, 6, 7, 6, 7, 6, 7};
	for (unsigned int pos = 0; pos < 12; pos++) {
		KT_ASSERT_EQ(attr.pread(b, 7, pos), seven[pos]);
		KT_EXPECT_EQ(memcmp(b, all + pos, static_cast<size_t>(seven[pos])), 0);
	}
	// A read past one page is made of several passes.
	KT_EXPECT_EQ(attr.pread(all, 8192, 3), 4001L);
	KT_EXPECT_EQ(all[4001 - 1], 0x10 + 24);
	kfree(all);
}

KTEST(vcs, text_write_keeps_the_attributes_and_stops_at_the_end)
{
	QuietConsoles quiet(sink_num);
	OwnConsole own(screen_num);
	if (!own.vc)
		KT_SKIP("console 20 is in use or cannot be made");
	struct vc_data *vc = own.vc;
	paint(vc);
	KtestPrivateFiles files;
	ScreenFile text(screen_num + 1);
	KT_ASSERT(text.fd >= 0);

	KT_EXPECT_EQ(text.pwrite("hey", 3, 80), 3L);
	KT_EXPECT_EQ(*cell(vc, 1, 0), 0x1100 | 'h');
	KT_EXPECT_EQ(*cell(vc, 1, 2), 0x1100 | 'y');
	KT_EXPECT_EQ(*cell(vc, 1, 3), 0x1100 | 'b');
	// Across a row end.
	KT_EXPECT_EQ(text.pwrite("XY", 2, 79), 2L);
	KT_EXPECT_EQ(*cell(vc, 0, 79), 0x1000 | 'X');
	KT_EXPECT_EQ(*cell(vc, 1, 0), 0x1100 | 'Y');
	// Cut at the file size; at the end nothing; beyond it refused.
	KT_EXPECT_EQ(text.pwrite("12345", 5, 1998), 2L);
	KT_EXPECT_EQ(*cell(vc, 24, 79), (0x10 + 24) << 8 | '2');
	KT_EXPECT_EQ(text.pwrite("1", 1, 2000), 0L);
	KT_EXPECT_EQ(text.pwrite("1", 1, 2001), -static_cast<long>(EINVAL));
	// The position moves by what was written.
	KT_EXPECT_EQ(text.seek(1990, SEEK_SET), 1990L);
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(text.fd), "abcdefghijklmnop", 16), 10L);
	KT_EXPECT_EQ(text.seek(0, SEEK_CUR), 2000L);
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(text.fd), "a", 1), 0L);
}

KTEST(vcs, attribute_write_sets_cells_and_the_cursor_of_a_numbered_console)
{
	QuietConsoles quiet(sink_num);
	OwnConsole own(screen_num);
	if (!own.vc)
		KT_SKIP("console 20 is in use or cannot be made");
	if (!quiet.ok())
		KT_SKIP("console 21 is in use: kernel messages would move the foreground cursor");
	struct vc_data *vc = own.vc;
	paint(vc);
	KtestPrivateFiles files;
	ScreenFile attr(attr_bit + screen_num + 1);
	KT_ASSERT(attr.fd >= 0);

	// The cursor bytes move the cursor; rows and columns are ignored.
	const u8 header[] = {1, 2, 10, 5};
	KT_EXPECT_EQ(attr.pwrite(header, 4, 0), 4L);
	KT_EXPECT_EQ(vc->vc_x, 10u);
	KT_EXPECT_EQ(vc->vc_y, 5u);
	KT_EXPECT_EQ(vc->vc_cols, 80u);
	KT_EXPECT_EQ(vc->vc_rows, 25u);
	const u8 xy[] = {0, 9};
	KT_EXPECT_EQ(attr.pwrite(xy, 2, 2), 2L);
	KT_EXPECT_EQ(vc->vc_x, 0u);
	KT_EXPECT_EQ(vc->vc_y, 9u);

	// An odd start replaces the attribute byte alone; pairs are whole
	// cells; a last single byte replaces the character byte alone.
	const u8 one = 0x2F;
	KT_EXPECT_EQ(attr.pwrite(&one, 1, 5), 1L);
	KT_EXPECT_EQ(*cell(vc, 0, 0), 0x2F00 | 'a');
	const u8 cells[] = {0x3E, 'Q', 0x1E, 'R'};
	KT_EXPECT_EQ(attr.pwrite(cells, 4, 7), 4L);
	KT_EXPECT_EQ(*cell(vc, 0, 1), 0x3E00 | 'a');
	KT_EXPECT_EQ(*cell(vc, 0, 2), 0x1E00 | 'Q');
	KT_EXPECT_EQ(*cell(vc, 0, 3), 0x1000 | 'R');
	// The header and the cells in one write.
	const u8 mixed[] = {0, 0, 4, 4, 'Z', 0x47};
	KT_EXPECT_EQ(attr.pwrite(mixed, 6, 0), 6L);
	KT_EXPECT_EQ(vc->vc_x, 4u);
	KT_EXPECT_EQ(*cell(vc, 0, 0), 0x4700 | 'Z');
	// Cut at the end; beyond it refused.
	KT_EXPECT_EQ(attr.pwrite(cells, 4, 4002), 2L);
	KT_EXPECT_EQ(*cell(vc, 24, 79), ('Q' << 8) | 0x3E);
	KT_EXPECT_EQ(attr.pwrite(cells, 1, 4005), -static_cast<long>(EINVAL));

	// The foreground file never moves the cursor.
	struct vc_data *fg = vc_cons[fg_console].d;
	KT_ASSERT(fg != nullptr);
	ScreenFile shown(attr_bit);
	KT_ASSERT(shown.fd >= 0);
	unsigned int x, y;
	{
		ConsoleLockGuard guard;
		x = fg->vc_x;
		y = fg->vc_y;
	}
	const u8 far[] = {static_cast<u8>(x == 0 ? 1 : 0), static_cast<u8>(y == 0 ? 1 : 0)};
	KT_EXPECT_EQ(shown.pwrite(far, 2, 2), 2L);
	KT_EXPECT_EQ(fg->vc_x, x);
	KT_EXPECT_EQ(fg->vc_y, y);
}

KTEST(vcs, foreground_files_read_the_shown_console)
{
	QuietConsoles quiet(sink_num);
	if (!quiet.ok())
		KT_SKIP("console 21 is in use: kernel messages would change the foreground screen");
	struct vc_data *fg = vc_cons[fg_console].d;
	if (!fg)
		KT_SKIP("no foreground console");
	KtestPrivateFiles files;
	ScreenFile text(0);
	ScreenFile attr(attr_bit);
	KT_ASSERT(text.fd >= 0);
	KT_ASSERT(attr.fd >= 0);
	u8 want[4];
	u16 first;
	{
		ConsoleLockGuard guard;
		want[0] = static_cast<u8>(fg->vc_rows);
		want[1] = static_cast<u8>(fg->vc_cols);
		want[2] = static_cast<u8>(fg->vc_x);
		want[3] = static_cast<u8>(fg->vc_y);
		first = vcs_scr_readw(fg, screen_pos(fg, 0, 1));
	}
	u8 b[6] = {};
	KT_ASSERT_EQ(attr.pread(b, 6, 0), 6L);
	KT_EXPECT_EQ(memcmp(b, want, 4), 0);
	KT_EXPECT_EQ(b[4], first & 0xFF);
	KT_EXPECT_EQ(b[5], first >> 8);
	KT_ASSERT_EQ(text.pread(b, 1, 0), 1L);
	KT_EXPECT_EQ(b[0], first & 0xFF);
	KT_EXPECT_EQ(text.seek(0, SEEK_END), static_cast<long>(fg->vc_cols * fg->vc_rows));
	KT_EXPECT_EQ(attr.seek(0, SEEK_END), static_cast<long>(4 + 2 * fg->vc_cols * fg->vc_rows));
}

KTEST(vcs, console_freed_under_an_open_file)
{
	QuietConsoles quiet(sink_num);
	OwnConsole own(freed_num);
	if (!own.vc)
		KT_SKIP("console 22 is in use or cannot be made");
	KtestPrivateFiles files;
	ScreenFile text(freed_num + 1);
	ScreenFile attr(attr_bit + freed_num + 1);
	KT_ASSERT(text.fd >= 0);
	KT_ASSERT(attr.fd >= 0);
	u8 b[8];
	KT_EXPECT_EQ(text.pread(b, 8, 0), 8L);
	own.release();

	KT_EXPECT_EQ(text.pread(b, 8, 0), -static_cast<long>(ENXIO));
	KT_EXPECT_EQ(attr.pread(b, 8, 0), -static_cast<long>(ENXIO));
	KT_EXPECT_EQ(text.pwrite("x", 1, 0), -static_cast<long>(ENXIO));
	KT_EXPECT_EQ(text.seek(0, SEEK_END), -static_cast<long>(ENXIO));
	// A new open is refused too.
	ScreenFile again(freed_num + 1);
	KT_EXPECT_EQ(again.fd, -static_cast<long>(ENXIO));

	// Made anew, the console is read through the same file.
	OwnConsole anew(freed_num);
	KT_ASSERT(anew.vc != nullptr);
	KT_EXPECT_EQ(attr.pread(b, 2, 0), 2L);
	KT_EXPECT_EQ(b[0], 25);
	KT_EXPECT_EQ(b[1], 80);
}

KTEST(vcs, open_of_a_console_that_does_not_exist)
{
	constexpr unsigned int num = 6;
	if (vc_cons_allocated(num))
		KT_SKIP("console 6 is in use");
	KtestPrivateFiles files;
	ScreenFile text(num + 1);
	KT_EXPECT_EQ(text.fd, -static_cast<long>(ENXIO));
	ScreenFile attr(attr_bit + num + 1);
	KT_EXPECT_EQ(attr.fd, -static_cast<long>(ENXIO));
	// Past the last console.
	ScreenFile beyond(100);
	KT_EXPECT_EQ(beyond.fd, -static_cast<long>(ENXIO));
}

KTEST(vcs, positions_at_and_past_the_end)
{
	QuietConsoles quiet(sink_num);
	OwnConsole own(screen_num);
	if (!own.vc)
		KT_SKIP("console 20 is in use or cannot be made");
	KtestPrivateFiles files;
	ScreenFile attr(attr_bit + screen_num + 1);
	KT_ASSERT(attr.fd >= 0);
	KT_EXPECT_EQ(attr.seek(0, SEEK_END), 4004L);
	KT_EXPECT_EQ(attr.seek(-4, SEEK_END), 4000L);
	KT_EXPECT_EQ(attr.seek(4005, SEEK_SET), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(attr.seek(-1, SEEK_SET), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(attr.seek(0, 7), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(attr.seek(4004, SEEK_SET), 4004L);
	u8 b[4];
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(attr.fd), reinterpret_cast<char *>(b), 4), 0L);
	KT_EXPECT_EQ(attr.pread(b, 4, 1L << 40), 0L);
	KT_EXPECT_EQ(attr.pwrite(b, 4, 1L << 40), -static_cast<long>(EINVAL));
	// A zero-length read or write is no error anywhere in the file.
	KT_EXPECT_EQ(attr.pread(b, 0, 10), 0L);
	KT_EXPECT_EQ(attr.pwrite(b, 0, 10), 0L);
}

KTEST(vcs, user_memory_faults)
{
	QuietConsoles quiet(sink_num);
	OwnConsole own(screen_num);
	if (!own.vc)
		KT_SKIP("console 20 is in use or cannot be made");
	KtestPrivateFiles files;
	ScreenFile text(screen_num + 1);
	KT_ASSERT(text.fd >= 0);
	paint(own.vc);
	// Nothing is mapped at the bottom of the address space.
	void *unmapped = reinterpret_cast<void *>(0x1000);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(text.fd), static_cast<char *>(unmapped), 8),
		     -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(text.fd), static_cast<const char *>(unmapped), 8),
		     -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(text.seek(0, SEEK_CUR), 0L);
	KT_EXPECT_EQ(*cell(own.vc, 0, 0), 0x1000 | 'a');

	// A buffer whose last 4 bytes end the mapping: those bytes arrive and
	// are counted in the position, and the read still fails.
	ScreenFile attr(attr_bit + screen_num + 1);
	KT_ASSERT(attr.fd >= 0);
	BorrowedMm borrowed;
	const unsigned long base =
		vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROTF_READ | PROTF_WRITE, MAPF_PRIVATE | MAPF_ANONYMOUS, 0);
	KT_ASSERT(!IS_ERR_VALUE(base));
	KT_ASSERT_EQ(vm_munmap(base + PAGE_SIZE, PAGE_SIZE), 0);
	char __user *edge = reinterpret_cast<char __user *>(base + PAGE_SIZE - 4);
	struct file *tf = fget(static_cast<unsigned int>(text.fd));
	struct file *af = fget(static_cast<unsigned int>(attr.fd));
	KT_ASSERT(tf != nullptr && af != nullptr);
	loff_t pos = 80;
	KT_EXPECT_EQ(vfs_read(tf, edge, 8, &pos), -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(pos, 84L);
	char got[4] = {};
	KT_EXPECT_EQ(copy_from_user(got, edge, 4), 0ul);
	KT_EXPECT_EQ(memcmp(got, "bbbb", 4), 0);
	// From the attribute byte of cell 0: attribute, 'a', attribute, 'a'.
	pos = 5;
	KT_EXPECT_EQ(vfs_read(af, edge, 8, &pos), -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(pos, 9L);
	KT_EXPECT_EQ(copy_from_user(got, edge, 4), 0ul);
	const u8 cells[] = {0x10, 'a', 0x10, 'a'};
	KT_EXPECT_EQ(memcmp(got, cells, 4), 0);
	// Nothing at all arriving moves nothing.
	pos = 80;
	KT_EXPECT_EQ(vfs_read(tf, reinterpret_cast<char __user *>(base + PAGE_SIZE), 8, &pos),
		     -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(pos, 80L);
	fput(af);
	fput(tf);
	// The read system call keeps the file position when the read fails.
	KT_EXPECT_EQ(text.seek(80, SEEK_SET), 80L);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(text.fd), edge, 8), -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(text.seek(0, SEEK_CUR), 80L);
}

namespace {

struct Updater {
	struct vcs_poll_data *poll;
	struct vc_data *vc;
	bool done;
};

// Sends the console's update once the test sleeps in poll.
int update_when_polled(void *arg)
{
	auto *u = static_cast<Updater *>(arg);
	if (ktest_wait_bounded([u] { return waitqueue_active(&u->poll->waitq); })) {
		ConsoleLockGuard guard;
		vcs_scr_updated(u->vc);
	}
	WRITE_ONCE(u->done, true);
	return 0;
}

struct vcs_poll_data *poll_data_of(long fd)
{
	struct file *f = fget(static_cast<unsigned int>(fd));
	if (!f)
		return nullptr;
	auto *poll = static_cast<struct vcs_poll_data *>(f->private_data);
	fput(f);
	return poll;
}

} // namespace

KTEST(vcs, poll_is_woken_by_an_update_until_read)
{
	QuietConsoles quiet(sink_num);
	OwnConsole own(screen_num);
	if (!own.vc)
		KT_SKIP("console 20 is in use or cannot be made");
	KtestPrivateFiles files;
	ScreenFile text(screen_num + 1);
	KT_ASSERT(text.fd >= 0);
	// A fresh poller sees the screen as changed.
	KT_EXPECT_EQ(text.poll_events(0), POLLIN | POLLPRI | POLLERR);
	struct vcs_poll_data *poll = poll_data_of(text.fd);
	KT_ASSERT(poll != nullptr);
	KT_EXPECT_EQ(poll->cons_num, screen_num + 1);
	u8 b[1];
	KT_EXPECT_EQ(text.pread(b, 0, 0), 0L);
	KT_EXPECT_EQ(text.poll_events(0), POLLIN | POLLPRI | POLLERR);
	KT_EXPECT_EQ(text.pread(b, 1, 0), 1L);
	KT_EXPECT_EQ(text.poll_events(0), POLLIN);

	// An update of another console leaves the file alone.
	{
		OwnConsole other(freed_num);
		if (other.vc) {
			ConsoleLockGuard guard;
			vcs_scr_updated(other.vc);
		}
	}
	KT_EXPECT_EQ(text.poll_events(0), POLLIN);

	Updater u = {poll, own.vc, false};
	struct task_struct *t = kthread_run(update_when_polled, &u, "kvcs-update");
	KT_ASSERT(!IS_ERR(t));
	// Readable at once, it waits for the change alone; the bound only
	// turns a missing wake-up into a failure.
	const unsigned int ev = text.poll_events(60 * 1000, POLLPRI);
	ktest_wait_until([&u] { return READ_ONCE(u.done); });
	KT_EXPECT_EQ(ev, POLLPRI | POLLERR);
	KT_EXPECT(!poll->seen_last_update);
	KT_EXPECT_EQ(text.pread(b, 1, 0), 1L);
	KT_EXPECT_EQ(text.poll_events(0), POLLIN);
	// A write through the file is an update too.
	KT_EXPECT_EQ(text.pwrite("w", 1, 0), 1L);
	KT_EXPECT_EQ(text.poll_events(0), POLLIN | POLLPRI | POLLERR);
}

namespace {

int dequeue_sigio(struct siginfo *info)
{
	sigset_t others;
	sigfillset(&others);
	sigdelset(&others, SIGIO);
	SpinLockIrqGuard guard(current->sighand->siglock);
	return dequeue_signal(current, &others, info);
}

} // namespace

KTEST(vcs, signal_driven_readers_get_sigio)
{
	QuietConsoles quiet(sink_num);
	OwnConsole own(screen_num);
	if (!own.vc)
		KT_SKIP("console 20 is in use or cannot be made");
	KtestPrivateFiles files;
	ScreenFile text(screen_num + 1);
	KT_ASSERT(text.fd >= 0);
	const unsigned int fd = static_cast<unsigned int>(text.fd);
	// Turning signals off before any request makes no poll data.
	{
		struct file *f = fget(fd);
		KT_ASSERT(f != nullptr);
		KT_EXPECT_EQ(f->f_op->fasync(static_cast<int>(fd), f, 0), 0);
		fput(f);
	}
	KT_EXPECT(poll_data_of(text.fd) == nullptr);

	sigset_t mask, old;
	sigemptyset(&mask);
	sigaddset(&mask, SIGIO);
	sigprocmask(SIG_BLOCK, &mask, &old);
	KT_ASSERT_EQ(sys_fcntl(fd, F_SETOWN, static_cast<unsigned long>(task_tgid_vnr(current))), 0L);
	KT_ASSERT_EQ(sys_fcntl(fd, F_SETFL, FASYNC), 0L);
	KT_EXPECT(poll_data_of(text.fd) != nullptr);
	struct siginfo info = {};
	KT_EXPECT_EQ(dequeue_sigio(&info), 0);
	{
		ConsoleLockGuard guard;
		vcs_scr_updated(own.vc);
	}
	KT_EXPECT_EQ(dequeue_sigio(&info), SIGIO);
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0), 0L);
	{
		ConsoleLockGuard guard;
		vcs_scr_updated(own.vc);
	}
	KT_EXPECT_EQ(dequeue_sigio(&info), 0);
	sigprocmask(SIG_SETMASK, &old, nullptr);
}

KTEST(vcs, device_nodes_follow_the_console)
{
	KtestSysfsMount sysfs("/kvcs-sys");
	KT_ASSERT(sysfs.mounted());
	KernelAddrLimitGuard kds;
	KT_EXPECT_EQ(sys_access("/kvcs-sys/class/vc/vcs", 0), 0L);
	KT_EXPECT_EQ(sys_access("/kvcs-sys/class/vc/vcsa", 0), 0L);
	KT_EXPECT_EQ(sys_access("/kvcs-sys/class/vc/vcs1", 0), 0L);
	KT_EXPECT_EQ(sys_access("/kvcs-sys/class/vc/vcsa1", 0), 0L);
	if (vc_cons_allocated(freed_num))
		KT_SKIP("console 22 is in use");
	KT_EXPECT_EQ(sys_access("/kvcs-sys/class/vc/vcs23", 0), -static_cast<long>(ENOENT));
	{
		OwnConsole own(freed_num);
		KT_ASSERT(own.vc != nullptr);
		KT_EXPECT_EQ(sys_access("/kvcs-sys/class/vc/vcs23", 0), 0L);
		KT_EXPECT_EQ(sys_access("/kvcs-sys/class/vc/vcsa23", 0), 0L);
		KtestPrivateFiles files;
		long fd = sys_open("/kvcs-sys/class/vc/vcsa23/dev", O_RDONLY, 0);
		KT_ASSERT(fd >= 0);
		char dev[16] = {};
		KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), dev, sizeof(dev) - 1), 6L);
		KT_EXPECT_STREQ(dev, "7:151\n");
		sys_close(static_cast<unsigned int>(fd));
	}
	KT_EXPECT_EQ(sys_access("/kvcs-sys/class/vc/vcs23", 0), -static_cast<long>(ENOENT));
	KT_EXPECT_EQ(sys_access("/kvcs-sys/class/vc/vcsa23", 0), -static_cast<long>(ENOENT));
}

namespace {

// Cell (r, c) of a console painted by paint_by_place: character byte c,
// attribute 0x10 + r, unique over a 132 x 60 screen.
u16 placed_cell(unsigned int r, unsigned int c)
{
	return static_cast<u16>(((0x10 + r) << 8) | c);
}

void paint_by_place(struct vc_data *vc)
{
	ConsoleLockGuard guard;
	for (unsigned int r = 0; r < vc->vc_rows; r++)
		for (unsigned int c = 0; c < vc->vc_cols; c++)
			*cell(vc, r, c) = placed_cell(r, c);
	gotoxy(vc, 100, 50);
}

// The attribute file of a 132 x 60 console painted by paint_by_place, as
// the test expects it byte by byte.
constexpr unsigned int big_cols = 132;
constexpr unsigned int big_rows = 60;
constexpr long big_attr_size = 4 + 2 * 7920;
constexpr long big_text_size = 7920;

void expected_big_attr_file(u8 *out)
{
	out[0] = big_rows;
	out[1] = big_cols;
	out[2] = 100;
	out[3] = 50;
	for (unsigned int r = 0; r < big_rows; r++)
		for (unsigned int c = 0; c < big_cols; c++) {
			const unsigned int at = 4 + 2 * (r * big_cols + c);
			out[at] = static_cast<u8>(c);
			out[at + 1] = static_cast<u8>(0x10 + r);
		}
}

// A console of its own resized to 132 x 60 and painted by place.
struct vc_data *make_big(OwnConsole &own)
{
	if (!own.vc)
		return nullptr;
	{
		ConsoleLockGuard guard;
		if (vc_resize(own.vc, big_cols, big_rows) != 0)
			return nullptr;
	}
	paint_by_place(own.vc);
	return own.vc;
}

} // namespace

KTEST(vcs, files_larger_than_a_page_take_several_passes)
{
	QuietConsoles quiet(sink_num);
	// A display of fixed size (the VGA card's) refuses a larger screen:
	// the case's console is made on the dummy console.
	KtestDummyConsoles dummy(screen_num, screen_num);
	KT_ASSERT(dummy.ok());
	OwnConsole own(screen_num);
	if (!own.vc)
		KT_SKIP("console 20 is in use or cannot be made");
	struct vc_data *vc = make_big(own);
	KT_ASSERT(vc != nullptr);
	KT_ASSERT_EQ(vc->vc_cols, big_cols);
	KT_ASSERT_EQ(vc->vc_rows, big_rows);
	KtestPrivateFiles files;
	ScreenFile text(screen_num + 1);
	ScreenFile attr(attr_bit + screen_num + 1);
	KT_ASSERT(text.fd >= 0);
	KT_ASSERT(attr.fd >= 0);
	KT_EXPECT_EQ(attr.seek(0, SEEK_END), big_attr_size);
	KT_EXPECT_EQ(text.seek(0, SEEK_END), big_text_size);

	constexpr size_t room = 16384;
	auto *want = static_cast<u8 *>(kmalloc(room, GFP_KERNEL));
	auto *got = static_cast<u8 *>(kmalloc(room, GFP_KERNEL));
	auto *data = static_cast<u8 *>(kmalloc(room, GFP_KERNEL));
	ScopeExit free_all([=] {
		kfree(want);
		kfree(got);
		kfree(data);
	});
	KT_ASSERT(want && got && data);
	expected_big_attr_file(want);

	// The whole attribute file in one read: four passes.
	memset(got, 0, room);
	KT_ASSERT_EQ(attr.pread(got, room, 0), big_attr_size);
	KT_EXPECT_EQ(memcmp(got, want, big_attr_size), 0);
	// From an odd offset across the first 4096-byte cut: 4095 bytes, then
	// 4096 and 808; the half cell left at the end is not delivered.
	memset(got, 0, room);
	KT_ASSERT_EQ(attr.pread(got, 9000, 4095), 8999L);
	KT_EXPECT_EQ(memcmp(got, want + 4095, 8999), 0);
	KT_EXPECT_EQ(got[0], 0x10 + 15); // the attribute byte of cell 2045, (15, 65)
	KT_EXPECT_EQ(got[1], 66);	 // the character byte of cell 2046
	// The text file whole, and from an odd offset to its end.
	memset(got, 0, room);
	KT_ASSERT_EQ(text.pread(got, room, 0), big_text_size);
	bool text_ok = true;
	for (unsigned int i = 0; i < big_text_size; i++)
		text_ok = text_ok && got[i] == want[4 + 2 * i];
	KT_EXPECT(text_ok);
	KT_ASSERT_EQ(text.pread(got, room, 4095), big_text_size - 4095);
	KT_EXPECT_EQ(got[0], 4095 % big_cols);
	KT_EXPECT_EQ(got[big_text_size - 4095 - 1], big_cols - 1);

	// A write of 6001 bytes from the odd offset 4093: the passes meet in
	// the middle of cell 4092 (row 31, column 0), whose character byte
	// ends the first pass and whose attribute byte starts the second.
	for (unsigned int i = 0; i < 6001; i++)
		data[i] = static_cast<u8>(i * 7 + 3);
	KT_EXPECT_EQ(attr.pwrite(data, 6001, 4093), 6001L);
	memcpy(want + 4093, data, 6001);
	memset(got, 0, room);
	KT_ASSERT_EQ(attr.pread(got, room, 0), big_attr_size);
	KT_EXPECT_EQ(memcmp(got, want, big_attr_size), 0);
	// Byte 4095 of the write is file offset 8188, byte 4096 offset 8189.
	KT_EXPECT_EQ(*cell(vc, 31, 0), static_cast<u16>((((4096 * 7 + 3) & 0xFF) << 8) | ((4095 * 7 + 3) & 0xFF)));
	// The cursor stays where it was: the write began past the header.
	KT_EXPECT_EQ(vc->vc_x, 100u);
	KT_EXPECT_EQ(vc->vc_y, 50u);

	// A text write of 5000 bytes keeps every attribute.
	for (unsigned int i = 0; i < 5000; i++)
		data[i] = static_cast<u8>('A' + i % 26);
	KT_EXPECT_EQ(text.pwrite(data, 5000, 2000), 5000L);
	for (unsigned int i = 0; i < 5000; i++)
		want[4 + 2 * (2000 + i)] = static_cast<u8>('A' + i % 26);
	memset(got, 0, room);
	KT_ASSERT_EQ(attr.pread(got, room, 0), big_attr_size);
	KT_EXPECT_EQ(memcmp(got, want, big_attr_size), 0);
}

namespace {

// What changes the console while a read has let go of the console lock:
// the reader's copy to a page not yet there faults and waits for its
// address space's semaphore, which this thread holds.
struct LockGap {
	struct mm_struct *mm;
	unsigned int num;
	bool free; // free the console rather than shrink it
	bool holding;
	bool changed;
	bool done;
};

int change_in_the_gap(void *arg)
{
	auto *g = static_cast<LockGap *>(arg);
	{
		WriteSemGuard hold(g->mm->mmap_sem);
		WRITE_ONCE(g->holding, true);
		if (ktest_wait_bounded([g] { return !list_empty_careful(&g->mm->mmap_sem.wait_list); })) {
			ConsoleLockGuard guard;
			if (g->free)
				kfree(vc_deallocate(g->num));
			else
				vc_resize(vc_cons[g->num].d, 80, 25);
			WRITE_ONCE(g->changed, true);
		}
	}
	WRITE_ONCE(g->done, true);
	return 0;
}

// Reads the attribute file of a 132 x 60 console into fresh user memory
// while change_in_the_gap shrinks or frees the console during the first
// copy; returns the read's result and leaves the first 8 bytes that
// reached user memory in head.
long read_across_a_change(const ScreenFile &attr, unsigned int num, bool free, u8 *head, bool *changed)
{
	const unsigned long ubuf =
		vm_mmap(nullptr, 0, 4 * PAGE_SIZE, PROTF_READ | PROTF_WRITE, MAPF_PRIVATE | MAPF_ANONYMOUS, 0);
	if (IS_ERR_VALUE(ubuf))
		return static_cast<long>(ubuf);
	LockGap g = {current->mm, num, free, false, false, false};
	struct task_struct *t = kthread_run(change_in_the_gap, &g, "kvcs-gap");
	if (IS_ERR(t)) {
		vm_munmap(ubuf, 4 * PAGE_SIZE);
		return PTR_ERR(t);
	}
	ktest_wait_until([&g] { return READ_ONCE(g.holding); });
	const long n = attr.pread(reinterpret_cast<void *>(ubuf), 8192, 0);
	ktest_wait_until([&g] { return READ_ONCE(g.done); });
	*changed = g.changed;
	if (copy_from_user(head, reinterpret_cast<const void __user *>(ubuf), 8))
		memset(head, 0xFF, 8);
	vm_munmap(ubuf, 4 * PAGE_SIZE);
	return n;
}

} // namespace

KTEST(vcs, console_changed_while_a_read_waits_for_user_memory)
{
	QuietConsoles quiet(sink_num);
	// Both consoles are made on the dummy console, which takes the larger
	// screen.
	KtestDummyConsoles dummy(screen_num, freed_num);
	KT_ASSERT(dummy.ok());
	KtestPrivateFiles files;
	BorrowedMm borrowed;
	KT_ASSERT(current->mm != nullptr);
	u8 head[8];
	bool changed;

	// Shrunk to 80 x 25 (4,004 bytes) after the first pass of 4,096: the
	// next pass sees the new size, the position past its end, and stops.
	{
		OwnConsole own(screen_num);
		if (!own.vc)
			KT_SKIP("console 20 is in use or cannot be made");
		KT_ASSERT(make_big(own) != nullptr);
		ScreenFile attr(attr_bit + screen_num + 1);
		KT_ASSERT(attr.fd >= 0);
		const long n = read_across_a_change(attr, screen_num, false, head, &changed);
		KT_EXPECT(changed);
		KT_EXPECT_EQ(n, 4096L);
		const u8 old_head[] = {60, 132, 100, 50, 0, 0x10, 1, 0x10};
		KT_EXPECT_EQ(memcmp(head, old_head, 8), 0);
		KT_EXPECT_EQ(own.vc->vc_cols, 80u);
		KT_EXPECT_EQ(attr.seek(0, SEEK_END), 4004L);
	}

	// Freed after the first pass: the read ends with what it had, and the
	// next one finds no console.
	{
		OwnConsole own(freed_num);
		if (!own.vc)
			KT_SKIP("console 22 is in use or cannot be made");
		KT_ASSERT(make_big(own) != nullptr);
		ScreenFile attr(attr_bit + freed_num + 1);
		KT_ASSERT(attr.fd >= 0);
		const long n = read_across_a_change(attr, freed_num, true, head, &changed);
		KT_EXPECT(changed);
		KT_EXPECT_EQ(n, 4096L);
		KT_EXPECT_EQ(head[1], 132);
		KT_EXPECT(!vc_cons_allocated(freed_num));
		u8 b[4];
		KT_EXPECT_EQ(attr.pread(b, 4, 0), -static_cast<long>(ENXIO));
	}
}

KTEST(vcs, opening_a_console_line_makes_its_device_nodes)
{
	// tty24 is console 23; its nodes are vcs24 (7:24) and vcsa24 (7:152).
	constexpr unsigned int num = 23;
	if (vc_cons_allocated(num))
		KT_SKIP("console 23 is in use");
	KtestPrivateFiles files;
	KT_ASSERT_EQ(sys_mkdir("/kvcs-dev", 0755), 0L);
	ScopeExit rmdir([] { sys_rmdir("/kvcs-dev"); });
	KT_ASSERT_EQ(sys_mount(const_cast<char *>("devtmpfs"), const_cast<char *>("/kvcs-dev"),
			       const_cast<char *>("devtmpfs"), 0, nullptr),
		     0L);
	ScopeExit umount([] {
		flush_delayed_fput();
		sys_umount(const_cast<char *>("/kvcs-dev"), 0);
	});
	KT_EXPECT_EQ(sys_access("/kvcs-dev/vcs24", 0), -static_cast<long>(ENOENT));
	KT_EXPECT_EQ(sys_access("/kvcs-dev/vcsa24", 0), -static_cast<long>(ENOENT));

	const long fd = sys_open("/kvcs-dev/tty24", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT(vc_cons_allocated(num));
	struct stat st;
	KT_EXPECT_EQ(sys_newstat("/kvcs-dev/vcs24", &st), 0L);
	KT_EXPECT_EQ(st.st_mode & S_IFMT, static_cast<unsigned int>(S_IFCHR));
	KT_EXPECT_EQ(st.st_rdev, 0x718ul); // 7:24
	KT_EXPECT_EQ(sys_newstat("/kvcs-dev/vcsa24", &st), 0L);
	KT_EXPECT_EQ(st.st_mode & S_IFMT, static_cast<unsigned int>(S_IFCHR));
	KT_EXPECT_EQ(st.st_rdev, 0x798ul); // 7:152
	// The new node reads the new console.
	const long vfd = sys_open("/kvcs-dev/vcsa24", O_RDONLY, 0);
	KT_ASSERT(vfd >= 0);
	u8 b[2] = {};
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(vfd), reinterpret_cast<char *>(b), 2), 2L);
	KT_EXPECT_EQ(b[0], 25);
	KT_EXPECT_EQ(b[1], 80);
	sys_close(static_cast<unsigned int>(vfd));

	// Closing the line leaves the console; freeing it removes the nodes.
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	flush_scheduled_work();
	KT_EXPECT_EQ(sys_access("/kvcs-dev/vcs24", 0), 0L);
	{
		ConsoleLockGuard guard;
		KT_ASSERT(vc_cons[num].d != nullptr && vc_cons[num].d->port.tty == nullptr);
		kfree(vc_deallocate(num));
	}
	KT_EXPECT_EQ(sys_access("/kvcs-dev/vcs24", 0), -static_cast<long>(ENOENT));
	KT_EXPECT_EQ(sys_access("/kvcs-dev/vcsa24", 0), -static_cast<long>(ENOENT));
}
