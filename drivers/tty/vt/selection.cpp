// Selection and paste on the virtual consoles: a mouse program marks text
// on the foreground console by character, word or line; the marked cells
// are shown with reversed colours and their text is copied into the one
// selection buffer of the system, which a paste later feeds into a console
// tty's input as if typed. The same request shows the pointer cell, and
// becomes a mouse report when the program on the console asked for them.
//
// Everything here but the paste's delivery runs with the console lock
// held. The copied text is a counted record: a new selection replaces it
// under the console lock and drops the selection's reference, while a
// paste takes a reference of its own under the same lock and delivers
// that text to its end, so that it delivers the old text or the new one,
// never freed memory.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kbd_kern.h>
#include <varno/kernel.h>
#include <varno/kref.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/selection.h>
#include <varno/slab.h>
#include <varno/timer.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/uaccess.h>
#include <varno/vt_kern.h>
#include <varno/wait.h>

#include <uapi/varno/kd.h>
#include <uapi/varno/vt.h>

#include "selection_rules.h"

namespace sr = selection_rules;

namespace {

// The copied text; the selection holds one reference and every paste
// under way one more. The last one frees it.
struct SelectionText {
	struct kref ref;
	size_t length; // bytes stored
	char *text() { return reinterpret_cast<char *>(this + 1); }
};

void free_selection_text(struct kref *ref)
{
	kfree(container_of(ref, SelectionText, ref));
}

void put_selection_text(SelectionText *t)
{
	if (t)
		kref_put(&t->ref, free_selection_text);
}

} // namespace

extern "C" {
constinit struct vc_data *sel_cons;
}
// First and last selected byte offsets on the shown screen of sel_cons,
// -1 for none; console lock.
static constinit int sel_start = -1;
static constinit int sel_end;
// The selection was made in Unicode keyboard mode: the text is UTF-8;
// console lock.
static constinit bool use_unicode;
// The selection's copied text, or none; console lock.
static constinit SelectionText *sel_buffer;
// Characters that belong to words; console lock.
static constinit u32 inwordLut[sr::LUT_WORDS] = {
	sr::default_inword_lut[0], sr::default_inword_lut[1], sr::default_inword_lut[2], sr::default_inword_lut[3],
	sr::default_inword_lut[4], sr::default_inword_lut[5], sr::default_inword_lut[6], sr::default_inword_lut[7],
};
static_assert(sizeof(inwordLut) == 32);

static void assert_console_locked()
{
	WARN_ON(!is_console_locked());
}

// The character shown at byte offset n of sel_cons.
static u16 sel_pos(int n)
{
	return inverse_translate(sel_cons, screen_glyph(sel_cons, n), use_unicode);
}

// Reverses the colours of the cells from s to e, both included.
static void highlight(int s, int e)
{
	invert_screen(sel_cons, s, e - s + 2, 1);
}

extern "C" void clear_selection(void)
{
	assert_console_locked();
	// The pointer is only ever shown on sel_cons.
	if (!sel_cons)
		return;
	complement_pos(sel_cons, -1);
	if (sel_start != -1) {
		highlight(sel_start, sel_end);
		sel_start = -1;
	}
}
EXPORT_SYMBOL(clear_selection);

// Reverses what differs between the old selection and the new range;
// false when the range is the old selection (nothing to do).
static bool highlight_change(sr::Bounds b)
{
	if (sel_start == -1) {
		highlight(b.start, b.end);
	} else if (b.start == sel_start) {
		if (b.end == sel_end)
			return false;
		if (b.end > sel_end)
			highlight(sel_end + 2, b.end);
		else
			highlight(b.end + 2, sel_end);
	} else if (b.end == sel_end) {
		if (b.start < sel_start)
			highlight(b.start, sel_start - 2);
		else
			highlight(sel_start, b.start - 2);
	} else {
		clear_selection();
		highlight(b.start, b.end);
	}
	return true;
}

// Copies the selected cells into a new text that replaces the old one.
static int copy_selection()
{
	const sr::Bounds b{sel_start, sel_end};
	const size_t size = sr::buffer_size(b, use_unicode);
	auto *t = static_cast<SelectionText *>(kmalloc(sizeof(SelectionText) + size, GFP_KERNEL));
	if (!t) {
		pr_warn("selection: kmalloc() failed\n");
		clear_selection();
		return -ENOMEM;
	}
	kref_init(&t->ref);
	t->length = sr::copy_text(b, sel_cons->vc_size_row, use_unicode, sel_pos, t->text());
	put_selection_text(sel_buffer);
	sel_buffer = t;
	return 0;
}

