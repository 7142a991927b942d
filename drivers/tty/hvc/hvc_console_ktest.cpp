// Tests of the hypervisor console core on a back end of their own: in-memory
// rings behind a struct hv_ops, at a terminal number and console slot no
// real back end uses, driven through the "hvc" tty line's device node with
// the system calls. Output to put_chars with its partial, refused and
// failed answers, input to a reader, the far end's disconnection, the
// kernel console's print path, the Ctrl-O SysRq convention, the early
// console slots, the interrupt-driven form, a failing first open, resizing
// and removal with the tty still open.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/termbits.h>
#include <uapi/varno/winsize.h>
#include <asm/irqflags.h>
#include <initializer_list>
#include <varno/console.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/hardirq.h>
#include <varno/hvc_console.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_tty.h>
#include <varno/ktest_wait.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/sysrq.h>
#include <varno/sysrq_rules.h>
#include <varno/tty.h>

#include "hvc_console_internal.h"
#include "hvc_rules.h"

namespace {

constexpr long err(int e) { return -static_cast<long>(e); }

// The test back end's terminal number, and the console slot and tty line
// its terminal takes (the driver's last line).
constexpr u32 TEST_VTERMNO = 0x6b747374;
constexpr int TEST_INDEX = 7;
constexpr int RING_SIZE = 1024;

// The back end: an input ring the tests fill and get_chars drains, an
// output ring put_chars fills and the tests drain, and the answers and
// notifier calls the tests script and count. The lock is taken with
// interrupts saved: the interrupt-driven poll reads the rings too.
struct TestBackEnd {
	char in[RING_SIZE];
	unsigned int in_prod, in_cons;
	char out[RING_SIZE];
	unsigned int out_prod, out_cons;
	// The sizes put_chars was offered, in order.
	int put_sizes[16];
	int put_calls;
	// Accepted per put_chars call (0: as many as offered).
	int put_limit;
	// -EAGAIN answers still to give.
	int put_eagain;
	// Given once by the next put_chars, then forgotten (0: none).
	int put_error;
	// Given once by the next get_chars (0: none).
	int get_error;
	// get_chars calls made from a hard interrupt.
	int get_calls_in_irq;
	// The notifier operations are the interrupt ones of the core.
	bool irq_notifiers;
	// What the next notifier_add answers (the test form only).
	int add_result;
	int adds, dels, hangups;
	int raised, dropped;
	// The modem lines tiocmget reports, and the last tiocmset's bits.
	unsigned int mctrl, mctrl_set, mctrl_clear;
	// SysRq actions the console terminal's input ran, and the last key.
	int sysrq_runs, sysrq_key;
};

constinit TestBackEnd be;
constinit DEFINE_SPINLOCK(be_lock);

void be_reset(void)
{
	SpinLockIrqSaveGuard guard(be_lock);
	memset(&be, 0, sizeof(be));
}

void be_input(const char *bytes, size_t n)
{
	SpinLockIrqSaveGuard guard(be_lock);
	for (size_t i = 0; i < n && be.in_prod - be.in_cons < RING_SIZE; i++)
		be.in[be.in_prod++ % RING_SIZE] = bytes[i];
}

// The output so far, as a string in buf (taken out of the ring).
const char *be_output(char *buf, size_t size)
{
	SpinLockIrqSaveGuard guard(be_lock);
	size_t n = 0;
	while (be.out_cons != be.out_prod && n + 1 < size)
		buf[n++] = be.out[be.out_cons++ % RING_SIZE];
	buf[n] = '\0';
	return buf;
}

unsigned int be_output_len(void)
{
	SpinLockIrqSaveGuard guard(be_lock);
	return be.out_prod - be.out_cons;
}

template <typename Fn>
auto be_locked(Fn fn)
{
	SpinLockIrqSaveGuard guard(be_lock);
	return fn(be);
}

int test_get_chars(u32 vtermno, char *buf, int count)
{
	if (vtermno != TEST_VTERMNO)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(be_lock);
	if (in_irq())
		be.get_calls_in_irq++;
	if (be.get_error) {
		const int e = be.get_error;
		be.get_error = 0;
		return e;
	}
	int n = 0;
	while (n < count && be.in_cons != be.in_prod)
		buf[n++] = be.in[be.in_cons++ % RING_SIZE];
	return n;
}

int test_put_chars(u32 vtermno, const char *buf, int count)
{
	if (vtermno != TEST_VTERMNO)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(be_lock);
	if (be.put_calls < 16)
		be.put_sizes[be.put_calls] = count;
	be.put_calls++;
	if (be.put_eagain > 0) {
		be.put_eagain--;
		return -EAGAIN;
	}
	if (be.put_error) {
		const int e = be.put_error;
		be.put_error = 0;
		return e;
	}
	int n = 0;
	const int limit = be.put_limit > 0 && be.put_limit < count ? be.put_limit : count;
	while (n < limit && be.out_prod - be.out_cons < RING_SIZE)
		be.out[be.out_prod++ % RING_SIZE] = buf[n++];
	return n;
}

int test_notifier_add(struct hvc_struct *hp, int data)
{
	int result;
	bool irq;
	{
		SpinLockIrqSaveGuard guard(be_lock);
		be.adds++;
		result = be.add_result;
		irq = be.irq_notifiers;
	}
	if (result)
		return result;
	return irq ? notifier_add_irq(hp, data) : 0;
}

void test_notifier_del(struct hvc_struct *hp, int data)
{
	bool irq = be_locked([](TestBackEnd &b) { b.dels++; return b.irq_notifiers; });
	if (irq)
		notifier_del_irq(hp, data);
}

void test_notifier_hangup(struct hvc_struct *hp, int data)
{
	bool irq = be_locked([](TestBackEnd &b) { b.hangups++; return b.irq_notifiers; });
	if (irq)
		notifier_hangup_irq(hp, data);
}

void test_dtr_rts(struct hvc_struct *, int raise)
{
	be_locked([raise](TestBackEnd &b) {
		if (raise)
			b.raised++;
		else
			b.dropped++;
	});
}

int test_tiocmget(struct hvc_struct *)
{
	return be_locked([](TestBackEnd &b) { return static_cast<int>(b.mctrl); });
}

int test_tiocmset(struct hvc_struct *, unsigned int set, unsigned int clear)
{
	be_locked([set, clear](TestBackEnd &b) {
		b.mctrl_set = set;
		b.mctrl_clear = clear;
	});
	return 0;
}

constinit const struct hv_ops test_ops = {
	.get_chars = test_get_chars,
	.put_chars = test_put_chars,
	.notifier_add = test_notifier_add,
	.notifier_del = test_notifier_del,
	.notifier_hangup = test_notifier_hangup,
	.tiocmget = test_tiocmget,
	.tiocmset = test_tiocmset,
	.dtr_rts = test_dtr_rts,
};

// The terminal of the test back end at TEST_INDEX with its device node and
// a private descriptor table. Going, it closes what it opened, removes the
// terminal unless the test did, and waits for the record to be freed: the
// slot is then instantiated for the next test, whose hvc_alloc takes it
// over. A record that stays is a failure.
class HvcTerminal {
public:
	explicit HvcTerminal(struct ktest *kt, int data = 0, int outbuf_size = 4096) : kt_(kt)
	{
		be_reset();
		// 0, or -1 when the last test left the slot instantiated.
		hvc_instantiate(TEST_VTERMNO, TEST_INDEX, &test_ops);
		struct hvc_struct *hp = hvc_alloc(TEST_VTERMNO, data, &test_ops, outbuf_size);
		if (IS_ERR(hp))
			return;
		hp_ = hp;
		node_.make("khvc7", MKDEV(HVC_MAJOR, TEST_INDEX));
	}
	~HvcTerminal()
	{
		for (long &fd : fds_)
			if (fd >= 0)
				sys_close(static_cast<unsigned int>(fd));
		flush_delayed_fput();
		if (!hp_)
			return;
		if (!removed_)
			hvc_remove(hp_);
		if (!ktest_wait_bounded([] { return hvc_instantiate(TEST_VTERMNO, TEST_INDEX, &test_ops) == 0; }))
			ktest_fail(kt_, __FILE__, __LINE__, "the terminal's record outlived its last reference");
	}
	HvcTerminal(const HvcTerminal &) = delete;
	HvcTerminal &operator=(const HvcTerminal &) = delete;

