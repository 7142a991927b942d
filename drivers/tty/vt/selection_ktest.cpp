// Selection and paste on a console line of the case's own, made the
// foreground console: word and line selections and the text they paste,
// coordinates clamped to the screen, the highlighting as reversed colours
// in the screen buffer and how it follows a changed range, the pointer, a
// mouse report in place of a selection, unreadable records and tables and
// unknown modes, the word-class table, and a paste into a throttled tty
// that sleeps until the reader makes room, and lets a hangup or an input
// flush of the tty through while it sleeps.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_console.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_mm.h>
#include <varno/ktest_tty.h>
#include <varno/ktest_wait.h>
#include <varno/err.h>
#include <varno/mm.h>
#include <varno/scope_exit.h>
#include <varno/selection.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/tty.h>
#include <varno/uaccess.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>

#include <uapi/varno/ioctls.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/termbits.h>
#include <uapi/varno/vt.h>

#include "selection_rules.h"

namespace {

constexpr unsigned int line_num = 50; // "ktty51"
constexpr unsigned int big_num = 51; // "ktty52", on the dummy console

// Console num shown for the case through the console work; the console
// shown before comes back at the end (which clears the selection: its
// console's cursor is hidden).
class ForegroundConsole {
public:
	explicit ForegroundConsole(unsigned int num) : old_(fg_console)
	{
		{
			ConsoleLockGuard guard;
			ok_ = set_console(static_cast<int>(num)) == 0;
		}
		flush_scheduled_work();
		ok_ = ok_ && fg_console == static_cast<int>(num);
	}
	~ForegroundConsole()
	{
		{
			ConsoleLockGuard guard;
			set_console(old_);
		}
		flush_scheduled_work();
	}
	ForegroundConsole(const ForegroundConsole &) = delete;
	ForegroundConsole &operator=(const ForegroundConsole &) = delete;
	bool ok() const { return ok_; }

private:
	int old_;
	bool ok_ = false;
};

// A raw line (carriage returns arrive as they are) on console num, shown,
// in a descriptor table of the case's own.
struct SelectionLine {
	explicit SelectionLine(const char *name, unsigned int num) : line(name, num, ICANON | ECHO, ICRNL), fg(num) {}
	bool ok() const { return line.ok() && fg.ok(); }
	KtestPrivateFiles files;
	KtestConsoleLine line;
	ForegroundConsole fg;
};

long select(KtestConsoleLine &line, u16 xs, u16 ys, u16 xe, u16 ye, u16 mode)
{
	unsigned char arg[1 + sizeof(struct tiocl_selection)];
	const struct tiocl_selection sel = {xs, ys, xe, ye, mode};
	arg[0] = TIOCL_SETSEL;
	memcpy(arg + 1, &sel, sizeof(sel));
	return line.ioctl(TIOCVARNO, reinterpret_cast<unsigned long>(arg));
}

long paste(KtestConsoleLine &line)
{
	unsigned char code = TIOCL_PASTESEL;
	return line.ioctl(TIOCVARNO, reinterpret_cast<unsigned long>(&code));
}

// Pastes into the line and reads back what arrived (NUL-terminated in
// buf); the paste's error when it fails.
long paste_and_read(KtestConsoleLine &line, char *buf, size_t size)
{
	buf[0] = 0;
	const long err = paste(line);
	return err ? err : line.read(buf, size);
}

long load_lut(KtestConsoleLine &line, const u32 (&table)[selection_rules::LUT_WORDS])
{
	unsigned char arg[SEL_LUT_OFFSET + sizeof(table)] = {TIOCL_SELLOADLUT};
	memcpy(arg + SEL_LUT_OFFSET, table, sizeof(table));
	return line.ioctl(TIOCVARNO, reinterpret_cast<unsigned long>(arg));
}

// The cell shown at column col of row row.
u16 shown(struct vc_data *vc, unsigned int col, unsigned int row)
{
	return *screen_pos(vc, static_cast<int>(row * vc->vc_cols + col), 1);
}

// Written cells have the default colours (attribute 0x07); a highlighted
// cell shows them reversed.
constexpr u16 normal_attr = 0x07;
constexpr u16 reversed_attr = 0x70;

u16 attr_at(struct vc_data *vc, unsigned int col, unsigned int row)
{
	return static_cast<u16>(shown(vc, col, row) >> 8);
}

// The columns of row row whose colours are reversed, as a bit mask
// (columns 0 to 31).
u32 reversed_columns(struct vc_data *vc, unsigned int row)
{
	u32 mask = 0;
	for (unsigned int c = 0; c < 32 && c < vc->vc_cols; c++)
		if (attr_at(vc, c, row) == reversed_attr)
			mask |= 1u << c;
	return mask;
}

} // namespace

