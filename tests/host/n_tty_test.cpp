// N_TTY input processing, reading, output processing and the flip buffers,
// driven through a fake terminal (tty_fake.cpp).
#include <gtest/gtest.h>

#include "case_names.h"

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <uapi/varno/ioctls.h>
#include <uapi/varno/termbits.h>

extern "C" {
void *ntty_fake_create(int pty, int real_raw_driver);
void ntty_fake_destroy(void *p);
void ntty_fake_set_termios(void *p, unsigned int iflag, unsigned int oflag, unsigned int lflag);
void ntty_fake_set_cc(void *p, int index, unsigned char value);
unsigned int ntty_fake_std_flag(int which);
int ntty_fake_receive(void *p, const unsigned char *chars, const char *flags, int count);
long ntty_fake_read(void *p, unsigned char *buf, size_t count, int nonblock);
long ntty_fake_write(void *p, const unsigned char *buf, size_t count);
unsigned int ntty_fake_poll(void *p);
int ntty_fake_ioctl(void *p, unsigned int cmd, int *value);
size_t ntty_fake_output(void *p, unsigned char *buf, size_t max);
void ntty_fake_set_room(void *p, int room);
int ntty_fake_signals(void *p, int *sigs, int max);
int ntty_fake_throttles(void *p);
int ntty_fake_driver_flushes(void *p);
int ntty_fake_stopped(void *p);
long ntty_fake_last_timeout(void *p);
void ntty_fake_set_halted(void *p, int halted);
int ntty_fake_insert(void *p, const unsigned char *chars, char flag, size_t size);
int ntty_fake_insert_flags(void *p, const unsigned char *chars, const char *flags, size_t size);
int ntty_fake_set_limit(void *p, int limit);
int ntty_fake_space_avail(void *p);
int ntty_fake_mem_used(void *p);
void ntty_fake_push(void *p);
void ntty_fake_buffer_flush(void *p);
int ntty_fake_chunks(void *p, int *sizes, int *used, int *normal, int max);
void ntty_fake_run_work(void *p);
void ntty_fake_set_jiffies(unsigned long now);
void ntty_fake_last_message(char *buf, size_t size);
void ntty_fake_lock_exclusive(void *p);
void ntty_fake_unlock_exclusive(void *p);
int ntty_fake_work_queued(void *p);
}

namespace {

// The kernel's signal numbers (x86-64), which the host's match.
constexpr int K_SIGINT = 2, K_SIGQUIT = 3, K_SIGTSTP = 20;
constexpr int K_EAGAIN = 11, K_EINVAL = 22;
constexpr unsigned int K_POLLIN = 0x001, K_POLLOUT = 0x004, K_POLLRDNORM = 0x040;

class Tty {
public:
	explicit Tty(bool pty = false, bool real_raw = false) : f_(ntty_fake_create(pty, real_raw)) {}
	~Tty() { ntty_fake_destroy(f_); }
	Tty(const Tty &) = delete;
	Tty &operator=(const Tty &) = delete;