	bool ok() const { return hp_ && hp_->index == TEST_INDEX && node_.ok(); }
	struct hvc_struct *hp() const { return hp_; }

	long open(int flags = 0)
	{
		const long fd = sys_open(node_.path(), O_RDWR | O_NOCTTY | flags, 0);
		if (fd >= 0 && nfds_ < MAX_FDS)
			fds_[nfds_++] = fd;
		return fd;
	}
	void close(long fd)
	{
		for (long &f : fds_)
			if (f == fd)
				f = -1;
		sys_close(static_cast<unsigned int>(fd));
		flush_delayed_fput();
	}
	void remove()
	{
		hvc_remove(hp_);
		removed_ = true;
	}

private:
	static constexpr int MAX_FDS = 4;
	KtestPrivateFiles files_;
	struct ktest *kt_;
	struct hvc_struct *hp_ = nullptr;
	KtestDeviceNode node_;
	long fds_[MAX_FDS] = {-1, -1, -1, -1};
	int nfds_ = 0;
	bool removed_ = false;
};

// Non-canonical input without echo or signals, reads returning what is
// there.
long make_raw(long fd)
{
	struct termios t;
	long r = sys_ioctl(static_cast<unsigned int>(fd), TCGETS, reinterpret_cast<unsigned long>(&t));
	if (r)
		return r;
	t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	return sys_ioctl(static_cast<unsigned int>(fd), TCSETS, reinterpret_cast<unsigned long>(&t));
}

// Writes all of text through a descriptor opened O_NONBLOCK, waiting for
// room when the line has none; the bytes written.
long write_all(long fd, const char *text, size_t len)
{
	size_t done = 0;
	ktest_wait_bounded([&] {
		const long r = sys_write(static_cast<unsigned int>(fd), text + done, len - done);
		if (r > 0)
			done += static_cast<size_t>(r);
		return done == len;
	});
	return static_cast<long>(done);
}

// Waits until the back end has received len bytes, then takes them.
bool output_arrives(unsigned int len, char *buf, size_t size)
{
	const bool arrived = ktest_wait_bounded([len] { return be_output_len() >= len; });
	be_output(buf, size);
	return arrived;
}

// Reads from a descriptor opened O_NONBLOCK until len bytes came.
long read_until(long fd, char *buf, size_t len)
{
	size_t got = 0;
	ktest_wait_bounded([&] {
		hvc_kick();
		const long r = sys_read(static_cast<unsigned int>(fd), buf + got, len - got);
		if (r > 0)
			got += static_cast<size_t>(r);
		return got == len;
	});
	return static_cast<long>(got);
}

} // namespace

