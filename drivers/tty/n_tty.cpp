// N_TTY, the default line discipline: input processing (canonical and raw
// modes, special characters, signals, echo, flow control and throttling),
// reading with VMIN/VTIME, writing with output processing, and poll.
//
// The receive path runs in the port's flip-buffer work item (or in a task
// injecting input) and owns read_head, canon_head, read_flags and the echo
// producer fields; the reader owns read_tail and clears read_flags bits.
// Both hold termios_rwsem for reading; settings changes and flushes hold it
// for writing. read_tail is published with release ordering and read with
// acquire ordering, so the receive path never overwrites bytes still being
// copied out. Readers are serialised by atomic_read_lock; output, echo
// draining and output processing by output_lock.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/termbits.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/n_tty.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/termios.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

#include "../../kernel/exit.h"

namespace {

// The input and echo rings.
constexpr size_t N_TTY_BUF_SIZE = 4096;
constexpr size_t N_TTY_BUF_MASK = N_TTY_BUF_SIZE - 1;
static_assert((N_TTY_BUF_SIZE & N_TTY_BUF_MASK) == 0);

// Input is throttled once fewer than this many bytes of room remain, and
// unthrottled once the reader has left no more than this many unread.
constexpr int TTY_THRESHOLD_THROTTLE = 128;
constexpr size_t TTY_THRESHOLD_UNTHROTTLE = 128;

// Echo ring operations (after ECHO_OP_START).
constexpr unsigned char ECHO_OP_START = 0xff;
constexpr unsigned char ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr unsigned char ECHO_OP_SET_CANON_COL = 0x81;
constexpr unsigned char ECHO_OP_ERASE_TAB = 0x82;

// Echo output is pushed for each completed block of this many bytes.
constexpr size_t ECHO_COMMIT_WATERMARK = 256;
constexpr size_t ECHO_BLOCK = 256;
// Echo data older than this is dropped before more is released.
constexpr size_t ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);
static_assert(ECHO_DISCARD_WATERMARK == 3808);

// The per-tty state of N_TTY. Indices are free-running counters reduced
// modulo the ring size when addressing a ring.
struct n_tty_data {
	// Producer side (receive path).
	size_t read_head;
	size_t canon_head;
	size_t echo_head;
	size_t echo_commit;
	size_t echo_mark;
	// Characters that need the special handler in the current settings.
	unsigned long char_map[256 / BITS_PER_LONG];

	unsigned long overrun_time;
	int num_overrun;

	// Input was refused for lack of room: restart the flip work when room
	// is back.
	bool no_room;

	unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
	unsigned char push : 1;

	unsigned char read_buf[N_TTY_BUF_SIZE];
	unsigned long read_flags[N_TTY_BUF_SIZE / BITS_PER_LONG];
	unsigned char echo_buf[N_TTY_BUF_SIZE];

	int minimum_to_wake;

	// Consumer side (reader).
	size_t read_tail;
	size_t line_start;

	// Output side, under output_lock.
	unsigned int column;
	unsigned int canon_column;
	size_t echo_tail;

	struct mutex atomic_read_lock;
	struct mutex output_lock;
};
static_assert(offsetof(n_tty_data, echo_tail) + sizeof(size_t) == 8832);

n_tty_data *ldata_of(struct tty_struct *tty)
{
	return static_cast<n_tty_data *>(tty->disc_data);
}

// Settings tests.
bool iflag(const struct tty_struct *tty, tcflag_t f) { return tty->termios.c_iflag & f; }
bool oflag(const struct tty_struct *tty, tcflag_t f) { return tty->termios.c_oflag & f; }
bool lflag(const struct tty_struct *tty, tcflag_t f) { return tty->termios.c_lflag & f; }
unsigned char cc(const struct tty_struct *tty, int idx) { return tty->termios.c_cc[idx]; }
bool tab_expansion(const struct tty_struct *tty) { return (tty->termios.c_oflag & TABDLY) == XTABS; }

bool is_pty(const struct tty_struct *tty) { return tty->driver->type == TTY_DRIVER_TYPE_PTY; }

size_t read_cnt(const n_tty_data *ldata)
{
	return ldata->read_head - ldata->read_tail;
}

unsigned char read_buf(const n_tty_data *ldata, size_t i)
{
	return ldata->read_buf[i & N_TTY_BUF_MASK];
}

unsigned char *read_buf_addr(n_tty_data *ldata, size_t i)
{
	return &ldata->read_buf[i & N_TTY_BUF_MASK];
}

unsigned char echo_buf(const n_tty_data *ldata, size_t i)
{
	return ldata->echo_buf[i & N_TTY_BUF_MASK];
}

size_t smp_load_read_tail(const n_tty_data *ldata)
{
	return __atomic_load_n(&ldata->read_tail, __ATOMIC_ACQUIRE);
}

void smp_store_read_tail(n_tty_data *ldata, size_t v)
{
	__atomic_store_n(&ldata->read_tail, v, __ATOMIC_RELEASE);
}

void put_tty_queue(unsigned char c, n_tty_data *ldata)
{
	*read_buf_addr(ldata, ldata->read_head) = c;
	ldata->read_head++;
}

// Bytes the input byte stored at i takes with PARMRK: 0xFF 0xFF for a data
// 0xFF, 0xFF 0x00 c for a marked error or break, else one byte (a 0xFF
// taken in while marking was off stands alone). Never past end.
size_t parmrk_stored_len(const n_tty_data *ldata, size_t i, size_t end)
{
	if (read_buf(ldata, i) != 0xff || end - i < 2)
		return 1;
	if (read_buf(ldata, i + 1) == 0xff)
		return 2;
	if (read_buf(ldata, i + 1) == 0x00 && end - i >= 3)
		return 3;
	return 1;
}

// Where read_head may stand so that the line that starts at start holds
// at most keep bytes and ends on a whole stored byte: a doubled 0xFF or a
// mark cut in half would read as a broken mark. The line is walked from
// its start, the one place where a stored byte surely begins.
size_t parmrk_trim_point(const n_tty_data *ldata, size_t start, size_t keep)
{
	const size_t end = ldata->read_head;
	if (end - start <= keep)
		return end;
	size_t at = start;
	while (at != end) {
		const size_t len = parmrk_stored_len(ldata, at, end);
		if (at + len - start > keep)
			break;
		at += len;
	}
	return at;
}

bool char_is_special(const n_tty_data *ldata, unsigned char c)
{
	return test_bit(c, ldata->char_map);
}

// Room for input, in bytes; with PARMRK one byte may become three.
int receive_room(struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);
	long left;

	if (iflag(tty, PARMRK))
		left = static_cast<long>(N_TTY_BUF_SIZE) - static_cast<long>(read_cnt(ldata)) * 3 - 1;
	else
		left = static_cast<long>(N_TTY_BUF_SIZE) - static_cast<long>(read_cnt(ldata)) - 1;
	// A canonical line with no room at all still takes one byte (which
	// overwrites the last), so that an erase or a newline can be entered.
	if (left <= 0)
		left = ldata->icanon && ldata->canon_head == ldata->read_tail;
	return static_cast<int>(left);
}

// The bytes a reader may take now.
size_t chars_readable(struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);
	return ldata->icanon ? ldata->canon_head - ldata->read_tail : read_cnt(ldata);
}

