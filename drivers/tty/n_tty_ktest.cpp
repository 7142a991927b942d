// Tests of the flip buffers and of N_TTY on real ttys: the per-port memory
// limit, the canonical line limit, and reads with VMIN and VTIME. Each read
// test runs on two lines: a loopback line opened through its device node
// (the whole path from a system call down), and a line of our own whose
// discipline is called directly (N_TTY alone, with the kernel's own locks,
// sleeps and flip-buffer work). Input always goes through the flip buffers.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/termbits.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/fs.h>
#include <varno/ktest_files.h>
#include <varno/n_tty.h>
#include <varno/rwsem.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_port.h>
#include <varno/workqueue.h>

#include "tty_fake_ktest.h"
#include "tty_loopback_ktest.h"

namespace {

// The loopback line these tests use (the tty core's tests use the first).
constexpr unsigned int LINE = 3;

// An open loopback line: its node on the root file system and a descriptor.
class LoopLine {
public:
	LoopLine()
	{
		if (!tty_loopback_driver())
			return;
		tty_loopback_reset(LINE);
		node_.make("ntty3", tty_loopback_devt(LINE));
		if (!node_.ok())
			return;
		fd_ = sys_open(node_.path(), O_RDWR | O_NOCTTY, 0);
		// The line keeps the settings of its last use: start from the
		// standard ones.
		if (fd_ >= 0 && standard() != 0) {
			sys_close(static_cast<unsigned int>(fd_));
			fd_ = -1;
		}
	}
	~LoopLine()
	{
		if (fd_ >= 0)
			sys_close(static_cast<unsigned int>(fd_));
	}
	LoopLine(const LoopLine &) = delete;
	LoopLine &operator=(const LoopLine &) = delete;

	bool ok() const { return fd_ >= 0; }
	unsigned int fd() const { return static_cast<unsigned int>(fd_); }
	long read(char *buf, size_t n) { return sys_read(fd(), buf, n); }
	void input(const char *bytes, size_t n) { tty_loopback_input(LINE, bytes, n); }
	static void late_input(const char *bytes, size_t n) { tty_loopback_input(LINE, bytes, n); }

	long standard()
	{
		struct termios t;
		long r = sys_ioctl(fd(), TCGETS, reinterpret_cast<unsigned long>(&t));
		if (r)
			return r;
		t.c_iflag = tty_std_termios.c_iflag;
		t.c_oflag = tty_std_termios.c_oflag;
		t.c_lflag = tty_std_termios.c_lflag;
		memcpy(t.c_cc, tty_std_termios.c_cc, sizeof(t.c_cc));
		return sys_ioctl(fd(), TCSETS, reinterpret_cast<unsigned long>(&t));
	}

	// Non-canonical mode without echo, with the given VMIN and VTIME.
	long raw(unsigned char vmin, unsigned char vtime)
	{
		struct termios t;
		long r = sys_ioctl(fd(), TCGETS, reinterpret_cast<unsigned long>(&t));
		if (r)
			return r;
		t.c_lflag &= ~(ICANON | ECHO | ISIG);
		t.c_cc[VMIN] = vmin;
		t.c_cc[VTIME] = vtime;
		return sys_ioctl(fd(), TCSETS, reinterpret_cast<unsigned long>(&t));
	}

private:
	KtestDeviceNode node_;
	long fd_ = -1;
};

// A line of our own with N_TTY installed and opened, read through the
// discipline with a file that is not the tty's.
constinit tty_fake::FakeLine direct_fake;
constinit struct tty_ldisc direct_ldisc;
constinit const struct file_operations direct_fops = {};
constinit struct file direct_file;

class DirectLine {
public:
	DirectLine()
	{
		tty_fake::fake_line_init(&direct_fake, TTY_DRIVER_REAL_RAW);
		struct tty_struct *tty = &direct_fake.tty;
		direct_ldisc.ops = &tty_ldisc_N_TTY;
		direct_ldisc.tty = tty;
		tty->ldisc = &direct_ldisc;
		ok_ = tty_ldisc_N_TTY.open(tty) == 0;
		if (ok_)
			set_bit(TTY_LDISC_OPEN, &tty->flags);
		direct_file.f_op = &direct_fops;
		direct_file.f_flags = O_RDWR;
	}
	~DirectLine()
	{
		// No more hand-overs: then the discipline and the port go.
		set_bit(TTY_LDISC_HALTED, &direct_fake.tty.flags);
		flush_work(&direct_fake.port.buf.work);
		if (ok_)
			tty_ldisc_N_TTY.close(&direct_fake.tty);
		tty_fake::fake_line_fini(&direct_fake);
	}
	DirectLine(const DirectLine &) = delete;
	DirectLine &operator=(const DirectLine &) = delete;