KTEST(hvc, open_close_call_the_back_end_and_output_reaches_put_chars)
{
	HvcTerminal term(__kt);
	const long fd = term.open(O_NONBLOCK);
	KT_ASSERT(term.ok() && fd >= 0);
	// The standard settings have a speed and HUPCL: DTR and RTS go up on
	// the first open and down on the last close.
	KT_EXPECT_EQ(be.adds, 1);
	KT_EXPECT_EQ(be.raised, 1);
	long fd2 = term.open(O_NONBLOCK);
	KT_ASSERT(fd2 >= 0);
	KT_EXPECT_EQ(be.adds, 1);

	KT_EXPECT_EQ(write_all(fd, "abcdefghij", 10), 10);
	char out[64];
	KT_EXPECT(output_arrives(10, out, sizeof(out)));
	KT_EXPECT_STREQ(out, "abcdefghij");

	// Output the back end does not take yet is counted as waiting.
	be_locked([](TestBackEnd &b) { b.put_eagain = 1 << 30; });
	KT_EXPECT_EQ(write_all(fd, "abc", 3), 3);
	int queued = -1;
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCOUTQ, reinterpret_cast<unsigned long>(&queued)), 0);
	KT_EXPECT_EQ(queued, 3);
	be_locked([](TestBackEnd &b) { b.put_eagain = 0; });
	KT_EXPECT(output_arrives(3, out, sizeof(out)));
	KT_EXPECT_STREQ(out, "abc");

	// The modem-line requests reach the back end.
	be.mctrl = TIOCM_CTS | TIOCM_CAR;
	int bits = 0;
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCMGET, reinterpret_cast<unsigned long>(&bits)), 0);
	KT_EXPECT_EQ(bits, TIOCM_CTS | TIOCM_CAR);
	bits = TIOCM_RTS;
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCMBIS, reinterpret_cast<unsigned long>(&bits)), 0);
	KT_EXPECT_EQ(be.mctrl_set, static_cast<unsigned int>(TIOCM_RTS));
	KT_EXPECT_EQ(be.mctrl_clear, 0u);

	term.close(fd2);
	KT_EXPECT_EQ(be.dels, 0);
	term.close(fd);
	KT_EXPECT_EQ(be.dels, 1);
	KT_EXPECT_EQ(be.dropped, 1);
}

KTEST(hvc, put_chars_answers_partial_eagain_and_errors)
{
	struct Case {
		const char *why;
		int put_limit, put_eagain, put_error;
		const char *first, *second, *expected;
	} cases[] = {
		{"partial acceptance keeps the rest for the thread", 3, 0, 0, "abcdefghij", "", "abcdefghij"},
		{"-EAGAIN keeps the bytes until the back end takes them", 0, 3, 0, "later", "", "later"},
		{"-EIO throws the waiting output away", 0, 0, -EIO, "lost", "kept", "kept"},
	};
	for (const Case &c : cases) {
		HvcTerminal term(__kt);
		const long fd = term.open(O_NONBLOCK);
		KT_ASSERT(term.ok() && fd >= 0);
		be_locked([&c](TestBackEnd &b) {
			b.put_limit = c.put_limit;
			b.put_eagain = c.put_eagain;
			b.put_error = c.put_error;
		});
		const size_t first = strlen(c.first), second = strlen(c.second);
		KT_EXPECT_EQ(write_all(fd, c.first, first), static_cast<long>(first));
		if (second)
			KT_EXPECT_EQ(write_all(fd, c.second, second), static_cast<long>(second));
		char out[64];
		KT_EXPECT(output_arrives(static_cast<unsigned int>(strlen(c.expected)), out, sizeof(out)));
		KT_EXPECT_STREQ(out, c.expected);
		if (strcmp(out, c.expected) != 0)
			printk(KERN_INFO "hvc ktest: case: %s\n", c.why);
		struct hvc_struct *hp = term.hp();
		KT_EXPECT(ktest_wait_bounded([hp] { return READ_ONCE(hp->n_outbuf) == 0; }));
	}
}