	void *get() const { return f_; }
	void modes(unsigned int iflag, unsigned int oflag, unsigned int lflag)
	{
		ntty_fake_set_termios(f_, iflag, oflag, lflag);
	}
	int feed(const std::string &s, const char *flags = nullptr)
	{
		return ntty_fake_receive(f_, reinterpret_cast<const unsigned char *>(s.data()), flags,
					 static_cast<int>(s.size()));
	}
	// A non-blocking read: the bytes, or "" with the error in *err.
	std::string read(size_t n = 8192, long *err = nullptr, bool nonblock = true)
	{
		std::vector<unsigned char> buf(n);
		const long r = ntty_fake_read(f_, buf.data(), n, nonblock);
		if (err)
			*err = r < 0 ? r : 0;
		return r > 0 ? std::string(buf.begin(), buf.begin() + r) : std::string();
	}
	long write(const std::string &s)
	{
		return ntty_fake_write(f_, reinterpret_cast<const unsigned char *>(s.data()), s.size());
	}
	std::string output()
	{
		std::vector<unsigned char> buf(65536);
		const size_t n = ntty_fake_output(f_, buf.data(), buf.size());
		return std::string(buf.begin(), buf.begin() + static_cast<long>(n));
	}
	std::vector<int> signals()
	{
		int sigs[32];
		const int n = ntty_fake_signals(f_, sigs, 32);
		return std::vector<int>(sigs, sigs + n);
	}

private:
	void *f_;
};

const unsigned int STD_I = ntty_fake_std_flag(0);
const unsigned int STD_O = ntty_fake_std_flag(1);
const unsigned int STD_L = ntty_fake_std_flag(2);

// ---- Input processing: bytes x settings -> read data, echo, signals ----

struct InputCase {
	const char *name;
	unsigned int iflag, lflag;
	std::vector<std::string> chunks; // each handed over separately
	std::string readable;             // what a read returns ("" for none)
	std::string echo;                 // what the driver was sent
	std::vector<int> signals;
};

class NTtyInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(NTtyInput, ProcessesBytes)
{
	const InputCase &c = GetParam();
	Tty t;
	t.modes(c.iflag, STD_O, c.lflag);
	for (const auto &chunk : c.chunks)
		t.feed(chunk);
	EXPECT_EQ(t.output(), c.echo);
	EXPECT_EQ(t.signals(), c.signals);
	long err = 0;
	const std::string got = t.read(8192, &err);
	EXPECT_EQ(got, c.readable);
	if (c.readable.empty()) {
		EXPECT_EQ(err, -K_EAGAIN);
	}
}

const unsigned int L_NOKE = STD_L & ~ECHOKE;

INSTANTIATE_TEST_SUITE_P(
	Table, NTtyInput,
	::testing::Values(
		InputCase{"canonical_line", STD_I, STD_L, {"abc\n"}, "abc\n", "abc\r\n", {}},
		InputCase{"carriage_return_becomes_newline", STD_I, STD_L, {"ab\r"}, "ab\n", "ab\r\n", {}},
		InputCase{"ignored_carriage_return", IGNCR, STD_L, {"a\rb\n"}, "ab\n", "ab\r\n", {}},
		InputCase{"newline_becomes_carriage_return", INLCR, STD_L & ~ICANON, {"a\n"}, "a\r", "a^M", {}},
		InputCase{"erase_one_character", STD_I, STD_L, {"ab\x7f", "c\n"}, "ac\n", "ab\b \bc\r\n", {}},
		InputCase{"erase_without_echoe_echoes_erase_char", STD_I, STD_L & ~ECHOE, {"ab\x7f\n"}, "a\n",
			  "ab^?\r\n", {}},
		InputCase{"erase_control_char_backs_up_two", STD_I, STD_L, {"\x01\x7f\n"}, "\n",
			  "^A\b \b\b \b\r\n", {}},
		InputCase{"kill_erases_line_on_screen", STD_I, STD_L, {"abc\x15"}, "", "abc\b \b\b \b\b \b", {}},
		InputCase{"kill_without_echoke_echoes_kill_and_newline", STD_I, L_NOKE, {"abc\x15"}, "",
			  "abc^U\r\n", {}},
		InputCase{"word_erase_keeps_previous_word", STD_I, STD_L, {"foo bar  \x17\n"}, "foo \n",
			  "foo bar  \b \b\b \b\b \b\b \b\b \b\r\n", {}},
		InputCase{"literal_next_stores_special_char", STD_I, STD_L, {"\x16\x03\n"}, "\x03\n",
			  "^\b^C\r\n", {}},
		InputCase{"control_char_echoed_with_caret", STD_I, STD_L, {"\x01\n"}, "\x01\n", "^A\r\n", {}},
		InputCase{"interrupt_flushes_and_signals", STD_I, STD_L, {"ab", "\x03"}, "", "ab^C", {K_SIGINT}},
		InputCase{"quit_signal", STD_I, STD_L, {"\x1c"}, "", "^\\", {K_SIGQUIT}},
		InputCase{"suspend_signal", STD_I, STD_L, {"\x1a"}, "", "^Z", {K_SIGTSTP}},
		InputCase{"no_flush_keeps_input", STD_I, (STD_L & ~ICANON) | NOFLSH, {"ab", "\x03"}, "ab",
			  "ab^C", {K_SIGINT}},
		InputCase{"signals_off_stores_interrupt", STD_I, STD_L & ~ISIG & ~ICANON, {"\x03"}, "\x03", "^C", {}},
		InputCase{"strip_high_bit", STD_I | ISTRIP, STD_L, {"\xc1\n"}, "A\n", "A\r\n", {}},
		InputCase{"raw_mode_passes_everything", 0, 0, {"a\x03\x7f\r"}, "a\x03\x7f\r", "", {}},
		InputCase{"echo_off_echo_newline", STD_I, (STD_L & ~ECHO) | ECHONL, {"ab\n"}, "ab\n", "\r\n", {}},
		InputCase{"end_of_line_char_ends_line", STD_I, STD_L, {"ab\x04"}, "ab", "ab", {}},
		InputCase{"stop_char_stops_output", STD_I, STD_L & ~ICANON, {"a\x13"}, "a", "a", {}}),
	CaseName{});

TEST(NTtyInput, StopAndStartCharacters)
{
	Tty t;
	t.feed("\x13");
	EXPECT_TRUE(ntty_fake_stopped(t.get()));
	t.feed("\x11");
	EXPECT_FALSE(ntty_fake_stopped(t.get()));
	// With IXANY any character restarts output.
	t.modes(STD_I | IXANY, STD_O, STD_L);
	t.feed("\x13");
	EXPECT_TRUE(ntty_fake_stopped(t.get()));
	t.feed("x");
	EXPECT_FALSE(ntty_fake_stopped(t.get()));
}

TEST(NTtyInput, InterruptFlushesDriverOutput)
{
	Tty t;
	t.feed("\x03");
	EXPECT_EQ(ntty_fake_driver_flushes(t.get()), 1);
	t.modes(STD_I, STD_O, STD_L | NOFLSH);
	t.feed("\x03");
	EXPECT_EQ(ntty_fake_driver_flushes(t.get()), 1);
}

TEST(NTtyInput, ParityMarking)
{
	Tty t;
	t.modes(INPCK | PARMRK, 0, 0);
	const char flags[] = {3 /* parity */, 0};
	t.feed("A\xff", flags);
	EXPECT_EQ(t.read(), std::string("\xff\x00\x41\xff\xff", 5));

	// Without PARMRK an error byte reads as 0; with IGNPAR it is dropped.
	t.modes(INPCK, 0, 0);
	t.feed("B", flags);
	EXPECT_EQ(t.read(), std::string("\0", 1));
	t.modes(INPCK | IGNPAR, 0, 0);
	t.feed("Bc", flags);
	EXPECT_EQ(t.read(), "c");
	// Without INPCK the byte is kept.
	t.modes(0, 0, ISIG);
	t.feed("D", flags);
	EXPECT_EQ(t.read(), "D");
}

TEST(NTtyInput, BreakHandling)
{
	Tty t;
	const char brk[] = {1};
	t.modes(BRKINT, 0, ISIG);
	t.feed(std::string("\0", 1), brk);
	EXPECT_EQ(t.signals(), std::vector<int>{K_SIGINT});
	t.modes(PARMRK, 0, ISIG);
	t.feed(std::string("\0", 1), brk);
	EXPECT_EQ(t.read(), std::string("\xff\x00\x00", 3));
	t.modes(IGNBRK, 0, ISIG);
	long err = 0;
	t.feed(std::string("\0", 1), brk);
	EXPECT_EQ(t.read(8192, &err), "");
	EXPECT_EQ(err, -K_EAGAIN);
}

TEST(NTtyInput, EchoOfALongLineIsNotOverwrittenInTheEchoRing)
{
	// Killing or reprinting a long line echoes more bytes at once than
	// the echo ring holds; every one of them must reach the driver, in
	// order.
	struct Case {
		const char *name;
		std::string typed, key, echoed;
	};
	std::string erased, reprinted;
	for (int i = 0; i < 4000; i++)
		erased += "\b \b\b \b";
	for (int i = 0; i < 3000; i++)
		reprinted += "^A";
	for (const Case &c : {Case{"kill", std::string(4000, '\x01'), "\x15", erased},
			      Case{"reprint", std::string(3000, '\x01'), "\x12", "^R\r\n" + reprinted}}) {
		SCOPED_TRACE(c.name);
		Tty t;
		t.feed(c.typed);
		t.output();
		t.feed(c.key);
		const std::string out = t.output();
		EXPECT_EQ(out.size(), c.echoed.size());
		EXPECT_TRUE(out == c.echoed);
	}
}

TEST(NTtyInput, EchoOfErasingALongUtf8CharacterIsNotOverwrittenInTheEchoRing)
{
	// With IUTF8 one character is a lead byte and any number of
	// continuation bytes; with ECHOPRT erasing it echoes each of them
	// with a column step back, three echo bytes apiece, more than the
	// echo ring holds. Every byte must reach the driver, in order.
	constexpr int continuations = 2000;
	Tty t;
	t.modes(STD_I | IUTF8, STD_O, STD_L | ECHOPRT);
	t.feed("\xc3" + std::string(continuations, '\x80'));
	t.output();
	t.feed("\x7f");
	const std::string want = "\\\xc3" + std::string(continuations, '\x80') + "/";
	const std::string out = t.output();
	EXPECT_EQ(out.size(), want.size());
	EXPECT_TRUE(out == want);
	long err = 0;
	EXPECT_EQ(t.read(8192, &err), "");
	EXPECT_EQ(err, -K_EAGAIN);
}

TEST(NTtyInput, OverrunsAreReportedOncePerSecondWithTheirCount)
{
	constexpr unsigned long K_HZ = 250;
	const auto message = [] {
		char buf[128];
		ntty_fake_last_message(buf, sizeof(buf));
		return std::string(buf);
	};
	ntty_fake_set_jiffies(1000);
	Tty t;
	message();
	const char overrun[] = {4};
	struct Step {
		unsigned long now;
		const char *reported;
	};
	for (const Step &s : {Step{1000, ""}, Step{1000 + K_HZ, ""}, Step{1001 + K_HZ, "ttyF0: 3 input overrun(s)\n"},
			      Step{1002 + K_HZ, ""}, Step{1001 + 2 * K_HZ, ""},
			      Step{1002 + 2 * K_HZ, "ttyF0: 3 input overrun(s)\n"},
			      // A clock that went backwards reports at once.
			      Step{900, "ttyF0: 1 input overrun(s)\n"}}) {
		SCOPED_TRACE(s.now);
		ntty_fake_set_jiffies(s.now);
		t.feed("x", overrun);
		EXPECT_EQ(message(), s.reported);
	}
	// Overruns store nothing.
	long err = 0;
	EXPECT_EQ(t.read(8192, &err), "");
	ntty_fake_set_jiffies(0);
}

TEST(NTtyInput, EraseTabBacksUpToTabStop)
{
	Tty t;
	t.feed("ab\t");
	t.output();
	t.feed("\x7f");
	// Two printable characters at column 0 then a tab: 8 - 2 = 6 columns.
	EXPECT_EQ(t.output(), std::string(6, '\b'));
}

TEST(NTtyInput, ThrottlesBelowThreshold)
{
	Tty t;
	t.modes(0, 0, 0);
	t.feed(std::string(4096 - 1 - 128, 'x'));
	EXPECT_EQ(ntty_fake_throttles(t.get()), 0);
	t.feed("y");
	EXPECT_GE(ntty_fake_throttles(t.get()), 1);

	Tty p(true);
	p.modes(0, 0, 0);
	p.feed(std::string(4000, 'x'));
	EXPECT_EQ(ntty_fake_throttles(p.get()), 0);
}

TEST(NTtyInput, RealRawCopiesWithoutProcessing)
{
	Tty t(false, true);
	t.modes(0, 0, 0);
	const char flags[] = {3, 0};
	t.feed("\x03\x7f", flags);
	EXPECT_EQ(t.read(), "\x03\x7f");
}

// ---- Reading -----------------------------------------------------------

TEST(NTtyRead, CanonicalReadReturnsOneLine)
{
	Tty t;
	t.feed("abc\nde");
	EXPECT_EQ(t.read(10), "abc\n");
	long err = 0;
	EXPECT_EQ(t.read(10, &err), "");
	EXPECT_EQ(err, -K_EAGAIN);
	t.feed("\n");
	EXPECT_EQ(t.read(10), "de\n");
}

TEST(NTtyRead, CanonicalLineLongerThanBuffer)
{
	Tty t;
	t.feed("abcdef\n");
	EXPECT_EQ(t.read(4), "abcd");
	EXPECT_EQ(t.read(4), "ef\n");
}

TEST(NTtyRead, EndOfFile)
{
	Tty t;
	t.feed("\x04");
	long err = 1;
	EXPECT_EQ(t.read(10, &err), "");
	EXPECT_EQ(err, 0); // a zero-length read
	t.feed("ab\x04" "cd\n");
	EXPECT_EQ(t.read(10), "ab");
	EXPECT_EQ(t.read(10), "cd\n");
}

TEST(NTtyRead, CanonicalLineLimit)
{
	Tty t;
	t.output();
	t.feed(std::string(5000, 'x'));
	t.feed("\n");
	const std::string line = t.read(8192);
	ASSERT_EQ(line.size(), 4096u);
	EXPECT_EQ(line.substr(0, 4095), std::string(4095, 'x'));
	EXPECT_EQ(line[4095], '\n');
}

TEST(NTtyRead, MarkedBytesAtTheCanonicalLineLimitStayInTheLine)
{
	// With PARMRK one byte may be stored as two or three. At the line
	// limit they must still fit in the ring without reaching the start
	// of the line, so that the line is read whole and in order; and a
	// stored byte is kept whole or dropped whole, never cut in half.
	const char brk[] = {1};
	const char frame[] = {2};
	struct Ending {
		const char *name;
		std::string bytes;
		const char *flags;
		std::string stored;
	};
	const Ending endings[] = {
		{"doubled 0xff", "\xff", nullptr, "\xff\xff"},
		{"marked break", std::string("\0", 1), brk, std::string("\xff\0\0", 3)},
		{"marked frame error", "f", frame, std::string("\xff\0f", 3)},
	};
	// Leads that put the ending at each place near the limit.
	for (size_t lead : {4089u, 4090u, 4091u, 4092u, 4093u, 4094u, 4095u, 5000u}) {
		for (const Ending &e : endings) {
			SCOPED_TRACE(std::string(e.name) + " after " + std::to_string(lead));
			Tty t;
			t.modes(STD_I | PARMRK | INPCK, STD_O, STD_L);
			t.feed(std::string(lead, 'x'));
			t.feed(e.bytes, e.flags);
			t.feed("\n");
			const std::string line = t.read(8192);
			ASSERT_GE(line.size(), 4091u);
			ASSERT_LE(line.size(), 4094u);
			ASSERT_EQ(line.back(), '\n');
			// The line is the leading bytes, then the ending whole or
			// not at all (compared without printing 4000 bytes).
			const std::string body = line.substr(0, line.size() - 1);
			const size_t xs = body.find_first_not_of('x');
			const std::string tail = xs == std::string::npos ? "" : body.substr(xs);
			EXPECT_TRUE(tail.empty() || tail == e.stored) << "tail of " << tail.size() << " bytes";
			EXPECT_EQ(tail.find('x'), std::string::npos);
			long err = 0;
			EXPECT_EQ(t.read(8192, &err), "");
			EXPECT_EQ(err, -K_EAGAIN);
		}
	}
}

TEST(NTtyRead, NonCanonicalMinAndTime)
{
	Tty t;
	t.modes(0, 0, 0);
	ntty_fake_set_cc(t.get(), VMIN, 0);
	ntty_fake_set_cc(t.get(), VTIME, 0);
	long err = 1;
	// VMIN 0, VTIME 0: at once with what there is, possibly nothing.
	EXPECT_EQ(t.read(10, &err, false), "");
	EXPECT_EQ(err, 0);
	t.feed("ab");
	EXPECT_EQ(t.read(10, &err, false), "ab");

	// VMIN 0, VTIME 5: waits at most half a second (125 jiffies).
	ntty_fake_set_cc(t.get(), VTIME, 5);
	EXPECT_EQ(t.read(10, &err, false), "");
	EXPECT_EQ(err, 0);
	EXPECT_EQ(ntty_fake_last_timeout(t.get()), 125);

	// VMIN 3: a non-blocking read returns what is there.
	ntty_fake_set_cc(t.get(), VMIN, 3);
	ntty_fake_set_cc(t.get(), VTIME, 0);
	t.feed("xyz");
	EXPECT_EQ(t.read(2), "xy");
	EXPECT_EQ(t.read(2), "z");
}

TEST(NTtyRead, SwitchToCanonicalMakesPendingBytesALine)
{
	Tty t;
	t.modes(STD_I, STD_O, STD_L & ~ICANON);
	t.feed("ab");
	t.modes(STD_I, STD_O, STD_L);
	EXPECT_EQ(t.read(10), "ab");
	long err = 0;
	EXPECT_EQ(t.read(10, &err), "");
	EXPECT_EQ(err, -K_EAGAIN);
}

TEST(NTtyRead, InputQueueCountSkipsEndOfFileMarkers)
{
	Tty t;
	t.feed("ab\n\x04");
	int n = -1;
	EXPECT_EQ(ntty_fake_ioctl(t.get(), TIOCINQ, &n), 0);
	EXPECT_EQ(n, 3);
	t.modes(0, 0, 0);
	t.feed("xyz");
	EXPECT_EQ(ntty_fake_ioctl(t.get(), TIOCINQ, &n), 0);
	// Non-canonical: every byte in the ring counts (the line's four and
	// the three new ones).
	EXPECT_EQ(n, 7);
	EXPECT_EQ(ntty_fake_ioctl(t.get(), TIOCOUTQ, &n), 0);
	EXPECT_EQ(n, 0);
}

TEST(NTtyRead, PollReportsInputAndRoom)
{
	Tty t;
	EXPECT_EQ(ntty_fake_poll(t.get()), K_POLLOUT | 0x100u);
	t.feed("ab");
	EXPECT_EQ(ntty_fake_poll(t.get()) & K_POLLIN, 0u);
	t.feed("\n");
	EXPECT_EQ(ntty_fake_poll(t.get()) & (K_POLLIN | K_POLLRDNORM), K_POLLIN | K_POLLRDNORM);
	ntty_fake_set_room(t.get(), 0);
	EXPECT_EQ(ntty_fake_poll(t.get()) & K_POLLOUT, 0u);

	// A canonical reader wants a line, whatever VMIN says; a
	// non-canonical one with VTIME 0 wants VMIN bytes.
	Tty c;
	ntty_fake_set_cc(c.get(), VMIN, 5);
	c.feed("a\n");
	EXPECT_EQ(ntty_fake_poll(c.get()) & K_POLLIN, K_POLLIN);
	c.read();
	c.modes(STD_I, STD_O, STD_L & ~ICANON);
	c.feed("abcd");
	EXPECT_EQ(ntty_fake_poll(c.get()) & K_POLLIN, 0u);
	c.feed("e");
	EXPECT_EQ(ntty_fake_poll(c.get()) & K_POLLIN, K_POLLIN);
}

// ---- Output processing -------------------------------------------------

struct OutputCase {
	const char *name;
	unsigned int oflag;
	std::string in, out;
};

class NTtyOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(NTtyOutput, Processes)
{
	const OutputCase &c = GetParam();
	Tty t;
	t.modes(STD_I, c.oflag, STD_L);
	EXPECT_EQ(t.write(c.in), static_cast<long>(c.in.size()));
	EXPECT_EQ(t.output(), c.out);
}

INSTANTIATE_TEST_SUITE_P(
	Table, NTtyOutput,
	::testing::Values(OutputCase{"newline_to_crlf", OPOST | ONLCR, "a\nb", "a\r\nb"},
			  OutputCase{"no_opost_passes_through", ONLCR, "a\nb\t", "a\nb\t"},
			  OutputCase{"carriage_return_to_newline", OPOST | OCRNL, "a\rb", "a\nb"},
			  OutputCase{"no_carriage_return_at_column_0", OPOST | ONOCR, "\rab\r", "ab\r"},
			  OutputCase{"tab_expansion_to_next_stop", OPOST | XTABS, "abc\tx", "abc     x"},
			  OutputCase{"tab_without_expansion", OPOST, "abc\tx", "abc\tx"},
			  OutputCase{"tab_after_newline_column_reset", OPOST | ONLCR | XTABS, "abc\n\t", "abc\r\n        "},
			  OutputCase{"lower_to_upper", OPOST | 0x2, "abC1", "ABC1"},
			  OutputCase{"backspace_moves_column", OPOST | XTABS, "ab\b\t", "ab\b       "}),
	CaseName{});

TEST(NTtyOutput, FullDriverGivesPartialWriteThenAgain)
{
	Tty t;
	ntty_fake_set_room(t.get(), 3);
	// The fake's room is per call: "ab" then "\r\n" needs 2 of a fresh room.
	EXPECT_EQ(t.write("ab\ncd"), 5);
	EXPECT_EQ(t.output(), "ab\r\ncd");
	ntty_fake_set_room(t.get(), 0);
	EXPECT_EQ(t.write("x"), -K_EAGAIN);
	EXPECT_EQ(t.output(), "");
}

TEST(NTtyOutput, EchoWaitsForRoomAndDrainsOnWrite)
{
	Tty t;
	ntty_fake_set_room(t.get(), 0);
	t.feed("hi\n");
	EXPECT_EQ(t.output(), "");
	ntty_fake_set_room(t.get(), 4096);
	EXPECT_EQ(t.write("!"), 1);
	EXPECT_EQ(t.output(), "hi\r\n!");
}

// ---- Flip buffers ------------------------------------------------------

TEST(FlipBuffer, NormalCharactersFillNormalOnlyChunks)
{
	Tty t;
	ntty_fake_set_halted(t.get(), 1);
	const std::string data(4000, 'q');
	EXPECT_EQ(ntty_fake_insert(t.get(), reinterpret_cast<const unsigned char *>(data.data()), 0, data.size()),
		  4000);
	int sizes[8], used[8], normal[8];
	ASSERT_EQ(ntty_fake_chunks(t.get(), sizes, used, normal, 8), 2);
	EXPECT_EQ(sizes[0], 1792);
	EXPECT_EQ(used[0], 3584);
	EXPECT_TRUE(normal[0]);
	EXPECT_EQ(sizes[1], 512);
	EXPECT_EQ(used[1], 416);
	EXPECT_TRUE(normal[1]);
	EXPECT_EQ(ntty_fake_mem_used(t.get()), 1792 + 512);

	// A flagged character after normal ones starts a chunk with flags.
	const unsigned char c = 'p';
	EXPECT_EQ(ntty_fake_insert(t.get(), &c, 3, 1), 1);
	ASSERT_EQ(ntty_fake_chunks(t.get(), sizes, used, normal, 8), 3);
	EXPECT_EQ(sizes[2], 256);
	EXPECT_FALSE(normal[2]);
}

TEST(FlipBuffer, EmptyInsertionAddsNoChunk)
{
	Tty t;
	ntty_fake_set_halted(t.get(), 1);
	const unsigned char c = 'n';
	const char flag = 0;
	ASSERT_EQ(ntty_fake_insert(t.get(), &c, 0, 1), 1);
	// Nothing to store: a chunk made for it would be of size 0, which
	// the consumer keeps for ever, as it keeps the sentinel.
	EXPECT_EQ(ntty_fake_insert(t.get(), &c, 3, 0), 0);
	EXPECT_EQ(ntty_fake_insert_flags(t.get(), &c, &flag, 0), 0);
	int sizes[4], used[4], normal[4];
	ASSERT_EQ(ntty_fake_chunks(t.get(), sizes, used, normal, 4), 1);
	EXPECT_EQ(sizes[0], 256);
	EXPECT_EQ(ntty_fake_mem_used(t.get()), 256);
}

TEST(FlipBuffer, ExclusiveUnlockRestartsWorkHeldBack)
{
	Tty t;
	const unsigned char line[] = "held\n";
	// The first chunk follows the empty sentinel, which stays the head
	// until the worker moves past it.
	ntty_fake_lock_exclusive(t.get());
	ASSERT_EQ(ntty_fake_insert(t.get(), line, 0, 5), 5);
	ntty_fake_push(t.get());
	ntty_fake_work_queued(t.get());
	long err = 0;
	EXPECT_EQ(t.read(10, &err), "");
	ntty_fake_unlock_exclusive(t.get());
	EXPECT_EQ(ntty_fake_work_queued(t.get()), 1);
	ntty_fake_run_work(t.get());
	EXPECT_EQ(t.read(10), "held\n");

	// With nothing queued the unlock queues no work.
	ntty_fake_lock_exclusive(t.get());
	ntty_fake_unlock_exclusive(t.get());
	EXPECT_EQ(ntty_fake_work_queued(t.get()), 0);
}

TEST(FlipBuffer, MemoryLimit)
{
	Tty t;
	ntty_fake_set_halted(t.get(), 1);
	EXPECT_EQ(ntty_fake_set_limit(t.get(), 255), -K_EINVAL);
	ASSERT_EQ(ntty_fake_set_limit(t.get(), 4096), 0);
	const std::string block(1000, 'z');
	const auto *bytes = reinterpret_cast<const unsigned char *>(block.data());
	int total = 0;
	for (int i = 0; i < 100; i++) {
		const int n = ntty_fake_insert(t.get(), bytes, 0, block.size());
		total += n;
		if (n == 0)
			break;
	}
	// The limit is checked before each new chunk: usage overshoots it by
	// at most one chunk.
	EXPECT_LE(ntty_fake_mem_used(t.get()), 4096 + 1792);
	EXPECT_GT(ntty_fake_mem_used(t.get()), 4096);
	EXPECT_EQ(ntty_fake_space_avail(t.get()), 0);
	EXPECT_EQ(ntty_fake_insert(t.get(), bytes, 0, 300), 0);
	EXPECT_EQ(ntty_fake_insert(t.get(), bytes, 0, 256), 0);
	EXPECT_LT(total, 100 * 1000);
	ntty_fake_buffer_flush(t.get());
	EXPECT_LE(ntty_fake_mem_used(t.get()), 1792);
	EXPECT_GT(ntty_fake_insert(t.get(), bytes, 0, 300), 0);
}

TEST(FlipBuffer, PushHandsDataToTheDiscipline)
{
	Tty t;
	const unsigned char line[] = "hello\n";
	ntty_fake_insert(t.get(), line, 0, 6);
	ntty_fake_push(t.get());
	EXPECT_EQ(t.read(), "hello\n");
	EXPECT_EQ(t.output(), "hello\r\n");
}

TEST(FlipBuffer, HaltedDisciplineKeepsDataQueued)
{
	Tty t;
	ntty_fake_set_halted(t.get(), 1);
	const unsigned char line[] = "abc\n";
	ntty_fake_insert(t.get(), line, 0, 4);
	ntty_fake_push(t.get());
	long err = 0;
	EXPECT_EQ(t.read(10, &err), "");
	ntty_fake_set_halted(t.get(), 0);
	ntty_fake_push(t.get());
	EXPECT_EQ(t.read(10), "abc\n");
}

TEST(FlipBuffer, FullDisciplineLeavesRestQueued)
{
	Tty t;
	t.modes(0, 0, 0);
	const std::string data(5000, 'r');
	ntty_fake_insert(t.get(), reinterpret_cast<const unsigned char *>(data.data()), 0, data.size());
	ntty_fake_push(t.get());
	EXPECT_EQ(t.read(8192).size(), 4095u);
	ntty_fake_push(t.get());
	EXPECT_EQ(t.read(8192).size(), 905u);
	EXPECT_EQ(t.read(8192).size(), 0u);
}

TEST(FlipBuffer, FlagsReachTheDiscipline)
{
	Tty t;
	t.modes(INPCK | PARMRK, 0, 0);
	const unsigned char chars[] = {'a', 'b'};
	const char flags[] = {0, 3};
	EXPECT_EQ(ntty_fake_insert_flags(t.get(), chars, flags, 2), 2);
	ntty_fake_push(t.get());
	EXPECT_EQ(t.read(), std::string("a\xff\x00" "b", 4));
}

} // namespace