	bool ok() const { return ok_; }
	long read(char *buf, size_t n)
	{
		return tty_ldisc_N_TTY.read(&direct_fake.tty, &direct_file, reinterpret_cast<unsigned char *>(buf), n);
	}
	void input(const char *bytes, size_t n) { late_input(bytes, n); }
	static void late_input(const char *bytes, size_t n)
	{
		tty_insert_flip_string(&direct_fake.port, reinterpret_cast<const unsigned char *>(bytes), n);
		tty_flip_buffer_push(&direct_fake.port);
	}
	long raw(unsigned char vmin, unsigned char vtime)
	{
		struct tty_struct *tty = &direct_fake.tty;
		down_write(&tty->termios_rwsem);
		struct ktermios old = tty->termios;
		tty->termios.c_lflag &= ~(ICANON | ECHO | ISIG);
		tty->termios.c_cc[VMIN] = vmin;
		tty->termios.c_cc[VTIME] = vtime;
		tty_ldisc_N_TTY.set_termios(tty, &old);
		up_write(&tty->termios_rwsem);
		return 0;
	}

private:
	bool ok_ = false;
};

// Input that arrives later, from the system work queue.
template <typename Line>
struct LateInput {
	struct delayed_work work;
	char bytes[8];
	size_t n;

	static void fn(struct work_struct *w)
	{
		LateInput *li = container_of(to_delayed_work(w), LateInput, work);
		Line::late_input(li->bytes, li->n);
	}
	void init() { INIT_DELAYED_WORK(&work, fn); }
	void at(const char *b, size_t len, unsigned long delay)
	{
		memcpy(bytes, b, len);
		n = len;
		schedule_delayed_work(&work, delay);
	}
};

constinit struct tty_port cap_port;

} // namespace

KTEST(n_tty, flip_buffer_memory_cap)
{
	tty_buffer_init(&cap_port);
	KT_EXPECT_EQ(tty_buffer_set_limit(&cap_port, 255), -EINVAL);
	KT_ASSERT_EQ(tty_buffer_set_limit(&cap_port, 8192), 0);

	static unsigned char block[1000];
	memset(block, 'm', sizeof(block));
	long total = 0;
	int n;
	int rounds = 0;
	do {
		n = tty_insert_flip_string(&cap_port, block, sizeof(block));
		total += n;
	} while (n > 0 && ++rounds < 1000);

	// The limit is checked before each new chunk: at most one chunk over.
	const int used = atomic_read(&cap_port.buf.mem_used);
	KT_EXPECT(used > 8192);
	KT_EXPECT(used <= 8192 + 1792);
	KT_EXPECT(total <= used * 2);
	KT_EXPECT_EQ(tty_buffer_space_avail(&cap_port), 0);
	KT_EXPECT_EQ(tty_insert_flip_string(&cap_port, block, 300), 0);
	// A flagged character needs a new chunk too.
	KT_EXPECT_EQ(tty_insert_flip_char(&cap_port, 'p', TTY_PARITY), 0);

	tty_buffer_free_all(&cap_port);
	KT_EXPECT_EQ(atomic_read(&cap_port.buf.mem_used), 0);
	KT_EXPECT_EQ(tty_buffer_space_avail(&cap_port), 8192);
	KT_EXPECT_EQ(tty_insert_flip_string(&cap_port, block, 300), 300);
	tty_buffer_free_all(&cap_port);
}