KTEST(hvc, writer_gets_room_back_as_the_thread_drains)
{
	// 100 bytes through a 16-byte buffer the back end refuses at first:
	// the writer finds no room, and the thread's push wakes it.
	HvcTerminal term(__kt, 0, 16);
	KT_ASSERT(term.ok());
	long fd = term.open(O_NONBLOCK);
	KT_ASSERT(fd >= 0);
	be_locked([](TestBackEnd &b) {
		b.put_eagain = 5;
	});
	char text[101];
	for (int i = 0; i < 100; i++)
		text[i] = static_cast<char>('0' + i % 10);
	text[100] = '\0';
	KT_EXPECT_EQ(write_all(fd, text, 100), 100);
	char out[128];
	KT_EXPECT(output_arrives(100, out, sizeof(out)));
	KT_EXPECT_STREQ(out, text);
	KT_EXPECT(be.put_calls > 5);
}

KTEST(hvc, input_from_get_chars_reaches_a_reader)
{
	HvcTerminal term(__kt);
	const long fd = term.open(O_NONBLOCK);
	KT_ASSERT(term.ok() && fd >= 0);
	// Canonical mode: the line comes whole, and its echo goes out.
	be_input("hello\n", 6);
	char buf[16] = {};
	KT_EXPECT_EQ(read_until(fd, buf, 6), 6);
	KT_EXPECT_STREQ(buf, "hello\n");
	char out[64];
	KT_EXPECT(output_arrives(7, out, sizeof(out)));
	KT_EXPECT_STREQ(out, "hello\r\n");

	// More input than one 16-byte read of the back end.
	KT_ASSERT_EQ(make_raw(fd), 0);
	const char *long_input = "0123456789abcdefghijklmnopqrstuvwxyz";
	be_input(long_input, strlen(long_input));
	char buf2[40] = {};
	KT_EXPECT_EQ(read_until(fd, buf2, strlen(long_input)), static_cast<long>(strlen(long_input)));
	KT_EXPECT_STREQ(buf2, long_input);

	// -EAGAIN from get_chars is tried again on a later pass.
	be_locked([](TestBackEnd &b) {
		b.get_error = -EAGAIN;
	});
	be_input("z", 1);
	char c = 0;
	KT_EXPECT_EQ(read_until(fd, &c, 1), 1);
	KT_EXPECT_EQ(c, 'z');
}

KTEST(hvc, poll_mask_says_what_to_poll_again_for)
{
	HvcTerminal term(__kt);
	KT_ASSERT(term.ok());
	struct hvc_struct *hp = term.hp();
	// Without a tty there is nothing to read for.
	KT_EXPECT_EQ(hvc_poll(hp), 0);

	const long fd = term.open(O_NONBLOCK);
	KT_ASSERT(fd >= 0);
	KT_ASSERT_EQ(make_raw(fd), 0);
	// A polled terminal is always polled again for input.
	KT_EXPECT_EQ(hvc_poll(hp), HVC_POLL_READ);

	// A throttled tty is not read: the input stays with the back end. The
	// first pass lets a pass of the thread that saw the tty unthrottled
	// end.
	struct tty_struct *tty = ktest_tty_of_fd(fd);
	KT_ASSERT(tty);
	set_bit(TTY_THROTTLED, &tty->flags);
	hvc_poll(hp);
	be_input("t", 1);
	KT_EXPECT_EQ(hvc_poll(hp), 0);
	KT_EXPECT_EQ(be_locked([](TestBackEnd &b) { return b.in_prod - b.in_cons; }), 1u);
	clear_bit(TTY_THROTTLED, &tty->flags);
	char c = 0;
	KT_EXPECT_EQ(read_until(fd, &c, 1), 1);
	KT_EXPECT_EQ(c, 't');

	// Output the back end refuses is polled again for writing.
	be_locked([](TestBackEnd &b) { b.put_eagain = 1 << 30; });
	KT_EXPECT_EQ(write_all(fd, "w", 1), 1);
	KT_EXPECT_EQ(hvc_poll(hp), HVC_POLL_READ | HVC_POLL_WRITE);
	be_locked([](TestBackEnd &b) { b.put_eagain = 0; });
	char out[4];
	KT_EXPECT(output_arrives(1, out, sizeof(out)));
	KT_EXPECT_STREQ(out, "w");
}