extern "C" int set_selection(const struct tiocl_selection __user *sel, struct tty_struct *tty)
{
	assert_console_locked();
	struct vc_data *vc = vc_cons[fg_console].d;
	if (!vc)
		return -ENXIO;
	poke_blanked_console();
	struct tiocl_selection v;
	if (copy_from_user(&v, sel, sizeof(v)))
		return -EFAULT;

	const unsigned int size_row = vc->vc_size_row;
	const u16 xs = sr::clamp_coordinate(v.xs, vc->vc_cols);
	const u16 ys = sr::clamp_coordinate(v.ys, vc->vc_rows);
	const u16 xe = sr::clamp_coordinate(v.xe, vc->vc_cols);
	const u16 ye = sr::clamp_coordinate(v.ye, vc->vc_rows);
	int ps = sr::cell_offset(xs, ys, size_row);
	int pe = sr::cell_offset(xe, ye, size_row);

	if (v.sel_mode == SEL_MODE_CLEAR) {
		clear_selection();
		return 0;
	}
	if (mouse_reporting() && (v.sel_mode & SEL_MODE_MOUSE_REPORT)) {
		mouse_report(tty, v.sel_mode & SEL_MODE_BUTTON_MASK, xs, ys);
		return 0;
	}
	if (ps > pe) {
		const int tmp = ps;
		ps = pe;
		pe = tmp;
	}
	if (sel_cons != vc) {
		clear_selection();
		sel_cons = vc;
	}
	use_unicode = vt_do_kdgkbmode(fg_console) == kb_mode_code::unicode;

	sr::Bounds b{ps, pe};
	switch (v.sel_mode) {
	case SEL_MODE_BY_CHARACTER:
		break;
	case SEL_MODE_BY_WORD:
		b = sr::word_bounds(ps, pe, size_row, inwordLut, sel_pos);
		break;
	case SEL_MODE_BY_LINE:
		b = sr::line_bounds(ps, pe, size_row);
		break;
	case SEL_MODE_POINTER:
		complement_pos(sel_cons, pe);
		return 0;
	default:
		return -EINVAL;
	}

	complement_pos(sel_cons, -1);
	b.end = sr::end_over_trailing_blanks(b, size_row, sel_pos);
	if (!highlight_change(b))
		return 0;
	sel_start = b.start;
	sel_end = b.end;
	return copy_selection();
}

extern "C" int sel_loadlut(char __user *p)
{
	assert_console_locked();
	u32 table[sr::LUT_WORDS];
	if (copy_from_user(table, p + SEL_LUT_OFFSET, sizeof(table)))
		return -EFAULT;
	for (unsigned int i = 0; i < sr::LUT_WORDS; i++)
		inwordLut[i] = table[i];
	return 0;
}