bool input_available_p(struct tty_struct *tty, size_t amt)
{
	n_tty_data *ldata = ldata_of(tty);
	// A canonical reader wants a line, whatever its length.
	if (ldata->icanon && !lflag(tty, EXTPROC))
		return ldata->canon_head != ldata->read_tail;
	return ldata->read_head - ldata->read_tail >= amt;
}

void reset_buffer_flags(n_tty_data *ldata)
{
	ldata->read_head = ldata->canon_head = 0;
	smp_store_read_tail(ldata, 0);
	ldata->echo_head = ldata->echo_tail = ldata->echo_commit = 0;
	ldata->echo_mark = 0;
	ldata->line_start = 0;
	ldata->erasing = 0;
	bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
	ldata->push = 0;
}

// Packet-mode notice to the master that input was flushed.
void n_tty_packet_mode_flush(struct tty_struct *tty)
{
	if (!tty->link)
		return;
	SpinLockIrqSaveGuard guard(tty->ctrl_lock);
	if (tty->link->packet) {
		tty->ctrl_status |= TIOCPKT_FLUSHREAD;
		wake_up_interruptible(&tty->link->read_wait);
	}
}

void kill_fasync_in(struct tty_struct *tty)
{
	kill_fasync(&tty->fasync, SIGIO, POLL_IN);
}

// ---- Echo ring -------------------------------------------------------

void add_echo_byte(unsigned char c, n_tty_data *ldata)
{
	ldata->echo_buf[ldata->echo_head & N_TTY_BUF_MASK] = c;
	ldata->echo_head++;
}

void echo_move_back_col(n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

void echo_set_canon_col(n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

void echo_erase_tab(unsigned int num_chars, bool after_tab, n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
	num_chars &= 7;
	if (after_tab)
		num_chars |= 0x80;
	add_echo_byte(static_cast<unsigned char>(num_chars), ldata);
}

// A byte echoed as it stands (0xFF escaped).
void echo_char_raw(unsigned char c, n_tty_data *ldata)
{
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		add_echo_byte(c, ldata);
	}
}

// A byte echoed as the user sees it: control characters other than tab as
// ^X when echo-control is on.
void echo_char(unsigned char c, struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);

	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		if (lflag(tty, ECHOCTL) && iscntrl(c) && c != '\t')
			add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(c, ldata);
	}
}

// Echoes a character typed into the line; the first one of a new line
// remembers its column, for tab erasure.
void echo_line_char(unsigned char c, struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);
	if (ldata->canon_head == ldata->read_head)
		echo_set_canon_col(ldata);
	echo_char(c, tty);
}

void finish_erasing(n_tty_data *ldata)
{
	if (ldata->erasing) {
		echo_char_raw('/', ldata);
		ldata->erasing = 0;
	}
}

// ---- Output processing -----------------------------------------------

// The column after a backspace or a character that prints, a UTF-8
// continuation byte taking none; any other control character leaves it.
void move_column(n_tty_data *ldata, const struct tty_struct *tty, unsigned char c)
{
	if (c == '\b') {
		if (ldata->column > 0)
			ldata->column--;
	} else if (!iscntrl(c) && (!iflag(tty, IUTF8) || (c & 0xc0) != 0x80)) {
		ldata->column++;
	}
}

// Outputs one character with the output settings applied, within space
// bytes of driver room: the bytes used, or -1 when it does not fit.
// Called under output_lock.
int do_output_char(unsigned char c, struct tty_struct *tty, int space)
{
	n_tty_data *ldata = ldata_of(tty);

	if (!space)
		return -1;

	switch (c) {
	case '\n':
		if (oflag(tty, ONLRET))
			ldata->column = 0;
		if (oflag(tty, ONLCR)) {
			if (space < 2)
				return -1;
			ldata->canon_column = ldata->column = 0;
			tty->ops->write(tty, reinterpret_cast<const unsigned char *>("\r\n"), 2);
			return 2;
		}
		ldata->canon_column = ldata->column;
		break;
	case '\r':
		if (oflag(tty, ONOCR) && ldata->column == 0)
			return 0;
		if (oflag(tty, OCRNL)) {
			c = '\n';
			if (oflag(tty, ONLRET))
				ldata->canon_column = ldata->column = 0;
			break;
		}
		ldata->canon_column = ldata->column = 0;
		break;
	case '\t': {
		const int spaces = 8 - (ldata->column & 7);
		if (tab_expansion(tty)) {
			if (space < spaces)
				return -1;
			ldata->column += spaces;
			tty->ops->write(tty, reinterpret_cast<const unsigned char *>("        "), spaces);
			return spaces;
		}
		ldata->column += spaces;
		break;
	}
	default:
		// Upper case changes no character's width.
		if (!iscntrl(c) && oflag(tty, OLCUC))
			c = static_cast<unsigned char>(toupper(c));
		move_column(ldata, tty, c);
		break;
	}

	tty_put_char(tty, c);
	return 1;
}

// One character through output processing with the driver's current room:
// 0, or -1 when the driver had no room.
int process_output(unsigned char c, struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);
	MutexGuard guard(ldata->output_lock);
	const int space = tty_write_room(tty);
	return do_output_char(c, tty, space) < 0 ? -1 : 0;
}

// Writes the longest prefix of buf that needs no translation, up to the
// driver's room, in one driver write; returns the driver's result.
ssize_t process_output_block(struct tty_struct *tty, const unsigned char *buf, size_t nr)
{
	n_tty_data *ldata = ldata_of(tty);
	MutexGuard guard(ldata->output_lock);

	const int space = tty_write_room(tty);
	if (space <= 0)
		return 0;
	if (nr > static_cast<size_t>(space))
		nr = static_cast<size_t>(space);

	size_t i;
	for (i = 0; i < nr; i++) {
		const unsigned char c = buf[i];
		bool stop = false;
		switch (c) {
		case '\n':
			if (oflag(tty, ONLRET))
				ldata->column = 0;
			if (oflag(tty, ONLCR)) {
				stop = true;
				break;
			}
			ldata->canon_column = ldata->column;
			break;
		case '\r':
			if (oflag(tty, ONOCR) && ldata->column == 0) {
				stop = true;
				break;
			}
			if (oflag(tty, OCRNL)) {
				stop = true;
				break;
			}
			ldata->canon_column = ldata->column = 0;
			break;
		case '\t':
			stop = true;
			break;
		default:
			// Upper case is a translation: left to do_output_char.
			if (!iscntrl(c) && oflag(tty, OLCUC)) {
				stop = true;
				break;
			}
			move_column(ldata, tty, c);
			break;
		}
		if (stop)
			break;
	}
	return tty->ops->write(tty, buf, static_cast<int>(i));
}