KTEST(hvc, idle_polling_backs_off_and_input_resets_the_interval)
{
	HvcTerminal term(__kt);
	const long fd = term.open(O_NONBLOCK);
	KT_ASSERT(term.ok() && fd >= 0);
	KT_ASSERT_EQ(make_raw(fd), 0);
	// A polled terminal with its tty open is polled again and again; with
	// nothing to read the interval grows a little on each pass.
	constexpr u32 GROWN = 60;
	KT_ASSERT(ktest_wait_bounded([] { return hvc_poll_interval() >= GROWN; }));
	be_input("r", 1);
	char c = 0;
	KT_EXPECT_EQ(read_until(fd, &c, 1), 1);
	KT_EXPECT_EQ(c, 'r');
	// The byte set the interval back to its minimum; growing back to GROWN
	// takes some fifty idle passes.
	KT_EXPECT(ktest_wait_bounded([] { return hvc_poll_interval() < GROWN; }));
}

KTEST(hvc, output_that_moves_is_polled_again_at_once)
{
	HvcTerminal term(__kt);
	const long fd = term.open(O_NONBLOCK);
	KT_ASSERT(term.ok() && fd >= 0);
	KT_ASSERT_EQ(make_raw(fd), 0);
	// One byte accepted per call: each pass sends something and leaves
	// output waiting, so the interval drops below its idle minimum.
	be_locked([](TestBackEnd &b) { b.put_limit = 1; });
	char text[257];
	memset(text, 'm', 256);
	text[256] = '\0';
	KT_EXPECT_EQ(write_all(fd, text, 256), 256);
	struct hvc_struct *hp = term.hp();
	KT_EXPECT(ktest_wait_bounded([hp] {
		return READ_ONCE(hp->n_outbuf) > 0 && hvc_poll_interval() < hvc_rules::POLL_INTERVAL_MIN;
	}));
	be_locked([](TestBackEnd &b) { b.put_limit = 0; });
	char out[260];
	KT_EXPECT(output_arrives(256, out, sizeof(out)));
	KT_EXPECT_STREQ(out, text);
}

KTEST(hvc, epipe_from_get_chars_hangs_the_tty_up)
{
	HvcTerminal term(__kt);
	const long fd = term.open(O_NONBLOCK);
	KT_ASSERT(term.ok() && fd >= 0);
	struct tty_struct *tty = ktest_tty_of_fd(fd);
	KT_ASSERT(tty);
	// Output the back end refuses waits until the hangup discards it.
	be_locked([](TestBackEnd &b) { b.put_eagain = 1 << 30; });
	KT_EXPECT_EQ(write_all(fd, "lost", 4), 4);
	KT_EXPECT_EQ(READ_ONCE(term.hp()->n_outbuf), 4);
	be_locked([](TestBackEnd &b) {
		b.get_error = -EPIPE;
	});
	hvc_kick();
	KT_ASSERT(ktest_wait_bounded([tty] { return test_bit(TTY_HUPPED, &tty->flags); }));
	KT_EXPECT_EQ(be.hangups, 1);
	KT_EXPECT_EQ(term.hp()->port.count, 0);
	KT_EXPECT_EQ(READ_ONCE(term.hp()->n_outbuf), 0);
	be_locked([](TestBackEnd &b) { b.put_eagain = 0; });
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), "x", 1), err(EIO));
	// The driver itself refuses a write while its port is not open.
	KT_EXPECT_EQ(tty->ops->write(tty, reinterpret_cast<const unsigned char *>("x"), 1), -EIO);
	char c;
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), &c, 1), 0);
	// The hung-up file's close does not reach the driver.
	term.close(fd);
	KT_EXPECT_EQ(be.dels, 0);
}