KTEST(selection, word_and_line_selections_paste_their_text)
{
	SelectionLine s("ktty51", line_num);
	KT_ASSERT(s.ok());
	struct vc_data *vc = s.line.vc;
	char buf[128];
	s.line.write("\033[H\033[2Jfoo_bar baz\033[3;1Habc");

	// Inside foo_bar: exactly the word, the underscore with it.
	KT_ASSERT_EQ(select(s.line, 3, 1, 3, 1, SEL_MODE_BY_WORD), 0);
	KT_EXPECT_EQ(reversed_columns(vc, 0), 0x7Fu);
	KT_EXPECT_EQ(attr_at(vc, 7, 0), normal_attr);
	KT_EXPECT_EQ(paste_and_read(s.line, buf, sizeof(buf)), 7);
	KT_EXPECT_STREQ(buf, "foo_bar");

	// A line of three letters and 77 blanks: the letters and a return.
	// The old highlighting goes, the whole row is reversed.
	KT_ASSERT_EQ(select(s.line, 2, 3, 2, 3, SEL_MODE_BY_LINE), 0);
	KT_EXPECT_EQ(reversed_columns(vc, 0), 0u);
	for (unsigned int c = 0; c < vc->vc_cols; c++)
		KT_EXPECT_EQ(attr_at(vc, c, 2), reversed_attr);
	KT_EXPECT_EQ(attr_at(vc, 0, 3), normal_attr);
	KT_EXPECT_EQ(paste_and_read(s.line, buf, sizeof(buf)), 4);
	KT_EXPECT_STREQ(buf, "abc\r");

	// Characters ending in the blanks after baz run to the row's end,
	// whose blanks become a return.
	KT_ASSERT_EQ(select(s.line, 9, 1, 13, 1, SEL_MODE_BY_CHARACTER), 0);
	KT_EXPECT_EQ(attr_at(vc, vc->vc_cols - 1, 0), reversed_attr);
	KT_EXPECT_EQ(paste_and_read(s.line, buf, sizeof(buf)), 4);
	KT_EXPECT_STREQ(buf, "baz\r");
}

KTEST(selection, coordinates_zero_are_the_last_cell)
{
	SelectionLine s("ktty51", line_num);
	KT_ASSERT(s.ok());
	struct vc_data *vc = s.line.vc;
	s.line.write("\033[H\033[2J\033[25;80HZ");
	KT_ASSERT_EQ(select(s.line, 0, 0, 0, 0, SEL_MODE_BY_CHARACTER), 0);
	const unsigned int last_col = vc->vc_cols - 1, last_row = vc->vc_rows - 1;
	KT_EXPECT_EQ(attr_at(vc, last_col, last_row), reversed_attr);
	KT_EXPECT_EQ(attr_at(vc, last_col - 1, last_row), normal_attr);
	KT_EXPECT_EQ(attr_at(vc, 0, 0), normal_attr);
	char buf[16];
	KT_EXPECT_EQ(paste_and_read(s.line, buf, sizeof(buf)), 1);
	KT_EXPECT_STREQ(buf, "Z");
	// Coordinates past the screen are clamped the same way.
	KT_ASSERT_EQ(select(s.line, 1000, 1000, 1000, 1000, SEL_MODE_BY_CHARACTER), 0);
	KT_EXPECT_EQ(attr_at(vc, last_col, last_row), reversed_attr);
}