// Drains committed echo bytes to the driver within its write room; returns
// the room used. Called under output_lock.
size_t __process_echoes(struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);
	const int old_space = tty_write_room(tty);
	int space = old_space;
	size_t tail = ldata->echo_tail;

	while (ldata->echo_commit != tail) {
		const unsigned char c = echo_buf(ldata, tail);
		if (c == ECHO_OP_START) {
			const unsigned char op = echo_buf(ldata, tail + 1);
			switch (op) {
			case ECHO_OP_ERASE_TAB: {
				unsigned int num_chars = echo_buf(ldata, tail + 2);
				// A count that starts after a tab stands alone;
				// otherwise it starts at the line's first column.
				if (!(num_chars & 0x80))
					num_chars += ldata->canon_column;
				const unsigned int num_bs = 8 - (num_chars & 7);
				if (num_bs > static_cast<unsigned int>(space))
					goto not_yet_stored;
				space -= static_cast<int>(num_bs);
				for (unsigned int n = num_bs; n > 0; n--) {
					tty_put_char(tty, '\b');
					if (ldata->column > 0)
						ldata->column--;
				}
				tail += 3;
				break;
			}
			case ECHO_OP_SET_CANON_COL:
				ldata->canon_column = ldata->column;
				tail += 2;
				break;
			case ECHO_OP_MOVE_BACK_COL:
				if (ldata->column > 0)
					ldata->column--;
				tail += 2;
				break;
			case ECHO_OP_START:
				if (space < 1)
					goto not_yet_stored;
				tty_put_char(tty, ECHO_OP_START);
				ldata->column++;
				space--;
				tail += 2;
				break;
			default:
				// A control character echoed as ^X.
				if (space < 2)
					goto not_yet_stored;
				tty_put_char(tty, '^');
				tty_put_char(tty, op ^ 0100);
				ldata->column += 2;
				space -= 2;
				tail += 2;
				break;
			}
		} else {
			if (oflag(tty, OPOST)) {
				const int retval = do_output_char(c, tty, space);
				if (retval < 0)
					break;
				space -= retval;
			} else {
				if (!space)
					break;
				tty_put_char(tty, c);
				space -= 1;
			}
			tail += 1;
		}
	}

not_yet_stored:
	// Keep no more than the discard watermark of pending echo data:
	// drop whole entries from the oldest.
	while (ldata->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
		if (echo_buf(ldata, tail) == ECHO_OP_START) {
			if (echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
				tail += 3;
			else
				tail += 2;
		} else {
			tail++;
		}
	}

	ldata->echo_tail = tail;
	return static_cast<size_t>(old_space - space);
}

void commit_echoes(struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);
	const size_t head = ldata->echo_head;

	ldata->echo_mark = head;
	const size_t old = ldata->echo_commit - ldata->echo_tail;
	// Only release echo data in whole blocks from here; the rest goes out
	// with the next flush or write. A new block is complete when the
	// pending bytes reach a block the released ones did not: echo entries
	// of two or three bytes can step over the exact block boundary, so
	// the remainders alone would miss it.
	const size_t nr = head - ldata->echo_tail;
	if (nr < ECHO_COMMIT_WATERMARK || nr / ECHO_BLOCK <= old / ECHO_BLOCK)
		return;

	size_t echoed;
	{
		MutexGuard guard(ldata->output_lock);
		ldata->echo_commit = head;
		echoed = __process_echoes(tty);
	}
	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

void process_echoes(struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);

	if (ldata->echo_mark == ldata->echo_tail)
		return;

	size_t echoed;
	{
		MutexGuard guard(ldata->output_lock);
		ldata->echo_commit = ldata->echo_mark;
		echoed = __process_echoes(tty);
	}
	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

// Releases and drains every echo byte (end of a receive batch).
void flush_echoes(struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);

	if ((!lflag(tty, ECHO) && !lflag(tty, ECHONL)) || ldata->echo_commit == ldata->echo_head)
		return;

	MutexGuard guard(ldata->output_lock);
	ldata->echo_commit = ldata->echo_head;
	__process_echoes(tty);
}

// ---- Receive path ----------------------------------------------------

void n_tty_flush_buffer_impl(struct tty_struct *tty);

// Flushes input and the driver's output for a signal or break; the caller
// holds termios_rwsem for reading, which the flush needs for writing.
void flush_for_signal(struct tty_struct *tty)
{
	up_read(&tty->termios_rwsem);
	n_tty_flush_buffer_impl(tty);
	tty_driver_flush_buffer(tty);
	down_read(&tty->termios_rwsem);
}

void n_tty_receive_signal_char(struct tty_struct *tty, int signal, unsigned char c)
{
	if (!lflag(tty, NOFLSH))
		flush_for_signal(tty);
	if (iflag(tty, IXON))
		start_tty(tty);
	if (lflag(tty, ECHO)) {
		echo_char(c, tty);
		commit_echoes(tty);
	} else {
		process_echoes(tty);
	}
	isig(signal, tty);
}

void n_tty_receive_break(struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);

	if (iflag(tty, IGNBRK))
		return;
	if (iflag(tty, BRKINT)) {
		isig(SIGINT, tty);
		if (!lflag(tty, NOFLSH))
			flush_for_signal(tty);
		return;
	}
	if (iflag(tty, PARMRK)) {
		put_tty_queue(0xff, ldata);
		put_tty_queue(0x00, ldata);
	}
	put_tty_queue(0x00, ldata);
	wake_up_interruptible_poll(&tty->read_wait, POLLIN);
}

void n_tty_receive_overrun(struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);

	ldata->num_overrun++;
	if (time_after(jiffies, ldata->overrun_time + HZ) || time_after(ldata->overrun_time, jiffies)) {
		char buf[64];
		printk(KERN_WARNING "%s: %d input overrun(s)\n", tty_name(tty, buf), ldata->num_overrun);
		ldata->overrun_time = jiffies;
		ldata->num_overrun = 0;
	}
}

void n_tty_receive_parity_error(struct tty_struct *tty, unsigned char c)
{
	n_tty_data *ldata = ldata_of(tty);

	if (iflag(tty, INPCK)) {
		if (iflag(tty, IGNPAR))
			return;
		if (iflag(tty, PARMRK)) {
			put_tty_queue(0xff, ldata);
			put_tty_queue(0x00, ldata);
			put_tty_queue(c, ldata);
		} else {
			put_tty_queue(0x00, ldata);
		}
	} else {
		put_tty_queue(c, ldata);
	}
	wake_up_interruptible_poll(&tty->read_wait, POLLIN);
}

void n_tty_receive_char_flagged(struct tty_struct *tty, unsigned char c, char flag)
{
	char buf[64];

	switch (flag) {
	case TTY_BREAK:
		n_tty_receive_break(tty);
		break;
	case TTY_PARITY:
	case TTY_FRAME:
		n_tty_receive_parity_error(tty, c);
		break;
	case TTY_OVERRUN:
		n_tty_receive_overrun(tty);
		break;
	default:
		printk(KERN_ERR "%s: unknown flag %d\n", tty_name(tty, buf), flag);
		break;
	}
}

unsigned char strip_and_case(struct tty_struct *tty, unsigned char c)
{
	if (iflag(tty, ISTRIP))
		c &= 0x7f;
	if (iflag(tty, IUCLC) && lflag(tty, IEXTEN))
		c = static_cast<unsigned char>(tolower(c));
	return c;
}