KTEST(hvc, console_print_inserts_cr_sends_16_byte_chunks_and_retries_eagain)
{
	HvcTerminal term(__kt);
	KT_ASSERT(term.ok());
	struct console co = {};
	co.index = TEST_INDEX;
	char out[128];

	hvc_console_print(&co, "ab\n", 3);
	KT_EXPECT_STREQ(be_output(out, sizeof(out)), "ab\r\n");
	KT_EXPECT_EQ(be.put_calls, 1);
	KT_EXPECT_EQ(be.put_sizes[0], 4);

	struct Case {
		const char *why;
		int put_eagain, put_error;
		const char *text, *expected;
		int calls;
		int sizes[4];
	} cases[] = {
		{"forty bytes go in chunks of 16", 0, 0, "0123456789abcdef0123456789abcdef01234567",
		 "0123456789abcdef0123456789abcdef01234567", 3, {16, 16, 8}},
		{"-EAGAIN retries the same chunk", 2, 0, "x\ny\n", "x\r\ny\r\n", 3, {6, 6, 6}},
		{"-EIO loses its chunk", 0, -EIO, "0123456789abcdefXYZ", "XYZ", 2, {16, 3}},
	};
	for (const Case &c : cases) {
		be_locked([&c](TestBackEnd &b) {
			b.put_calls = 0;
			b.put_eagain = c.put_eagain;
			b.put_error = c.put_error;
		});
		hvc_console_print(&co, c.text, static_cast<unsigned>(strlen(c.text)));
		KT_EXPECT_STREQ(be_output(out, sizeof(out)), c.expected);
		KT_EXPECT_EQ(be.put_calls, c.calls);
		for (int i = 0; i < c.calls && i < 4; i++)
			KT_EXPECT_EQ(be.put_sizes[i], c.sizes[i]);
		if (be.put_calls != c.calls)
			printk(KERN_INFO "hvc ktest: case: %s\n", c.why);
	}

	// The console's set-up and device follow the slot.
	KT_EXPECT_EQ(hvc_console_setup(&co, nullptr), 0);
	int index = -1;
	KT_EXPECT(hvc_console_device(&co, &index) == hvc_driver);
	KT_EXPECT_EQ(index, TEST_INDEX);
	struct console outside = {};
	outside.index = 16;
	KT_EXPECT_EQ(hvc_console_setup(&outside, nullptr), -ENODEV);
	hvc_console_print(&outside, "no", 2);
	KT_EXPECT_EQ(be_output_len(), 0u);

	// An emptied slot prints nothing and sets up nothing.
	term.remove();
	be_locked([](TestBackEnd &b) {
		b.put_calls = 0;
	});
	hvc_console_print(&co, "gone", 4);
	KT_EXPECT_EQ(be.put_calls, 0);
	KT_EXPECT_EQ(hvc_console_setup(&co, nullptr), -ENODEV);
	KT_EXPECT(hvc_console_device(&co, &index) == nullptr);
}

namespace {

// The action records in the back end what the console's terminal ran.
void probe_handler(int key)
{
	be_locked([key](TestBackEnd &b) {
		b.sysrq_runs++;
		b.sysrq_key = key;
	});
}

const struct sysrq_key_op probe_op = {probe_handler, "hvc-probe(x)", "Hvc probe", 0};

// Gives the kernel console an index and the enabled flag (it is not
// registered: nothing prints through it) and turns SysRq on, and puts all
// three back.
struct ConsoleTerminal {
	short index = hvc_console.index;
	short flags = hvc_console.flags;
	int enabled = sysrq_enabled;
	ConsoleTerminal(short console_index, bool console_enabled)
	{
		hvc_console.index = console_index;
		hvc_console.flags = static_cast<short>(console_enabled ? flags | CON_ENABLED : flags & ~CON_ENABLED);
		sysrq_toggle_support(1);
	}
	~ConsoleTerminal()
	{
		hvc_console.index = index;
		hvc_console.flags = flags;
		sysrq_toggle_support(enabled);
	}
};

} // namespace

KTEST(hvc, ctrl_o_and_a_key_on_the_console_terminal_runs_sysrq)
{
	HvcTerminal term(__kt);
	const long fd = term.open(O_NONBLOCK);
	KT_ASSERT(term.ok() && fd >= 0);
	KT_ASSERT_EQ(make_raw(fd), 0);
	KT_ASSERT_EQ(register_sysrq_key('x', &probe_op), 0);
	ScopeExit unregister([] { unregister_sysrq_key('x', &probe_op); });
	struct Case {
		const char *why;
		short console_index;
		bool console_enabled;
		const char *input, *expected;
		int runs;
	} cases[] = {
		// Ctrl-O then a key runs the key's action and both are swallowed;
		// Ctrl-O twice passes one Ctrl-O on.
		{"the enabled console's terminal", TEST_INDEX, true, "a\x0fx" "b\x0f\x0f" "c", "ab\x0f" "c", 1},
		// A console whose set-up failed keeps its index.
		{"the console is not enabled", TEST_INDEX, false, "\x0fx", "\x0fx", 0},
		{"another terminal", TEST_INDEX - 1, true, "\x0fx", "\x0fx", 0},
	};
	for (const Case &c : cases) {
		ConsoleTerminal console(c.console_index, c.console_enabled);
		be_locked([](TestBackEnd &b) { b.sysrq_runs = 0; });
		be_input(c.input, strlen(c.input));
		char buf[8] = {};
		const size_t len = strlen(c.expected);
		KT_EXPECT_EQ(read_until(fd, buf, len), static_cast<long>(len));
		KT_EXPECT_STREQ(buf, c.expected);
		KT_EXPECT_EQ(be.sysrq_runs, c.runs);
		if (c.runs)
			KT_EXPECT_EQ(be.sysrq_key, 'x');
		if (strcmp(buf, c.expected) != 0 || be.sysrq_runs != c.runs)
			printk(KERN_INFO "hvc ktest: case: %s\n", c.why);
	}
}