KTEST(selection, highlighting_follows_the_changed_end)
{
	SelectionLine s("ktty51", line_num);
	KT_ASSERT(s.ok());
	struct vc_data *vc = s.line.vc;
	s.line.write("\033[H\033[2Jabcdefgh");
	struct Step {
		u16 xs, xe;
		u32 reversed; // columns 0-31 of row 0
	} steps[] = {
		{1, 4, 0x0F}, // new
		{1, 4, 0x0F}, // the same range: unchanged, not reversed back
		{1, 6, 0x3F}, // grown at the right
		{1, 3, 0x07}, // shrunk at the right
		{3, 3, 0x04}, // shrunk at the left
		{2, 3, 0x06}, // grown at the left
		{4, 5, 0x18}, // both ends moved
		{5, 4, 0x18}, // the ends swapped are the same range
	};
	for (const Step &step : steps) {
		KT_EXPECT_EQ(select(s.line, step.xs, 1, step.xe, 1, SEL_MODE_BY_CHARACTER), 0);
		KT_EXPECT_EQ(reversed_columns(vc, 0), step.reversed);
	}
	// Clearing restores the colours; the text stays to be pasted.
	KT_EXPECT_EQ(select(s.line, 1, 1, 1, 1, SEL_MODE_CLEAR), 0);
	KT_EXPECT_EQ(reversed_columns(vc, 0), 0u);
	char buf[16];
	KT_EXPECT_EQ(paste_and_read(s.line, buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "de");

	// The pointer: one cell with the complement mask applied, taken away
	// by the next selection.
	const u16 before = shown(vc, 6, 0);
	KT_EXPECT_EQ(select(s.line, 7, 1, 7, 1, SEL_MODE_POINTER), 0);
	KT_EXPECT_EQ(shown(vc, 6, 0), static_cast<u16>(before ^ vc->vc_complement_mask));
	KT_EXPECT_EQ(select(s.line, 1, 1, 2, 1, SEL_MODE_BY_CHARACTER), 0);
	KT_EXPECT_EQ(shown(vc, 6, 0), before);
	KT_EXPECT_EQ(reversed_columns(vc, 0), 0x03u);
	// Writing to the console moves its cursor, which clears the selection.
	s.line.write("x");
	KT_EXPECT_EQ(reversed_columns(vc, 0), 0u);
	KT_EXPECT(sel_cons == vc);
}

KTEST(selection, mouse_reports_replace_the_selection)
{
	SelectionLine s("ktty51", line_num);
	KT_ASSERT(s.ok());
	struct vc_data *vc = s.line.vc;
	char buf[16];
	s.line.write("\033[H\033[2Jabc");
	KT_ASSERT_EQ(select(s.line, 1, 1, 3, 1, SEL_MODE_BY_CHARACTER), 0);
	s.line.write("\033[?1000h");
	KT_ASSERT_EQ(vc->vc_report_mouse, 2u);

	// Button 2 at column 5, row 3: ESC [ M, 32 + 2, 33 + 4, 33 + 2.
	KT_EXPECT_EQ(select(s.line, 5, 3, 7, 4, SEL_MODE_MOUSE_REPORT | 2), 0);
	KT_EXPECT_EQ(s.line.read(buf, sizeof(buf)), 6);
	KT_EXPECT_STREQ(buf, "\033[M\"%#");
	// Nothing was selected: no highlighting, and the old text pastes.
	KT_EXPECT_EQ(reversed_columns(vc, 2), 0u);
	KT_EXPECT_EQ(reversed_columns(vc, 3), 0u);
	KT_EXPECT_EQ(paste_and_read(s.line, buf, sizeof(buf)), 3);
	KT_EXPECT_STREQ(buf, "abc");

	// Without reporting the same request is an unknown mode.
	s.line.write("\033[?1000l");
	KT_EXPECT_EQ(select(s.line, 5, 3, 7, 4, SEL_MODE_MOUSE_REPORT | 2), -EINVAL);
	KT_EXPECT_EQ(s.line.read(buf, sizeof(buf)), 0);
}

KTEST(selection, bad_records_tables_and_modes_change_nothing)
{
	SelectionLine s("ktty51", line_num);
	KT_ASSERT(s.ok());
	struct vc_data *vc = s.line.vc;
	char buf[16];
	s.line.write("\033[H\033[2Ja-b cd");
	KT_ASSERT_EQ(select(s.line, 1, 1, 2, 1, SEL_MODE_BY_CHARACTER), 0);
	KT_ASSERT_EQ(reversed_columns(vc, 0), 0x03u);

	const u16 unknown[] = {5, 15, 17, 0xFFFF};
	for (u16 mode : unknown) {
		KT_EXPECT_EQ(select(s.line, 1, 1, 4, 1, mode), -EINVAL);
		KT_EXPECT_EQ(reversed_columns(vc, 0), 0x03u);
	}

	// A subcode whose record or table lies past the end of the mapping.
	BorrowedMm borrowed;
	const unsigned long base =
		vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROTF_READ | PROTF_WRITE, MAPF_PRIVATE | MAPF_ANONYMOUS, 0);
	KT_ASSERT(!IS_ERR_VALUE(base));
	KT_ASSERT_EQ(vm_munmap(base + PAGE_SIZE, PAGE_SIZE), 0);
	auto *edge = reinterpret_cast<unsigned char __user *>(base + PAGE_SIZE - 1);
	unsigned char code = TIOCL_SETSEL;
	KT_ASSERT_EQ(copy_to_user(edge, &code, 1), 0ul);
	KT_EXPECT_EQ(s.line.ioctl(TIOCVARNO, reinterpret_cast<unsigned long>(edge)), -EFAULT);
	auto *lut_edge = reinterpret_cast<unsigned char __user *>(base + PAGE_SIZE - SEL_LUT_OFFSET);
	code = TIOCL_SELLOADLUT;
	KT_ASSERT_EQ(copy_to_user(lut_edge, &code, 1), 0ul);
	KT_EXPECT_EQ(s.line.ioctl(TIOCVARNO, reinterpret_cast<unsigned long>(lut_edge)), -EFAULT);
	KT_EXPECT_EQ(reversed_columns(vc, 0), 0x03u);
	KT_EXPECT_EQ(paste_and_read(s.line, buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "a-");

	// The table was not touched: "-" still ends a word.
	KT_ASSERT_EQ(select(s.line, 1, 1, 1, 1, SEL_MODE_BY_WORD), 0);
	KT_EXPECT_EQ(paste_and_read(s.line, buf, sizeof(buf)), 1);
	KT_EXPECT_STREQ(buf, "a");

	// A table with "-" among the word characters, then the default again.
	u32 table[selection_rules::LUT_WORDS];
	memcpy(table, selection_rules::default_inword_lut, sizeof(table));
	table['-' >> 5] |= 1u << ('-' & 31);
	KT_ASSERT_EQ(load_lut(s.line, table), 0);
	KT_EXPECT_EQ(select(s.line, 1, 1, 1, 1, SEL_MODE_BY_WORD), 0);
	KT_EXPECT_EQ(load_lut(s.line, selection_rules::default_inword_lut), 0);
	KT_EXPECT_EQ(paste_and_read(s.line, buf, sizeof(buf)), 3);
	KT_EXPECT_STREQ(buf, "a-b");
}

namespace {

// A paste from a thread of its own, which the case watches.
struct Paster {
	struct tty_struct *tty;
	int result;
	int done; // read with acquire
};

// The paster takes SIGKILL, so that a case whose paste never ends can
// still end it (its wait is interruptible) and clean up.
int paste_thread(void *data)
{
	auto *p = static_cast<Paster *>(data);
	allow_signal(SIGKILL);
	p->result = paste_selection(p->tty);
	flush_signals(current);
	__atomic_store_n(&p->done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

bool paste_done(const Paster &p)
{
	return __atomic_load_n(&p.done, __ATOMIC_ACQUIRE) != 0;
}

// A console resized for the case.
struct ResizedConsole {
	ResizedConsole(struct vc_data *vc, unsigned int cols, unsigned int rows)
	{
		ConsoleLockGuard guard;
		ok = vc && vc_resize(vc, cols, rows) == 0;
	}
	bool ok = false;
};

// A screenful of 10,000 letters selected on a console line of the case's
// own and pasted from a thread into that line while nobody reads it: the
// input fills up, the tty is throttled and the paster sleeps. Every row
// ends in a letter, so the text has no breaks.
class StalledPaste {
public:
	static constexpr unsigned int cols = 125, rows = 80, size = cols * rows;

	StalledPaste()
		: dummy_(big_num, big_num), line("ktty52", big_num, ICANON | ECHO, ICRNL), resized_(line.vc, cols, rows),
		  fg_(big_num), text(static_cast<char *>(kmalloc(size + 1, GFP_KERNEL))),
		  got(static_cast<char *>(kmalloc(size + 1, GFP_KERNEL)))
	{
	}
	~StalledPaste()
	{
		if (thread_) {
			end_paste();
			kthread_stop(thread_);
			put_task_struct(thread_);
		}
		kfree(text);
		kfree(got);
	}
	StalledPaste(const StalledPaste &) = delete;
	StalledPaste &operator=(const StalledPaste &) = delete;

	// Sets the paste up and waits until it is stalled; stalled() tells
	// whether it got there.
	void start(struct ktest *__kt)
	{
		KT_ASSERT(dummy_.ok() && line.ok() && resized_.ok && fg_.ok());
		KT_ASSERT(text != nullptr && got != nullptr);
		for (unsigned int i = 0; i < size; i++)
			text[i] = static_cast<char>('a' + i % 26);
		line.write("\033[H");
		KT_ASSERT_EQ(sys_write(line.fd(), text, size), static_cast<long>(size));
		KT_ASSERT_EQ(select(line, 1, 1, cols, rows, SEL_MODE_BY_CHARACTER), 0);
		tty = ktest_tty_of_fd(line.fd());
		KT_ASSERT(tty != nullptr);
		paster = {tty, -1, 0};
		const int cpu = ktest_other_online_cpu();
		struct task_struct *t = ktest_start_bound_thread(
			paste_thread, &paster, "ktest-paste",
			static_cast<unsigned int>(cpu >= 0 ? cpu : raw_smp_processor_id()));
		KT_ASSERT(!IS_ERR(t));
		thread_ = t;
		KT_ASSERT(ktest_wait_bounded([&] {
			return paste_done(paster) || (test_bit(TTY_THROTTLED, &tty->flags) &&
						      __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) == TASK_INTERRUPTIBLE);
		}));
		KT_ASSERT(!paste_done(paster));
		stalled_ = true;
	}
	bool stalled() const { return stalled_; }

	// A paste still running when the case gave up is ended by a signal
	// and waited for, so that nothing it holds outlives the case.
	void end_paste()
	{
		if (!thread_ || paste_done(paster))
			return;
		send_sig(SIGKILL, thread_, 1);
		ktest_wait_until([&] { return paste_done(paster); });
	}

	// Reads the line until the paste has ended, into got; the bytes read.
	long read_until_pasted()
	{
		long total = 0;
		ktest_wait_bounded([&] {
			const long n = sys_read(line.fd(), got + total, size - static_cast<size_t>(total));
			if (n > 0)
				total += n;
			return total >= static_cast<long>(size) || (paste_done(paster) && n <= 0);
		});
		return total;
	}

private:
	KtestDummyConsoles dummy_;
	KtestPrivateFiles files_;

public:
	KtestConsoleLine line;

private:
	ResizedConsole resized_;
	ForegroundConsole fg_;

public:
	char *text;
	char *got;
	struct tty_struct *tty = nullptr;
	Paster paster = {nullptr, -1, 0};

private:
	struct task_struct *thread_ = nullptr;
	bool stalled_ = false;
};

} // namespace

KTEST(selection, paste_into_a_throttled_tty_waits_for_the_reader)
{
	StalledPaste s;
	s.start(KT_CURRENT);
	KT_ASSERT(s.stalled());
	// Reading makes room: the tty is unthrottled and the paste goes on.
	const long total = s.read_until_pasted();
	KT_ASSERT(ktest_wait_bounded([&] { return paste_done(s.paster); }));
	KT_EXPECT_EQ(s.paster.result, 0);
	KT_EXPECT_EQ(total, static_cast<long>(s.size));
	KT_EXPECT(memcmp(s.got, s.text, s.size) == 0);
	KT_EXPECT(!test_bit(TTY_THROTTLED, &s.tty->flags));
}

namespace {

// A call on the pasted-into tty from a thread of the case's own, which a
// paste holding the tty would block forever; the case waits for it.
struct TtyCall {
	long (*call)(TtyCall *);
	struct tty_struct *tty;
	struct file *file;
	long result;
	int done; // read with acquire
};

int tty_call_thread(void *data)
{
	auto *c = static_cast<TtyCall *>(data);
	c->result = c->call(c);
	__atomic_store_n(&c->done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

// Runs the call and waits for it to return; false when it does not. A
// call still blocked then waits for the stalled paste: the paste is ended
// and the call waited for, so that it never writes into a case that has
// returned.
bool call_returns(TtyCall *c, StalledPaste &s)
{
	struct task_struct *t = kthread_run(tty_call_thread, c, "ktest-ttycall");
	if (IS_ERR(t))
		return false;
	get_task_struct(t);
	auto done = [c] { return __atomic_load_n(&c->done, __ATOMIC_ACQUIRE) != 0; };
	const bool returned = ktest_wait_bounded(done);
	if (!returned) {
		s.end_paste();
		ktest_wait_until(done);
	}
	kthread_stop(t);
	put_task_struct(t);
	return returned;
}

long hang_up(TtyCall *c)
{
	tty_vhangup(c->tty);
	return 0;
}

long flush_input(TtyCall *c)
{
	return tty_ioctl(c->file, TCFLSH, TCIFLUSH);
}

} // namespace

// A hangup waits for every reference on the discipline: a stalled paste
// holds none, and gives up once the tty is hung up.
KTEST(selection, hangup_ends_a_stalled_paste)
{
	StalledPaste s;
	s.start(KT_CURRENT);
	KT_ASSERT(s.stalled());
	TtyCall c = {hang_up, s.tty, nullptr, -1, 0};
	KT_ASSERT(call_returns(&c, s));
	KT_ASSERT(ktest_wait_bounded([&] { return paste_done(s.paster); }));
	KT_EXPECT_EQ(s.paster.result, -EIO);
}

// Flushing the input waits for the flip buffers: a stalled paste holds
// them not, and goes on once the reader makes room again.
KTEST(selection, input_flush_passes_a_stalled_paste)
{
	StalledPaste s;
	s.start(KT_CURRENT);
	KT_ASSERT(s.stalled());
	struct file *f = fget(static_cast<unsigned int>(s.line.fd()));
	KT_ASSERT(f != nullptr);
	auto put_file = [f] { fput(f); };
	ScopeExit<decltype(put_file)> put(put_file);
	TtyCall c = {flush_input, s.tty, f, -1, 0};
	KT_ASSERT(call_returns(&c, s));
	KT_EXPECT_EQ(c.result, 0);
	s.read_until_pasted();
	KT_ASSERT(ktest_wait_bounded([&] { return paste_done(s.paster); }));
	KT_EXPECT_EQ(s.paster.result, 0);
}