// Restarts output stopped by a stop character when IXANY lets any
// character do it.
void restart_on_any(struct tty_struct *tty)
{
	if (tty->stopped && !tty->flow_stopped && iflag(tty, IXON) && iflag(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}
}

// Ordinary handling of a byte that is not special in the current settings.
void n_tty_receive_char_inline(struct tty_struct *tty, unsigned char c, bool parmrk_double)
{
	n_tty_data *ldata = ldata_of(tty);

	restart_on_any(tty);
	if (lflag(tty, ECHO)) {
		finish_erasing(ldata);
		echo_line_char(c, tty);
		commit_echoes(tty);
	}
	if (parmrk_double && c == 0xff && iflag(tty, PARMRK))
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
}

void eraser(unsigned char c, struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);
	enum class Kind { erase, werase, kill } kind;

	if (ldata->read_head == ldata->canon_head)
		return;
	if (c == cc(tty, VERASE))
		kind = Kind::erase;
	else if (c == cc(tty, VWERASE))
		kind = Kind::werase;
	else
		kind = Kind::kill;

	if (kind == Kind::kill) {
		if (!lflag(tty, ECHO)) {
			ldata->read_head = ldata->canon_head;
			return;
		}
		if (!lflag(tty, ECHOK) || !lflag(tty, ECHOKE) || !lflag(tty, ECHOE)) {
			ldata->read_head = ldata->canon_head;
			finish_erasing(ldata);
			echo_char(cc(tty, VKILL), tty);
			if (lflag(tty, ECHOK))
				echo_char_raw('\n', ldata);
			return;
		}
	}

	bool seen_alnums = false;
	while (ldata->read_head != ldata->canon_head) {
		size_t head = ldata->read_head;
		unsigned char ch;

		// Step back over one character (a whole UTF-8 sequence).
		do {
			head--;
			ch = read_buf(ldata, head);
		} while (iflag(tty, IUTF8) && (ch & 0xc0) == 0x80 && head != ldata->canon_head);

		// The start of the line reached on a continuation byte: there is
		// no whole character to erase.
		if (iflag(tty, IUTF8) && (ch & 0xc0) == 0x80)
			break;

		if (kind == Kind::werase) {
			if (isalnum(ch) || ch == '_') {
				seen_alnums = true;
			} else if (seen_alnums) {
				break;
			}
		}
		const size_t cnt = ldata->read_head - head;
		ldata->read_head = head;
		if (lflag(tty, ECHO)) {
			if (lflag(tty, ECHOPRT)) {
				if (!ldata->erasing) {
					echo_char_raw('\\', ldata);
					ldata->erasing = 1;
				}
				echo_char(ch, tty);
				// One character may hold any number of
				// continuation bytes, three echo bytes each:
				// hand full blocks on as they fill.
				for (size_t i = 1; i < cnt; i++) {
					echo_char_raw(read_buf(ldata, head + i), ldata);
					echo_move_back_col(ldata);
					commit_echoes(tty);
				}
			} else if (kind == Kind::erase && !lflag(tty, ECHOE)) {
				echo_char(cc(tty, VERASE), tty);
			} else if (ch == '\t') {
				unsigned int num_chars = 0;
				bool after_tab = false;
				size_t tail = ldata->read_head;
				// Columns used between the previous tab (or the line's
				// start) and this tab.
				while (tail != ldata->canon_head) {
					tail--;
					const unsigned char t = read_buf(ldata, tail);
					if (t == '\t') {
						after_tab = true;
						break;
					} else if (iscntrl(t)) {
						if (lflag(tty, ECHOCTL))
							num_chars += 2;
					} else if (!iflag(tty, IUTF8) || (t & 0xc0) != 0x80) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, ldata);
			} else {
				if (iscntrl(ch) && lflag(tty, ECHOCTL)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
				if (!iscntrl(ch) || lflag(tty, ECHOCTL)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
			}
			// Erasing a whole line echoes up to six bytes for each
			// character, more than the echo ring holds: hand each
			// full block on before the ring laps its unsent bytes.
			commit_echoes(tty);
		}
		if (kind == Kind::erase)
			break;
	}
	if (ldata->read_head == ldata->canon_head && lflag(tty, ECHO))
		finish_erasing(ldata);
}

// Ends a canonical line with c stored as its delimiter.
void end_line(struct tty_struct *tty, unsigned char c)
{
	n_tty_data *ldata = ldata_of(tty);

	set_bit(ldata->read_head & N_TTY_BUF_MASK, ldata->read_flags);
	put_tty_queue(c, ldata);
	__atomic_store_n(&ldata->canon_head, ldata->read_head, __ATOMIC_RELEASE);
	kill_fasync_in(tty);
	wake_up_interruptible_poll(&tty->read_wait, POLLIN);
}

// A byte found in char_map. Returns 1 only for the literal-next character.
int n_tty_receive_char_special(struct tty_struct *tty, unsigned char c)
{
	n_tty_data *ldata = ldata_of(tty);

	if (iflag(tty, IXON)) {
		if (c == cc(tty, VSTART)) {
			start_tty(tty);
			process_echoes(tty);
			return 0;
		}
		if (c == cc(tty, VSTOP)) {
			stop_tty(tty);
			return 0;
		}
	}

	if (lflag(tty, ISIG)) {
		if (c == cc(tty, VINTR)) {
			n_tty_receive_signal_char(tty, SIGINT, c);
			return 0;
		} else if (c == cc(tty, VQUIT)) {
			n_tty_receive_signal_char(tty, SIGQUIT, c);
			return 0;
		} else if (c == cc(tty, VSUSP)) {
			n_tty_receive_signal_char(tty, SIGTSTP, c);
			return 0;
		}
	}

	restart_on_any(tty);

	if (c == '\r') {
		if (iflag(tty, IGNCR))
			return 0;
		if (iflag(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && iflag(tty, INLCR)) {
		c = '\r';
	}

	if (ldata->icanon) {
		if (c == cc(tty, VERASE) || c == cc(tty, VKILL) || (c == cc(tty, VWERASE) && lflag(tty, IEXTEN))) {
			eraser(c, tty);
			commit_echoes(tty);
			return 0;
		}
		if (c == cc(tty, VLNEXT) && lflag(tty, IEXTEN)) {
			ldata->lnext = 1;
			if (lflag(tty, ECHO)) {
				finish_erasing(ldata);
				if (lflag(tty, ECHOCTL)) {
					echo_char_raw('^', ldata);
					echo_char_raw('\b', ldata);
					commit_echoes(tty);
				}
			}
			return 1;
		}
		if (c == cc(tty, VREPRINT) && lflag(tty, ECHO) && lflag(tty, IEXTEN)) {
			finish_erasing(ldata);
			echo_char(c, tty);
			echo_char_raw('\n', ldata);
			// As for erasing a line: the reprint may not fit in
			// the echo ring at once.
			for (size_t tail = ldata->canon_head; tail != ldata->read_head; tail++) {
				echo_char(read_buf(ldata, tail), tty);
				commit_echoes(tty);
			}
			commit_echoes(tty);
			return 0;
		}
		if (c == '\n') {
			if (lflag(tty, ECHO) || lflag(tty, ECHONL)) {
				echo_char_raw('\n', ldata);
				commit_echoes(tty);
			}
			end_line(tty, c);
			return 0;
		}
		if (c == cc(tty, VEOF)) {
			// The end-of-file marker is a 0 delimiter.
			end_line(tty, 0);
			return 0;
		}
		if (c == cc(tty, VEOL) || (c == cc(tty, VEOL2) && lflag(tty, IEXTEN))) {
			if (lflag(tty, ECHO)) {
				echo_line_char(c, tty);
				commit_echoes(tty);
			}
			if (c == 0xff && iflag(tty, PARMRK))
				put_tty_queue(c, ldata);
			end_line(tty, c);
			return 0;
		}
	}

	if (lflag(tty, ECHO)) {
		finish_erasing(ldata);
		if (c == '\n') {
			echo_char_raw('\n', ldata);
		} else {
			echo_line_char(c, tty);
		}
		commit_echoes(tty);
	}
	if (c == 0xff && iflag(tty, PARMRK))
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
	return 0;
}

void n_tty_receive_char_lnext(struct tty_struct *tty, unsigned char c, char flag)
{
	n_tty_data *ldata = ldata_of(tty);

	ldata->lnext = 0;
	if (flag == TTY_NORMAL) {
		c = strip_and_case(tty, c);
		n_tty_receive_char_inline(tty, c, true);
	} else {
		n_tty_receive_char_flagged(tty, c, flag);
	}
}

void n_tty_receive_buf_real_raw(struct tty_struct *tty, const unsigned char *cp, int count)
{
	n_tty_data *ldata = ldata_of(tty);

	for (int piece = 0; piece < 2 && count > 0; piece++) {
		const size_t head = ldata->read_head & N_TTY_BUF_MASK;
		const size_t n = min_t(size_t, static_cast<size_t>(count), N_TTY_BUF_SIZE - head);
		memcpy(read_buf_addr(ldata, head), cp, n);
		ldata->read_head += n;
		cp += n;
		count -= static_cast<int>(n);
	}
}

void n_tty_receive_buf_raw(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	n_tty_data *ldata = ldata_of(tty);

	while (count--) {
		const char flag = fp ? *fp++ : TTY_NORMAL;
		if (flag == TTY_NORMAL)
			put_tty_queue(*cp++, ldata);
		else
			n_tty_receive_char_flagged(tty, *cp++, flag);
	}
}

void n_tty_receive_char_closing(struct tty_struct *tty, unsigned char c)
{
	c = strip_and_case(tty, c);
	if (!iflag(tty, IXON))
		return;
	if (c == cc(tty, VSTOP)) {
		stop_tty(tty);
	} else if (c == cc(tty, VSTART) ||
		   (tty->stopped && !tty->flow_stopped && iflag(tty, IXANY) && c != cc(tty, VINTR) &&
		    c != cc(tty, VQUIT) && c != cc(tty, VSUSP))) {
		start_tty(tty);
		process_echoes(tty);
	}
}

void n_tty_receive_buf_closing(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	while (count--) {
		const char flag = fp ? *fp++ : TTY_NORMAL;
		if (flag == TTY_NORMAL)
			n_tty_receive_char_closing(tty, *cp++);
		else
			n_tty_receive_char_flagged(tty, *cp++, flag);
	}
}

// The loop for a line discipline that edits: the standard one strips,
// maps case and doubles for PARMRK; the fast one, chosen when none of that
// is asked (and so never with EXTPROC), passes characters as they are.
template <bool Standard>
void n_tty_receive_buf_edited(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	n_tty_data *ldata = ldata_of(tty);

	while (count--) {
		unsigned char c = *cp++;
		const char flag = fp ? *fp++ : TTY_NORMAL;

		if (flag != TTY_NORMAL) {
			n_tty_receive_char_flagged(tty, c, flag);
			continue;
		}
		if constexpr (Standard) {
			c = strip_and_case(tty, c);
			if (lflag(tty, EXTPROC)) {
				put_tty_queue(c, ldata);
				continue;
			}
		}
		if (!char_is_special(ldata, c)) {
			n_tty_receive_char_inline(tty, c, Standard);
		} else if (n_tty_receive_char_special(tty, c) && count) {
			const char nflag = fp ? *fp++ : TTY_NORMAL;
			n_tty_receive_char_lnext(tty, *cp++, nflag);
			count--;
		}
	}
}

void __receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	n_tty_data *ldata = ldata_of(tty);
	const bool preops = iflag(tty, ISTRIP) || (iflag(tty, IUCLC) && lflag(tty, IEXTEN));

	if (ldata->real_raw) {
		n_tty_receive_buf_real_raw(tty, cp, count);
	} else if (ldata->raw || (lflag(tty, EXTPROC) && !preops)) {
		n_tty_receive_buf_raw(tty, cp, fp, count);
	} else if (tty->closing && !lflag(tty, EXTPROC)) {
		n_tty_receive_buf_closing(tty, cp, fp, count);
	} else {
		if (ldata->lnext && count) {
			const char flag = fp ? *fp++ : TTY_NORMAL;
			n_tty_receive_char_lnext(tty, *cp++, flag);
			count--;
		}
		if (!preops && !iflag(tty, PARMRK))
			n_tty_receive_buf_edited<false>(tty, cp, fp, count);
		else
			n_tty_receive_buf_edited<true>(tty, cp, fp, count);

		flush_echoes(tty);
		if (tty->ops->flush_chars)
			tty->ops->flush_chars(tty);
	}

	if ((!ldata->icanon && read_cnt(ldata) >= static_cast<size_t>(ldata->minimum_to_wake)) ||
	    lflag(tty, EXTPROC)) {
		kill_fasync_in(tty);
		wake_up_interruptible_poll(&tty->read_wait, POLLIN);
	}
}

// Throttles a non-pseudo-terminal driver once room runs low.
void n_tty_check_throttle(struct tty_struct *tty)
{
	if (is_pty(tty))
		return;
	while (true) {
		tty->flow_change = TTY_THROTTLE_SAFE;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (receive_room(tty) >= TTY_THRESHOLD_THROTTLE)
			break;
		if (!tty_throttle_safe(tty))
			break;
	}
	tty->flow_change = 0;
}

// Unthrottles once the reader has drained the ring far enough.
void n_tty_check_unthrottle(struct tty_struct *tty)
{
	if (is_pty(tty) && tty->link && tty->link->ldisc && tty->link->ldisc->ops->write_wakeup == tty_ldisc_N_TTY.write_wakeup) {
		if (chars_readable(tty) > TTY_THRESHOLD_UNTHROTTLE)
			return;
		if (!tty->count)
			return;
		n_tty_set_room(tty);
		tty_ldisc_N_TTY.write_wakeup(tty->link);
		wake_up_interruptible_poll(&tty->link->write_wait, POLLOUT);
		return;
	}

	while (true) {
		tty->flow_change = TTY_UNTHROTTLE_SAFE;
		if (chars_readable(tty) > TTY_THRESHOLD_UNTHROTTLE)
			break;
		if (!tty->count)
			break;
		n_tty_set_room(tty);
		if (!tty_unthrottle_safe(tty))
			break;
	}
	tty->flow_change = 0;
}

int n_tty_receive_buf_common(struct tty_struct *tty, const unsigned char *cp, char *fp, int count, int flow)
{
	n_tty_data *ldata = ldata_of(tty);
	int room, n, rcvd = 0, overflow;

	ReadSemGuard guard(tty->termios_rwsem);

	while (true) {
		const size_t tail = smp_load_read_tail(ldata);
		room = static_cast<int>(N_TTY_BUF_SIZE - (ldata->read_head - tail));
		if (iflag(tty, PARMRK))
			room = (room + 2) / 3;
		room--;
		if (room <= 0) {
			overflow = ldata->icanon && ldata->canon_head == tail;
			// A canonical line that fills the ring: the newest bytes
			// are overwritten, so that the line can still be ended.
			// One byte may be stored as three with PARMRK; all of
			// them must fit short of the line's unread start.
			if (overflow) {
				if (iflag(tty, PARMRK))
					ldata->read_head = parmrk_trim_point(ldata, tail, N_TTY_BUF_SIZE - 3);
				else if (ldata->read_head - tail > N_TTY_BUF_SIZE - 1)
					ldata->read_head = tail + N_TTY_BUF_SIZE - 1;
			}
			room = overflow;
			ldata->no_room = flow && !room;
		} else {
			overflow = 0;
		}

		n = min(count, room);
		if (!n)
			break;

		// Ignore parity errors until the line is ended.
		if (!overflow || !fp || *fp != TTY_PARITY)
			__receive_buf(tty, cp, fp, n);

		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	}

	tty->receive_room = static_cast<unsigned int>(room < 0 ? 0 : room);

	if (is_pty(tty)) {
		if (overflow) {
			tty->flow_change = TTY_UNTHROTTLE_SAFE;
			tty_unthrottle_safe(tty);
			tty->flow_change = 0;
		}
	} else {
		n_tty_check_throttle(tty);
	}
	return rcvd;
}

void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
	n_tty_receive_buf_common(tty, cp, fp, count, 0);
}

int n_tty_receive_buf2(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
	return n_tty_receive_buf_common(tty, cp, fp, count, 1);
}

// ---- Life cycle and settings -----------------------------------------

void n_tty_flush_buffer_impl(struct tty_struct *tty)
{
	WriteSemGuard guard(tty->termios_rwsem);
	n_tty_data *ldata = ldata_of(tty);
	if (!ldata)
		return;
	reset_buffer_flags(ldata);
	n_tty_set_room(tty);
	if (tty->link)
		n_tty_packet_mode_flush(tty);
}

void n_tty_flush_buffer(struct tty_struct *tty)
{
	n_tty_flush_buffer_impl(tty);
}

void n_tty_set_termios(struct tty_struct *tty, struct ktermios *old)
{
	n_tty_data *ldata = ldata_of(tty);

	if (!old || (old->c_lflag ^ tty->termios.c_lflag) & ICANON) {
		bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
		ldata->line_start = ldata->read_tail;
		if (!lflag(tty, ICANON) || !read_cnt(ldata)) {
			ldata->canon_head = ldata->read_tail;
			ldata->push = 0;
		} else {
			// Unread data becomes one line without a delimiter of
			// its own: its last byte is marked as the line's end.
			set_bit((ldata->read_head - 1) & N_TTY_BUF_MASK, ldata->read_flags);
			ldata->canon_head = ldata->read_head;
			ldata->push = 1;
		}
		ldata->erasing = 0;
		ldata->lnext = 0;
	}

	ldata->icanon = lflag(tty, ICANON);

	if (iflag(tty, ISTRIP) || iflag(tty, IUCLC) || iflag(tty, IGNCR) || iflag(tty, ICRNL) ||
	    iflag(tty, INLCR) || lflag(tty, ICANON) || iflag(tty, IXON) || lflag(tty, ISIG) ||
	    lflag(tty, ECHO) || iflag(tty, PARMRK)) {
		bitmap_zero(ldata->char_map, 256);

		if (iflag(tty, IGNCR) || iflag(tty, ICRNL))
			set_bit('\r', ldata->char_map);
		if (iflag(tty, INLCR))
			set_bit('\n', ldata->char_map);

		if (lflag(tty, ICANON)) {
			set_bit(cc(tty, VERASE), ldata->char_map);
			set_bit(cc(tty, VKILL), ldata->char_map);
			set_bit(cc(tty, VEOF), ldata->char_map);
			set_bit('\n', ldata->char_map);
			set_bit(cc(tty, VEOL), ldata->char_map);
			if (lflag(tty, IEXTEN)) {
				set_bit(cc(tty, VWERASE), ldata->char_map);
				set_bit(cc(tty, VLNEXT), ldata->char_map);
				set_bit(cc(tty, VEOL2), ldata->char_map);
				if (lflag(tty, ECHO))
					set_bit(cc(tty, VREPRINT), ldata->char_map);
			}
		}
		if (iflag(tty, IXON)) {
			set_bit(cc(tty, VSTART), ldata->char_map);
			set_bit(cc(tty, VSTOP), ldata->char_map);
		}
		if (lflag(tty, ISIG)) {
			set_bit(cc(tty, VINTR), ldata->char_map);
			set_bit(cc(tty, VQUIT), ldata->char_map);
			set_bit(cc(tty, VSUSP), ldata->char_map);
		}
		// A disabled special character (0) never matches.
		clear_bit(0, ldata->char_map);
		ldata->raw = 0;
		ldata->real_raw = 0;
	} else {
		ldata->raw = 1;
		ldata->real_raw = (iflag(tty, IGNBRK) || (!iflag(tty, BRKINT) && !iflag(tty, PARMRK))) &&
				  (iflag(tty, IGNPAR) || !iflag(tty, INPCK)) &&
				  (tty->driver->flags & TTY_DRIVER_REAL_RAW);
	}

	n_tty_set_room(tty);
	// Output stopped by a stop character resumes when IXON goes away.
	if (old && (old->c_iflag & IXON) && !iflag(tty, IXON) && !tty->flow_stopped) {
		start_tty(tty);
		process_echoes(tty);
	}

	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

void n_tty_close(struct tty_struct *tty)
{
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	vfree(tty->disc_data);
	tty->disc_data = nullptr;
}

int n_tty_open(struct tty_struct *tty)
{
	auto *ldata = static_cast<n_tty_data *>(vzalloc(sizeof(n_tty_data)));
	if (!ldata)
		return -ENOMEM;

	ldata->overrun_time = jiffies;
	mutex_init(&ldata->atomic_read_lock);
	mutex_init(&ldata->output_lock);

	tty->disc_data = ldata;
	reset_buffer_flags(ldata);
	ldata->column = 0;
	ldata->canon_column = 0;
	ldata->minimum_to_wake = 1;
	ldata->num_overrun = 0;
	ldata->no_room = false;
	ldata->lnext = 0;
	tty->closing = 0;
	// Buffer work may resume now.
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	n_tty_set_termios(tty, nullptr);
	tty_unthrottle(tty);
	return 0;
}

ssize_t n_tty_chars_in_buffer(struct tty_struct *tty)
{
	static bool warned;
	if (!warned) {
		warned = true;
		printk(KERN_WARNING "%s is deprecated and scheduled for removal.\n", "n_tty_chars_in_buffer");
	}
	WriteSemGuard guard(tty->termios_rwsem);
	return static_cast<ssize_t>(chars_readable(tty));
}

// ---- Read ------------------------------------------------------------

// Non-canonical copy of up to *nr bytes from the ring; returns the bytes
// not copied (a fault), advancing *b and lowering *nr by what was copied.
int copy_from_read_buf(struct tty_struct *tty, unsigned char __user **b, size_t *nr)
{
	n_tty_data *ldata = ldata_of(tty);
	const size_t tail = ldata->read_tail & N_TTY_BUF_MASK;
	int retval = 0;

	size_t n = min(read_cnt(ldata), N_TTY_BUF_SIZE - tail);
	n = min(*nr, n);
	if (n) {
		const unsigned char *from = read_buf_addr(ldata, tail);
		retval = static_cast<int>(copy_to_user(*b, from, n));
		n -= static_cast<size_t>(retval);
		// Recorded while the bytes are still ours: once the tail moves
		// the receive side may fill these slots again.
		tty_audit_add_data(tty, from, n, ldata->icanon);
		const bool is_eof = n == 1 && *from == cc(tty, VEOF);
		smp_store_read_tail(ldata, ldata->read_tail + n);
		// An end-of-file under external processing ends the read.
		if (lflag(tty, EXTPROC) && ldata->icanon && is_eof && !read_cnt(ldata))
			n = 0;
		*b += n;
		*nr -= n;
	}
	return retval;
}

// The first delimiter bit from ring position start over len positions, as
// an offset from start, or len when there is none.
size_t find_delimiter(const n_tty_data *ldata, size_t start, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		if (test_bit((start + i) & N_TTY_BUF_MASK, ldata->read_flags))
			return i;
	}
	return len;
}

// Canonical copy of one line (or of what fits): 0, -EFAULT, or 1 for
// "retry" (an end of file after a pushed partial line was consumed).
int canon_copy_from_read_buf(struct tty_struct *tty, unsigned char __user **b, size_t *nr)
{
	n_tty_data *ldata = ldata_of(tty);

	size_t n = min(*nr, __atomic_load_n(&ldata->canon_head, __ATOMIC_ACQUIRE) - ldata->read_tail);
	if (!n)
		return 0;

	const size_t tail = ldata->read_tail & N_TTY_BUF_MASK;
	const size_t found_at = find_delimiter(ldata, tail, n);
	const bool found = found_at < n;
	const size_t c = found ? found_at + 1 : n;
	const size_t eol = (tail + found_at) & N_TTY_BUF_MASK;
	bool eof_push = false;

	n = c;
	if (found && !ldata->push && read_buf(ldata, ldata->read_tail + found_at) == 0) {
		// The end-of-file marker is not copied.
		n--;
		eof_push = !n && ldata->read_tail != ldata->line_start;
	}

	const size_t size = N_TTY_BUF_SIZE - tail;
	if (n > size) {
		if (copy_to_user(*b, read_buf_addr(ldata, tail), size))
			return -EFAULT;
		if (copy_to_user(*b + size, ldata->read_buf, n - size))
			return -EFAULT;
		tty_audit_add_data(tty, read_buf_addr(ldata, tail), size, ldata->icanon);
		tty_audit_add_data(tty, ldata->read_buf, n - size, ldata->icanon);
	} else if (n) {
		if (copy_to_user(*b, read_buf_addr(ldata, tail), n))
			return -EFAULT;
		tty_audit_add_data(tty, read_buf_addr(ldata, tail), n, ldata->icanon);
	}
	*b += n;
	*nr -= n;

	if (found)
		clear_bit(eol, ldata->read_flags);
	smp_store_read_tail(ldata, ldata->read_tail + c);

	if (found) {
		if (!ldata->push)
			ldata->line_start = ldata->read_tail;
		else
			ldata->push = 0;
		// A whole line read: what was collected becomes its record.
		tty_audit_push(tty);
	}
	return eof_push ? 1 : 0;
}

bool is_console_file(struct file *file)
{
	return file->f_op->write == redirected_tty_write;
}

// Background read check: 0, -EIO or -ERESTARTSYS (with SIGTTIN sent).
int job_control(struct tty_struct *tty, struct file *file)
{
	// /dev/console readers are never stopped.
	if (is_console_file(file) || current->signal->tty != tty)
		return 0;

	SpinLockIrqSaveGuard guard(tty->ctrl_lock);
	if (!tty->pgrp) {
		printk(KERN_ERR "n_tty_read: no tty->pgrp!\n");
	} else if (task_pgrp(current) != tty->pgrp) {
		guard.unlock();
		if (is_ignored(SIGTTIN) || is_current_pgrp_orphaned())
			return -EIO;
		kill_pgrp(task_pgrp(current), SIGTTIN, 1);
		set_ti_thread_flag(task_thread_info(current), TIF_SIGPENDING);
		return -ERESTARTSYS;
	}
	return 0;
}

// The read itself, by the one reader that holds atomic_read_lock.
static ssize_t n_tty_read_locked(struct tty_struct *tty, struct file *file, unsigned char __user *buf, size_t nr)
{
	n_tty_data *ldata = ldata_of(tty);
	lockdep_assert_held(&ldata->atomic_read_lock);
	unsigned char __user *b = buf;
	DECLARE_WAITQUEUE(wait, current);
	int minimum, time;
	ssize_t retval = 0;
	long timeout;
	int packet;

	down_read(&tty->termios_rwsem);

	minimum = time = 0;
	timeout = MAX_SCHEDULE_TIMEOUT;
	if (!ldata->icanon) {
		minimum = cc(tty, VMIN);
		if (minimum) {
			time = (HZ / 10) * cc(tty, VTIME);
			if (time)
				ldata->minimum_to_wake = 1;
			else if (!waitqueue_active(&tty->read_wait) || (ldata->minimum_to_wake > minimum))
				ldata->minimum_to_wake = minimum;
		} else {
			timeout = (HZ / 10) * cc(tty, VTIME);
			ldata->minimum_to_wake = minimum = 1;
		}
	}

	packet = tty->packet;

	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		// Packet mode: a status byte of the other side goes first.
		if (packet && tty->link->ctrl_status) {
			unsigned char cs;
			if (b != buf)
				break;
			{
				SpinLockIrqSaveGuard guard(tty->link->ctrl_lock);
				cs = tty->link->ctrl_status;
				tty->link->ctrl_status = 0;
			}
			if (put_user(cs, b++)) {
				retval = -EFAULT;
				b--;
				break;
			}
			nr--;
			break;
		}
		// Mark ourselves asleep before the test, so that a wake-up
		// between the test and the sleep is not lost.
		set_current_state(TASK_INTERRUPTIBLE);

		if (((minimum - (b - buf)) < ldata->minimum_to_wake) && ((minimum - (b - buf)) >= 1))
			ldata->minimum_to_wake = static_cast<int>(minimum - (b - buf));

		if (!input_available_p(tty, 1)) {
			if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
				up_read(&tty->termios_rwsem);
				tty_flush_to_ldisc(tty);
				down_read(&tty->termios_rwsem);
				if (!input_available_p(tty, 1)) {
					retval = -EIO;
					break;
				}
			} else {
				if (tty_hung_up_p(file))
					break;
				if (!timeout)
					break;
				if (file->f_flags & O_NONBLOCK) {
					retval = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					retval = -ERESTARTSYS;
					break;
				}
				n_tty_set_room(tty);
				up_read(&tty->termios_rwsem);
				timeout = schedule_timeout(timeout);
				down_read(&tty->termios_rwsem);
				continue;
			}
		}
		__set_current_state(TASK_RUNNING);

		// Packet mode: ordinary data has a 0 prefix byte.
		if (packet && b == buf) {
			if (put_user(static_cast<unsigned char>(TIOCPKT_DATA), b++)) {
				retval = -EFAULT;
				b--;
				break;
			}
			nr--;
		}

		if (ldata->icanon && !lflag(tty, EXTPROC)) {
			const int r = canon_copy_from_read_buf(tty, &b, &nr);
			if (r < 0) {
				retval = r;
				break;
			}
			if (r > 0)
				continue;
		} else {
			// Twice, for the wrap at the ring's end.
			int uncopied = copy_from_read_buf(tty, &b, &nr);
			uncopied += copy_from_read_buf(tty, &b, &nr);
			if (uncopied) {
				retval = -EFAULT;
				break;
			}
		}

		n_tty_check_unthrottle(tty);

		if (b - buf >= minimum)
			break;
		if (time)
			timeout = time;
	}
	__set_current_state(TASK_RUNNING);
	n_tty_set_room(tty);
	up_read(&tty->termios_rwsem);

	remove_wait_queue(&tty->read_wait, &wait);
	if (!waitqueue_active(&tty->read_wait))
		ldata->minimum_to_wake = minimum;

	if (b - buf)
		retval = b - buf;
	return retval;
}