KTEST(hvc, instantiate_refusals_and_the_indices_alloc_hands_out)
{
	HvcTerminal term(__kt);
	KT_ASSERT(term.ok());
	struct Case {
		const char *why;
		int index;
	} refused[] = {
		{"below the slots", -1},
		{"beyond the slots", 16},
		{"a slot that is taken", TEST_INDEX},
	};
	for (const Case &c : refused)
		KT_EXPECT_EQ(hvc_instantiate(TEST_VTERMNO + 9, c.index, &test_ops), -1);

	// A terminal that matches no slot takes the next index, and gets the
	// slot of that index.
	struct hvc_struct *a = hvc_alloc(TEST_VTERMNO + 1, 0, &test_ops, 16);
	KT_ASSERT(!IS_ERR(a));
	struct hvc_struct *b = hvc_alloc(TEST_VTERMNO + 2, 0, &test_ops, 16);
	KT_ASSERT(!IS_ERR(b));
	KT_EXPECT(a->index > TEST_INDEX);
	KT_EXPECT_EQ(b->index, a->index + 1);
	// The same terminal number with other operations matches no slot.
	static const struct hv_ops other_ops = {.get_chars = test_get_chars, .put_chars = test_put_chars};
	struct hvc_struct *c = hvc_alloc(TEST_VTERMNO, 0, &other_ops, 16);
	KT_ASSERT(!IS_ERR(c));
	KT_EXPECT_EQ(c->index, b->index + 1);

	// The driver's answers for a back end without modem lines, and for a
	// tty without a terminal.
	struct tty_struct *tty = static_cast<struct tty_struct *>(kzalloc(sizeof(*tty), GFP_KERNEL));
	KT_ASSERT(tty);
	ScopeExit free_tty([tty] { kfree(tty); });
	const struct tty_operations *ops = hvc_driver->ops;
	tty->driver_data = c;
	KT_EXPECT_EQ(ops->tiocmget(tty), -EINVAL);
	KT_EXPECT_EQ(ops->tiocmset(tty, TIOCM_RTS, 0), -EINVAL);
	KT_EXPECT_EQ(ops->write_room(tty), 16);
	KT_EXPECT_EQ(ops->chars_in_buffer(tty), 0);
	// Its port was never opened.
	KT_EXPECT_EQ(ops->write(tty, reinterpret_cast<const unsigned char *>("x"), 1), -EIO);
	tty->driver_data = nullptr;
	KT_EXPECT_EQ(ops->write(tty, reinterpret_cast<const unsigned char *>("x"), 1), -EPIPE);
	KT_EXPECT_EQ(ops->write_room(tty), 0);
	KT_EXPECT_EQ(ops->chars_in_buffer(tty), 0);
	KT_EXPECT_EQ(ops->tiocmget(tty), -EINVAL);
	for (struct hvc_struct *hp : {a, b, c})
		hvc_remove(hp);

	// Back ends without the two data operations are refused.
	static const struct hv_ops no_put = {.get_chars = test_get_chars};
	KT_EXPECT_EQ(PTR_ERR(hvc_alloc(TEST_VTERMNO + 3, 0, &no_put, 16)), -EINVAL);
	KT_EXPECT_EQ(PTR_ERR(hvc_alloc(TEST_VTERMNO + 3, 0, &test_ops, 0)), -EINVAL);
}

namespace {

// Runs the line's flow handler as a hard interrupt on this processor.
void fire(unsigned int irq)
{
	IrqSaveGuard irqs_off;
	irq_enter();
	generic_handle_irq(irq);
	irq_exit();
}

} // namespace

KTEST(hvc, interrupt_driven_terminal_polls_from_its_interrupt)
{
	// Interrupt 0: the terminal stays polled.
	{
		HvcTerminal term(__kt, 0);
		KT_ASSERT(term.ok());
		be.irq_notifiers = true;
		long fd = term.open(O_NONBLOCK);
		KT_ASSERT(fd >= 0);
		KT_EXPECT_EQ(term.hp()->irq_requested, 0);
		KT_ASSERT_EQ(make_raw(fd), 0);
		be_input("p", 1);
		char c = 0;
		KT_EXPECT_EQ(read_until(fd, &c, 1), 1);
		KT_EXPECT_EQ(c, 'p');
	}

	const int irq = irq_alloc_desc(0);
	KT_ASSERT(irq > 0);
	const unsigned int n = static_cast<unsigned int>(irq);
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_simple_irq);
	{
		HvcTerminal term(__kt, irq);
		KT_ASSERT(term.ok());
		be.irq_notifiers = true;
		long fd = term.open(O_NONBLOCK);
		KT_ASSERT(fd >= 0);
		KT_EXPECT_EQ(term.hp()->irq_requested, 1);
		KT_EXPECT(irq_has_action(n));
		KT_ASSERT_EQ(make_raw(fd), 0);
		// Its interrupt tells of input: with nothing to read or send it
		// is not polled again.
		KT_EXPECT_EQ(hvc_poll(term.hp()), 0);
		be_input("i", 1);
		fire(n);
		KT_EXPECT(be.get_calls_in_irq >= 1);
		char c = 0;
		KT_EXPECT_EQ(read_until(fd, &c, 1), 1);
		KT_EXPECT_EQ(c, 'i');
		// The last close gives the interrupt back.
		term.close(fd);
		KT_EXPECT_EQ(term.hp()->irq_requested, 0);
		KT_EXPECT(!irq_has_action(n));
	}
	irq_free_desc(n);
}