namespace {

template <typename Line>
void canonical_line_limit(struct ktest *__kt)
{
	KtestPrivateFiles files;
	Line line;
	KT_ASSERT(line.ok());

	// 5000 characters without a newline, then the newline: the line keeps
	// its first 4095 characters and ends with the newline.
	static char in[5001];
	memset(in, 'x', 5000);
	in[5000] = '\n';
	line.input(in, sizeof(in));

	static char buf[8192];
	const long n = line.read(buf, sizeof(buf));
	KT_ASSERT_EQ(n, 4096);
	bool all_x = true;
	for (int i = 0; i < 4095; i++)
		all_x = all_x && buf[i] == 'x';
	KT_EXPECT(all_x);
	KT_EXPECT_EQ(buf[4095], '\n');

	// The next line is read whole.
	line.input("ok\n", 3);
	KT_EXPECT_EQ(line.read(buf, sizeof(buf)), 3);
	KT_EXPECT_EQ(memcmp(buf, "ok\n", 3), 0);
}

template <typename Line>
void canonical_read_waits_for_a_line(struct ktest *__kt)
{
	KtestPrivateFiles files;
	Line line;
	KT_ASSERT(line.ok());
	static LateInput<Line> li;
	li.init();

	line.input("ab", 2);
	li.at("cd\n", 3, 10);
	char buf[16];
	KT_EXPECT_EQ(line.read(buf, sizeof(buf)), 5);
	KT_EXPECT_EQ(memcmp(buf, "abcd\n", 5), 0);
	cancel_delayed_work_sync(&li.work);
}

template <typename Line>
void vmin_and_vtime(struct ktest *__kt)
{
	KtestPrivateFiles files;
	Line line;
	KT_ASSERT(line.ok());
	char buf[16];
	static LateInput<Line> li;
	li.init();

	// VMIN 0, VTIME 0: at once, with what there is.
	KT_ASSERT_EQ(line.raw(0, 0), 0);
	KT_EXPECT_EQ(line.read(buf, sizeof(buf)), 0);
	line.input("ab", 2);
	flush_scheduled_work();
	KT_EXPECT_EQ(line.read(buf, sizeof(buf)), 2);

	// VMIN 0, VTIME 2: nothing comes, the read ends after 0.2 s (50
	// jiffies) with 0.
	KT_ASSERT_EQ(line.raw(0, 2), 0);
	unsigned long start = jiffies;
	KT_EXPECT_EQ(line.read(buf, sizeof(buf)), 0);
	KT_EXPECT(time_after_eq(jiffies, start + 45));

	// VMIN 0, VTIME 20 with a byte arriving first: returns it (the long
	// time-out leaves room for a slow host).
	KT_ASSERT_EQ(line.raw(0, 20), 0);
	li.at("q", 1, 5);
	KT_EXPECT_EQ(line.read(buf, sizeof(buf)), 1);
	KT_EXPECT_EQ(buf[0], 'q');

	// VMIN 2, VTIME 0: waits for the second byte.
	KT_ASSERT_EQ(line.raw(2, 0), 0);
	line.input("a", 1);
	li.at("b", 1, 10);
	KT_EXPECT_EQ(line.read(buf, sizeof(buf)), 2);
	KT_EXPECT_EQ(memcmp(buf, "ab", 2), 0);

	// VMIN 3, VTIME 2: one byte and no more; the inter-byte timer ends the
	// read 0.2 s later with that byte.
	KT_ASSERT_EQ(line.raw(3, 2), 0);
	line.input("z", 1);
	start = jiffies;
	KT_EXPECT_EQ(line.read(buf, sizeof(buf)), 1);
	KT_EXPECT_EQ(buf[0], 'z');
	KT_EXPECT(time_after_eq(jiffies, start + 20));

	// VMIN 3, VTIME 2 with three bytes there: at once.
	line.input("123", 3);
	flush_scheduled_work();
	KT_EXPECT_EQ(line.read(buf, sizeof(buf)), 3);
	cancel_delayed_work_sync(&li.work);
}

} // namespace

KTEST(n_tty, canonical_line_limit_loopback) { canonical_line_limit<LoopLine>(__kt); }
KTEST(n_tty, canonical_line_limit_direct) { canonical_line_limit<DirectLine>(__kt); }
KTEST(n_tty, canonical_read_waits_for_a_line_loopback) { canonical_read_waits_for_a_line<LoopLine>(__kt); }
KTEST(n_tty, canonical_read_waits_for_a_line_direct) { canonical_read_waits_for_a_line<DirectLine>(__kt); }
KTEST(n_tty, vmin_and_vtime_loopback) { vmin_and_vtime<LoopLine>(__kt); }
KTEST(n_tty, vmin_and_vtime_direct) { vmin_and_vtime<DirectLine>(__kt); }