namespace {

// A reference on a tty's line discipline for a scope, waited for; none
// when the tty is hung up.
class LdiscRef {
public:
	[[nodiscard]] explicit LdiscRef(struct tty_struct *tty) : ld_(tty_ldisc_ref_wait(tty)) {}
	~LdiscRef()
	{
		if (ld_)
			tty_ldisc_deref(ld_);
	}
	struct tty_ldisc *get() const { return ld_; }
	LdiscRef(const LdiscRef &) = delete;
	LdiscRef &operator=(const LdiscRef &) = delete;

private:
	struct tty_ldisc *ld_;
};

// A port's flip buffers locked against the input work for a scope, so
// that no received input is handed over in the middle of a paste.
class FlipBufferExclusive {
public:
	[[nodiscard]] explicit FlipBufferExclusive(struct tty_port *port) : port_(port)
	{
		tty_buffer_lock_exclusive(port_);
	}
	~FlipBufferExclusive() { tty_buffer_unlock_exclusive(port_); }
	FlipBufferExclusive(const FlipBufferExclusive &) = delete;
	FlipBufferExclusive &operator=(const FlipBufferExclusive &) = delete;

private:
	struct tty_port *port_;
};

// The reference a paste holds on the text it delivers, for a scope.
class SelectionTextRef {
public:
	[[nodiscard]] explicit SelectionTextRef(SelectionText *taken) : t_(taken) {}
	~SelectionTextRef() { put_selection_text(t_); }
	SelectionText *get() const { return t_; }
	SelectionTextRef(const SelectionTextRef &) = delete;
	SelectionTextRef &operator=(const SelectionTextRef &) = delete;

private:
	SelectionText *t_;
};

// Hands up to count bytes to the discipline; returns how many it took.
int receive_some(struct tty_ldisc *ld, struct tty_struct *tty, const char *p, int count)
{
	const auto *cp = reinterpret_cast<const unsigned char *>(p);
	if (ld->ops->receive_buf2)
		return ld->ops->receive_buf2(tty, cp, nullptr, count);
	const int n = count < static_cast<int>(tty->receive_room) ? count : static_cast<int>(tty->receive_room);
	if (n > 0)
		ld->ops->receive_buf(tty, cp, nullptr, n);
	return n > 0 ? n : 0;
}

bool tty_is_throttled(struct tty_struct *tty)
{
	return test_bit(TTY_THROTTLED, &tty->flags);
}

// A hangup is under way or done: a paste that has let go of the tty
// gives up instead of going on into the discipline set up afresh.
bool tty_hung_up_or_hanging(struct tty_struct *tty)
{
	return test_bit(TTY_HUPPING, &tty->flags) || test_bit(TTY_HUPPED, &tty->flags);
}

// How a stretch of a paste ended.
enum class PasteStretch {
	Done, // all of the text is delivered
	Throttled, // the tty asked for no more input
	NoRoom, // the discipline took nothing and did not throttle
	HungUp, // the tty is being or has been hung up, or has no discipline
};

// Delivers the text from *pasted on while the tty takes it, holding the
// discipline reference and the port's flip buffers, so that no other
// input comes between the bytes of one stretch. Both are let go before
// the paste waits: a hangup waits for every discipline reference, and a
// flush of the input for the flip buffers, before they would make room.
PasteStretch paste_stretch(struct tty_struct *tty, SelectionText *text, size_t *pasted)
{
	const LdiscRef ld(tty);
	if (!ld.get())
		return PasteStretch::HungUp;
	const FlipBufferExclusive flip(tty->port);
	if (tty_hung_up_or_hanging(tty))
		return PasteStretch::HungUp;
	if (!text || (!ld.get()->ops->receive_buf2 && !ld.get()->ops->receive_buf))
		return PasteStretch::Done;
	while (*pasted < text->length) {
		if (tty_is_throttled(tty))
			return PasteStretch::Throttled;
		const size_t left = text->length - *pasted;
		const int count = left > INT_MAX ? INT_MAX : static_cast<int>(left);
		const int took = receive_some(ld.get(), tty, text->text() + *pasted, count);
		*pasted += static_cast<size_t>(took);
		if (!took && !tty_is_throttled(tty))
			return PasteStretch::NoRoom;
	}
	return PasteStretch::Done;
}

} // namespace

// Takes a reference on the selection's text, or none when there is none.
static SelectionText *get_selection_text_locked()
{
	assert_console_locked();
	if (sel_buffer)
		kref_get(&sel_buffer->ref);
	return sel_buffer;
}

// A paste ends early with -EINTR when the task is signalled while it waits
// for a throttled tty, and with -EIO when the tty is hung up meanwhile:
// what was delivered stays delivered, and a restarted request would
// deliver it again.
extern "C" int paste_selection(struct tty_struct *tty)
{
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
	if (!vc || !tty->port)
		return -ENXIO;
	SelectionText *taken;
	{
		ConsoleLockGuard guard;
		poke_blanked_console();
		taken = get_selection_text_locked();
	}
	const SelectionTextRef text(taken);
	size_t pasted = 0;
	for (;;) {
		switch (paste_stretch(tty, text.get(), &pasted)) {
		case PasteStretch::Done:
			return 0;
		case PasteStretch::HungUp:
			return -EIO;
		case PasteStretch::Throttled:
			// con_unthrottle wakes the queue once the flag is clear; a
			// hangup clears it when it opens the discipline again.
			if (wait_event_interruptible(vc->paste_wait,
						     !tty_is_throttled(tty) || tty_hung_up_or_hanging(tty)))
				return -EINTR;
			break;
		case PasteStretch::NoRoom:
			// A discipline without room that does not throttle gets a
			// tick to make room instead of a busy loop.
			schedule_timeout_interruptible(1);
			if (signal_pending(current))
				return -EINTR;
			break;
		}
	}
}