KTEST(hvc, failing_notifier_add_fails_the_open_and_the_next_open_tries_again)
{
	HvcTerminal term(__kt);
	KT_ASSERT(term.ok());
	be.add_result = -EBUSY;
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(term.open(O_NONBLOCK), err(EBUSY));
	KT_EXPECT_EQ(ktest_log_records_since(seq, "hvc_open: request_irq failed with rc -16."), 1);
	KT_EXPECT_EQ(be.adds, 1);
	KT_EXPECT_EQ(be.dels, 0);
	KT_EXPECT_EQ(term.hp()->port.count, 0);
	KT_EXPECT(term.hp()->port.tty == nullptr);

	be.add_result = 0;
	long fd = term.open(O_NONBLOCK);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(be.adds, 2);
	KT_EXPECT_EQ(write_all(fd, "ok", 2), 2);
	char out[8];
	KT_EXPECT(output_arrives(2, out, sizeof(out)));
	KT_EXPECT_STREQ(out, "ok");
}

KTEST(hvc, resize_reaches_the_tty)
{
	HvcTerminal term(__kt);
	const long fd = term.open(O_NONBLOCK);
	KT_ASSERT(term.ok() && fd >= 0);
	const struct winsize ws = {24, 80, 0, 0};
	{
		SpinLockIrqSaveGuard guard(term.hp()->lock);
		__hvc_resize(term.hp(), ws);
	}
	struct winsize got = {};
	KT_EXPECT(ktest_wait_bounded([&] {
		return sys_ioctl(static_cast<unsigned int>(fd), TIOCGWINSZ, reinterpret_cast<unsigned long>(&got)) ==
			       0 &&
		       got.ws_row == 24 && got.ws_col == 80;
	}));
}

KTEST(hvc, remove_with_an_open_tty_hangs_it_up_and_the_last_close_frees)
{
	HvcTerminal term(__kt);
	const long fd = term.open(O_NONBLOCK);
	KT_ASSERT(term.ok() && fd >= 0);
	struct tty_struct *tty = ktest_tty_of_fd(fd);
	KT_ASSERT(tty);
	struct console co = {};
	co.index = TEST_INDEX;

	term.remove();
	// The hangup is done when the removal returns.
	KT_EXPECT(test_bit(TTY_HUPPED, &tty->flags));
	KT_EXPECT_EQ(be.hangups, 1);
	KT_EXPECT_EQ(hvc_console_setup(&co, nullptr), -ENODEV);
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), "x", 1), err(EIO));
	// The open tty still holds the record: its index stays in use.
	KT_EXPECT_EQ(hvc_instantiate(TEST_VTERMNO, TEST_INDEX, &test_ops), -1);
	// The record goes with the last close (checked as the terminal goes).
	term.close(fd);
}

// Needs "console=hvc7" before the serial console on the command line: the
// registration at start-up failed its set-up while slot 7 was empty.
KTEST_MANUAL(hvc, console_chosen_on_the_command_line_registers_when_its_slot_fills)
{
	if (hvc_console.index != TEST_INDEX || (hvc_console.flags & CON_ENABLED))
		KT_SKIP("needs console=hvc7 on the command line, not yet enabled");
	const unsigned long long seq = ktest_log_seq();
	HvcTerminal term(__kt);
	KT_ASSERT(term.ok());
	KT_EXPECT(hvc_console.flags & CON_ENABLED);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "console [hvc7] enabled"), 1);

	// Kernel messages now reach the back end, with CR before LF. The
	// ring may hold the replayed log: it is drained first.
	char out[RING_SIZE + 1];
	while (be_output_len() > 0)
		be_output(out, sizeof(out));
	printk(KERN_ERR "hvc ktest: through the console\n");
	be_output(out, sizeof(out));
	KT_EXPECT(strstr(out, "hvc ktest: through the console\r\n") != nullptr);

	// The console goes before the terminal, so that no message is sent
	// to the test back end after the test.
	KT_EXPECT_EQ(unregister_console(&hvc_console), 0);
	hvc_console.flags = static_cast<short>(hvc_console.flags & ~CON_ENABLED);
	hvc_console.index = -1;
}