ssize_t n_tty_read(struct tty_struct *tty, struct file *file, unsigned char __user *buf, size_t nr)
{
	n_tty_data *ldata = ldata_of(tty);
	int c = job_control(tty, file);
	if (c < 0)
		return c;

	// One reader at a time: a reader that may not block takes the lock
	// only if it is free, the others wait for it until a signal comes.
	if (file->f_flags & O_NONBLOCK) {
		MutexGuard one_reader(ldata->atomic_read_lock, try_to_lock);
		if (!one_reader.owns_lock())
			return -EAGAIN;
		return n_tty_read_locked(tty, file, buf, nr);
	}
	InterruptibleMutexGuard one_reader(ldata->atomic_read_lock);
	if (one_reader.error())
		return -ERESTARTSYS;
	return n_tty_read_locked(tty, file, buf, nr);
}

// ---- Write -----------------------------------------------------------

ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr)
{
	const unsigned char *b = buf;
	DECLARE_WAITQUEUE(wait, current);
	ssize_t retval = 0;

	// Background writers with TOSTOP get SIGTTOU (not for /dev/console).
	if (lflag(tty, TOSTOP) && !is_console_file(file)) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}

	down_read(&tty->termios_rwsem);
	process_echoes(tty);

	add_wait_queue(&tty->write_wait, &wait);
	while (true) {
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (oflag(tty, OPOST)) {
			while (nr > 0) {
				const ssize_t num = process_output_block(tty, b, nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= static_cast<size_t>(num);
				if (nr == 0)
					break;
				if (process_output(*b, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			n_tty_data *ldata = ldata_of(tty);
			while (nr > 0) {
				int c;
				{
					MutexGuard guard(ldata->output_lock);
					c = tty->ops->write(tty, b, static_cast<int>(min_t(size_t, nr, INT_MAX)));
				}
				if (c < 0) {
					retval = c;
					goto break_out;
				}
				if (!c)
					break;
				b += c;
				nr -= static_cast<size_t>(c);
			}
		}
		if (!nr)
			break;
		if (file->f_flags & O_NONBLOCK) {
			retval = -EAGAIN;
			break;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		up_read(&tty->termios_rwsem);
		schedule();
		down_read(&tty->termios_rwsem);
	}
break_out:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&tty->write_wait, &wait);
	if (tty->fasync && b - buf != static_cast<ssize_t>(nr))
		set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	up_read(&tty->termios_rwsem);
	return (b - buf) ? b - buf : retval;
}

// ---- Poll, ioctl, notification -------------------------------------

unsigned int n_tty_poll(struct tty_struct *tty, struct file *file, poll_table *wait)
{
	unsigned int mask = 0;
	const size_t amt = cc(tty, VMIN) && !cc(tty, VTIME) ? cc(tty, VMIN) : 1;

	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	if (input_available_p(tty, amt)) {
		mask |= POLLIN | POLLRDNORM;
	} else if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
		tty_flush_to_ldisc(tty);
		if (input_available_p(tty, amt))
			mask |= POLLIN | POLLRDNORM;
	}
	if (tty->packet && tty->link->ctrl_status)
		mask |= POLLPRI | POLLIN | POLLRDNORM;
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
		mask |= POLLHUP;
	if (tty_hung_up_p(file))
		mask |= POLLHUP;
	if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) {
		n_tty_data *ldata = ldata_of(tty);
		if (cc(tty, VMIN) > 0 && !cc(tty, VTIME))
			ldata->minimum_to_wake = cc(tty, VMIN);
		else
			ldata->minimum_to_wake = 1;
	}
	if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < WAKEUP_CHARS &&
	    tty_write_room(tty) > 0)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

// The bytes of readable input without the end-of-file markers.
unsigned long inq_canon(n_tty_data *ldata)
{
	if (ldata->canon_head == ldata->read_tail)
		return 0;
	size_t head = ldata->canon_head;
	size_t tail = ldata->read_tail;
	unsigned long nr = head - tail;
	// Skip end-of-file markers.
	while (head != tail) {
		if (test_bit(tail & N_TTY_BUF_MASK, ldata->read_flags) && read_buf(ldata, tail) == 0)
			nr--;
		tail++;
	}
	return nr;
}

int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	n_tty_data *ldata = ldata_of(tty);
	int retval;

	switch (cmd) {
	case TIOCOUTQ:
		return put_user(tty_chars_in_buffer(tty), reinterpret_cast<int __user *>(arg));
	case TIOCINQ: {
		{
			WriteSemGuard guard(tty->termios_rwsem);
			if (lflag(tty, ICANON))
				retval = static_cast<int>(inq_canon(ldata));
			else
				retval = static_cast<int>(read_cnt(ldata));
		}
		return put_user(retval, reinterpret_cast<int __user *>(arg));
	}
	default:
		return n_tty_ioctl_helper(tty, file, cmd, arg);
	}
}

void n_tty_fasync(struct tty_struct *tty, int on)
{
	n_tty_data *ldata = ldata_of(tty);

	if (!waitqueue_active(&tty->read_wait)) {
		if (on)
			ldata->minimum_to_wake = 1;
		else if (!tty->fasync)
			ldata->minimum_to_wake = N_TTY_BUF_SIZE;
	}
}

void n_tty_write_wakeup(struct tty_struct *tty)
{
	if (tty->fasync && test_and_clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags))
		kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

DEFINE_RATELIMIT_STATE(n_tty_warn_rs, 5 * HZ, 10);

} // namespace

extern "C" {

struct tty_ldisc_ops tty_ldisc_N_TTY = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_tty",
	.num = 0,
	.flags = 0,
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.chars_in_buffer = n_tty_chars_in_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.compat_ioctl = nullptr,
	.set_termios = n_tty_set_termios,
	.poll = n_tty_poll,
	.hangup = nullptr,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.dcd_change = nullptr,
	.fasync = n_tty_fasync,
	.receive_buf2 = n_tty_receive_buf2,
	.owner = nullptr,
	.refcount = 0,
};

void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
	*ops = tty_ldisc_N_TTY;
	ops->owner = nullptr;
	ops->refcount = ops->flags = 0;
}

void n_tty_set_room(struct tty_struct *tty)
{
	n_tty_data *ldata = ldata_of(tty);

	if (!ldata)
		return;
	// Input was refused for lack of room: start the flip work again.
	if (ldata->no_room && receive_room(tty) > 0) {
		ldata->no_room = false;
		struct tty_port *port = tty->port;
		if (!port)
			return;
		if (!port->itty && __ratelimit(&n_tty_warn_rs))
			printk(KERN_WARNING "scheduling with invalid itty\n");
		if (test_bit(TTY_LDISC_HALTED, &tty->flags) && __ratelimit(&n_tty_warn_rs))
			printk(KERN_WARNING "scheduling buffer work for halted ldisc\n");
		queue_work(system_unbound_wq, &port->buf.work);
	}
}

void isig(int sig, struct tty_struct *tty)
{
	struct pid *tty_pgrp = tty_get_pgrp(tty);
	if (tty_pgrp) {
		kill_pgrp(tty_pgrp, sig, 1);
		put_pid(tty_pgrp);
	}
}

} // extern "C"
