// Virtual consoles: allocation limits and events, resizing that keeps the
// rows around the cursor, scrolling and cursor limits, the soft cursor,
// attributes and 512-glyph cells, switching through the console work,
// display-driver take-over and release, the kernel-message console's
// wrapping, and the console tty lines with their requests.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_console.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_tty.h>
#include <varno/ktest_wait.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/syscalls.h>
#include <varno/tty.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>

#include <uapi/varno/ioctls.h>
#include <uapi/varno/termbits.h>
#include <uapi/varno/vt.h>
#include <uapi/varno/winsize.h>

#include "vt_internal.h"

namespace {

// Counts the notifier events sent for one console.
struct EventCount {
	struct notifier_block nb;
	unsigned int watched;
	int events[6];
	unsigned int last_written; // the character of the last event 3
};

constinit EventCount event_count;

int count_event(struct notifier_block *, unsigned long code, void *data)
{
	auto *param = static_cast<struct vt_notifier_param *>(data);
	if (param->vc->vc_num == event_count.watched && code < 6) {
		event_count.events[code]++;
		if (code == VT_WRITE)
			event_count.last_written = param->c;
	}
	return NOTIFY_OK;
}

class EventWatch {
public:
	explicit EventWatch(unsigned int num)
	{
		event_count = {};
		event_count.nb.notifier_call = count_event;
		event_count.watched = num;
		register_vt_notifier(&event_count.nb);
	}
	~EventWatch() { unregister_vt_notifier(&event_count.nb); }
	int operator[](unsigned long code) const { return event_count.events[code]; }
	unsigned int last_written() const { return event_count.last_written; }
	EventWatch(const EventWatch &) = delete;
	EventWatch &operator=(const EventWatch &) = delete;
};

// A resize as a user's program asks for it: a text display that cannot
// show the size still takes it (the program may have retimed the adapter).
int user_resize(struct vc_data *vc, unsigned int cols, unsigned int rows)
{
	vc->vc_resize_user = 1;
	return vc_resize(vc, cols, rows);
}

// The driver the consoles started on.
const struct consw *boot_driver()
{
	return vc_cons[0].d ? vc_cons[0].d->vc_sw : nullptr;
}

const char *boot_driver_name()
{
	return boot_driver() == &vga_con ? "(S) VGA+\n" : "(S) dummy device\n";
}

u16 *row_cells(struct vc_data *vc, unsigned int row)
{
	return reinterpret_cast<u16 *>(vc->vc_origin) + row * vc->vc_cols;
}

// Every cell of row r shows glyph 'A' + r.
void fill_rows(struct vc_data *vc)
{
	for (unsigned int r = 0; r < vc->vc_rows; r++)
		for (unsigned int c = 0; c < vc->vc_cols; c++)
			row_cells(vc, r)[c] = static_cast<u16>(0x0700 | ('A' + r));
}

unsigned int row_glyph(struct vc_data *vc, unsigned int row)
{
	return row_cells(vc, row)[0] & 0xFF;
}

bool row_is_erased(struct vc_data *vc, unsigned int row)
{
	for (unsigned int c = 0; c < vc->vc_cols; c++)
		if (row_cells(vc, row)[c] != vc->vc_video_erase_char)
			return false;
	return true;
}

} // namespace

KTEST(vt, allocation_limits_and_events)
{
	EventWatch events(40);
	ConsoleLockGuard guard;
	KT_EXPECT_EQ(vc_allocate(MAX_NR_CONSOLES), -ENXIO);
	KT_EXPECT(!vc_cons_allocated(MAX_NR_CONSOLES));
	KT_EXPECT(vc_cons_allocated(0));
	if (vc_cons_allocated(40))
		KT_SKIP("console 40 is in use");
	KT_ASSERT_EQ(vc_allocate(40), 0);
	KT_EXPECT_EQ(events[VT_ALLOCATE], 1);
	struct vc_data *vc = vc_cons[40].d;
	KT_ASSERT(vc != nullptr);
	KT_EXPECT_EQ(vc->vc_num, 40);
	KT_EXPECT_EQ(vc->vc_cols, 80u);
	KT_EXPECT_EQ(vc->vc_rows, 25u);
	KT_EXPECT_EQ(vc->vc_size_row, 160u);
	KT_EXPECT_EQ(vc->vc_screenbuf_size, 4000u);
	KT_EXPECT_EQ(vc->vc_complement_mask, 0x7700);
	KT_EXPECT_EQ(vc->vc_def_color, 7);
	KT_EXPECT_EQ(vc->vc_halfcolor, 8);
	KT_EXPECT_EQ(vc->vc_video_erase_char, 0x0720);
	KT_EXPECT_EQ(vc->vc_deccm, 1u);
	KT_EXPECT_EQ(global_cursor_default, 1);
	KT_EXPECT(vc->vc_sw == conswitchp);
	KT_EXPECT(!con_is_visible(vc));
	KT_EXPECT(row_is_erased(vc, 0) && row_is_erased(vc, 24));
	// Allocating it again is no new console.
	KT_EXPECT_EQ(vc_allocate(40), 0);
	KT_EXPECT_EQ(events[VT_ALLOCATE], 1);

	struct vc_data *gone = vc_deallocate(40);
	KT_EXPECT(gone == vc);
	KT_EXPECT_EQ(events[VT_DEALLOCATE], 1);
	KT_EXPECT(!vc_cons_allocated(40));
	kfree(gone);
	KT_EXPECT(vc_deallocate(40) == nullptr);
}

KTEST(vt, resize_keeps_the_rows_around_the_cursor)
{
	KtestOwnConsole sc(41);
	KT_ASSERT(sc.vc != nullptr);
	struct vc_data *vc = sc.vc;
	ConsoleLockGuard guard;
	KT_EXPECT_EQ(user_resize(vc, 0, 0), 0);
	KT_EXPECT_EQ(vc->vc_cols, 80u);
	KT_EXPECT_EQ(vc->vc_rows, 25u);
	KT_EXPECT_EQ(user_resize(vc, 32768, 0), -EINVAL);
	KT_EXPECT_EQ(user_resize(vc, 0, 32768), -EINVAL);
	KT_EXPECT_EQ(vc->vc_rows, 25u);

	// Cursor near the bottom: the last ten rows stay.
	fill_rows(vc);
	gotoxy(vc, 3, 20);
	KT_ASSERT_EQ(user_resize(vc, 0, 10), 0);
	KT_EXPECT_EQ(vc->vc_rows, 10u);
	KT_EXPECT_EQ(vc->vc_screenbuf_size, 1600u);
	KT_EXPECT_EQ(vc->vc_bottom, 10u);
	KT_EXPECT_EQ(row_glyph(vc, 0), 'A' + 15u);
	KT_EXPECT_EQ(row_glyph(vc, 9), 'A' + 24u);
	KT_EXPECT_EQ(vc->vc_x, 3u);
	KT_EXPECT_EQ(vc->vc_y, 5u);
	KT_EXPECT_EQ(vc->vc_pos, vc->vc_origin + 5 * vc->vc_size_row + 6);

	// Growing pads with erased rows.
	KT_ASSERT_EQ(user_resize(vc, 0, 50), 0);
	KT_EXPECT_EQ(row_glyph(vc, 9), 'A' + 24u);
	KT_EXPECT(row_is_erased(vc, 10) && row_is_erased(vc, 49));

	// Cursor in the middle: the rows around it.
	fill_rows(vc);
	gotoxy(vc, 0, 12);
	KT_ASSERT_EQ(user_resize(vc, 0, 10), 0);
	KT_EXPECT_EQ(row_glyph(vc, 0), 'A' + 7u);
	KT_EXPECT_EQ(row_glyph(vc, 9), 'A' + 16u);
	KT_EXPECT_EQ(vc->vc_y, 5u);

	// Narrower rows are cut, wider ones padded.
	KT_ASSERT_EQ(user_resize(vc, 40, 0), 0);
	KT_EXPECT_EQ(vc->vc_size_row, 80u);
	KT_EXPECT_EQ(row_glyph(vc, 1), 'A' + 8u);
	KT_ASSERT_EQ(user_resize(vc, 100, 25), 0);
	KT_EXPECT_EQ(row_cells(vc, 1)[39] & 0xFF, 'A' + 8);
	KT_EXPECT_EQ(row_cells(vc, 1)[40], vc->vc_video_erase_char);
	KT_EXPECT_EQ(row_cells(vc, 1)[99], vc->vc_video_erase_char);
}

KTEST(vt, scrolling_limits)
{
	KtestOwnConsole sc(41);
	KT_ASSERT(sc.vc != nullptr);
	struct vc_data *vc = sc.vc;
	ConsoleLockGuard guard;
	fill_rows(vc);
	// More rows than the region scroll all but one.
	scrup(vc, 0, 25, 30);
	KT_EXPECT_EQ(row_glyph(vc, 0), 'A' + 24u);
	KT_EXPECT(row_is_erased(vc, 1) && row_is_erased(vc, 24));
	fill_rows(vc);
	scrup(vc, 5, 5, 1);
	scrup(vc, 0, 26, 1);
	KT_EXPECT_EQ(row_glyph(vc, 0), 'A' + 0u);
	KT_EXPECT_EQ(row_glyph(vc, 5), 'A' + 5u);
	scrdown(vc, 2, 6, 1);
	KT_EXPECT_EQ(row_glyph(vc, 1), 'A' + 1u);
	KT_EXPECT(row_is_erased(vc, 2));
	KT_EXPECT_EQ(row_glyph(vc, 3), 'A' + 2u);
	KT_EXPECT_EQ(row_glyph(vc, 5), 'A' + 4u);
	KT_EXPECT_EQ(row_glyph(vc, 6), 'A' + 6u);
}

KTEST(vt, origin_mode_keeps_the_cursor_in_the_region)
{
	KtestOwnConsole sc(41);
	KT_ASSERT(sc.vc != nullptr);
	struct vc_data *vc = sc.vc;
	ConsoleLockGuard guard;
	vc->vc_top = 5;
	vc->vc_bottom = 10;
	vc->vc_decom = 1;
	gotoxay(vc, 0, 0);
	KT_EXPECT_EQ(vc->vc_y, 5u);
	gotoxy(vc, 0, 0);
	KT_EXPECT_EQ(vc->vc_y, 5u);
	gotoxy(vc, 200, 20);
	KT_EXPECT_EQ(vc->vc_y, 9u);
	KT_EXPECT_EQ(vc->vc_x, 79u);
	// A line feed on the region's last row scrolls the region only.
	fill_rows(vc);
	lf(vc);
	KT_EXPECT_EQ(vc->vc_y, 9u);
	KT_EXPECT_EQ(row_glyph(vc, 5), 'A' + 6u);
	KT_EXPECT(row_is_erased(vc, 9));
	KT_EXPECT_EQ(row_glyph(vc, 10), 'A' + 10u);
	ri(vc);
	KT_EXPECT_EQ(vc->vc_y, 8u);
	reset_terminal(vc, 0);
	KT_EXPECT_EQ(vc->vc_decom, 0u);
	KT_EXPECT_EQ(vc->vc_bottom, 25u);
}

KTEST(vt, insert_and_delete_characters)
{
	KtestOwnConsole sc(41);
	KT_ASSERT(sc.vc != nullptr);
	struct vc_data *vc = sc.vc;
	ConsoleLockGuard guard;
	u16 *row = row_cells(vc, 0);
	for (unsigned int c = 0; c < 80; c++)
		row[c] = static_cast<u16>(0x0700 | (c + 32));
	gotoxy(vc, 10, 0);
	insert_char(vc, 3);
	KT_EXPECT_EQ(row[10], vc->vc_video_erase_char);
	KT_EXPECT_EQ(row[12], vc->vc_video_erase_char);
	KT_EXPECT_EQ(row[13] & 0xFF, 10 + 32);
	KT_EXPECT_EQ(row[79] & 0xFF, 76 + 32);
	delete_char(vc, 3);
	KT_EXPECT_EQ(row[10] & 0xFF, 10 + 32);
	KT_EXPECT_EQ(row[76] & 0xFF, 76 + 32);
	KT_EXPECT_EQ(row[77], vc->vc_video_erase_char);
	KT_EXPECT_EQ(row[79], vc->vc_video_erase_char);
}

KTEST(vt, soft_cursor_stays_visible_and_is_taken_back)
{
	KtestOwnConsole sc(41);
	KT_ASSERT(sc.vc != nullptr);
	struct vc_data *vc = sc.vc;
	ConsoleLockGuard guard;
	gotoxy(vc, 4, 2);
	u16 *cell = reinterpret_cast<u16 *>(vc->vc_pos);
	*cell = 0x0741;
	vc->vc_cursor_type = 0x30;
	add_softcursor(vc);
	KT_EXPECT_EQ(*cell, 0x7741);
	// The memory devices see the text under the cursor.
	KT_EXPECT_EQ(vcs_scr_readw(vc, cell), 0x0741);
	hide_cursor(vc);
	KT_EXPECT_EQ(*cell, 0x0741);
	KT_EXPECT_EQ(vcs_scr_readw(vc, cell), 0x0741);
}

KTEST(vt, attributes_and_wide_fonts)
{
	KtestOwnConsole sc(41);
	KT_ASSERT(sc.vc != nullptr);
	struct vc_data *vc = sc.vc;
	ConsoleLockGuard guard;
	vc->vc_intensity = 0;
	update_attr(vc);
	KT_EXPECT_EQ(vc->vc_attr, 0x08);
	vc->vc_underline = 1;
	update_attr(vc);
	KT_EXPECT_EQ(vc->vc_attr, 0x03);
	vc->vc_underline = 0;
	vc->vc_intensity = 1;
	vc->vc_decscnm = 1;
	update_attr(vc);
	KT_EXPECT_EQ(vc->vc_attr, 0x70);
	KT_EXPECT_EQ(vc->vc_video_erase_char, 0x7020);
	vc->vc_decscnm = 0;

	// Reversing a region and the selection pointer.
	u16 *row = row_cells(vc, 0);
	row[0] = 0x1741;
	row[1] = 0x1742;
	invert_screen(vc, 0, 4, 0);
	KT_EXPECT_EQ(row[0], 0x7141);
	KT_EXPECT_EQ(row[1], 0x7142);
	complement_pos(vc, 2);
	KT_EXPECT_EQ(row[1], 0x7142 ^ 0x7700);
	complement_pos(vc, -1);
	KT_EXPECT_EQ(row[1], 0x7142);

	// A 512-glyph font: bit 8 is a glyph bit, attributes move up one.
	vc->vc_hi_font_mask = 0x100;
	vc->vc_intensity = 2;
	update_attr(vc);
	// A display that builds its own attributes knows its own font bits.
	if (!vc->vc_sw->con_build_attr)
		KT_EXPECT_EQ(vc->vc_attr, 0x1E);
	row[2] = 0x1FFF;
	KT_EXPECT_EQ(screen_glyph(vc, 4), 511);
	vc->vc_hi_font_mask = 0;
	vc->vc_intensity = 1;
	update_attr(vc);
}

KTEST(vt, switching_happens_in_the_console_work)
{
	KtestOwnConsole sc(42);
	KT_ASSERT(sc.vc != nullptr);
	int old_fg = fg_console;
	{
		ConsoleLockGuard guard;
		KT_EXPECT_EQ(set_console(43), -EINVAL);
		KT_EXPECT_EQ(set_console(-1), -EINVAL);
		KT_EXPECT_EQ(set_console(42), 0);
	}
	flush_scheduled_work();
	KT_EXPECT_EQ(fg_console, 42);
	KT_EXPECT(con_is_visible(sc.vc));
	KT_EXPECT(!con_is_visible(vc_cons[old_fg].d));
	{
		ConsoleLockGuard guard;
		KT_EXPECT_EQ(set_console(old_fg), 0);
	}
	flush_scheduled_work();
	KT_ASSERT_EQ(fg_console, old_fg);
	KT_EXPECT(!con_is_visible(sc.vc));
}

KTEST(vt, blanking_waits_for_the_timer_state)
{
	ConsoleLockGuard guard;
	KT_ASSERT(vc_cons[fg_console].d != nullptr);
	// Activity arms the timer; an expired timer's work blanks.
	poke_blanked_console();
	KT_EXPECT_EQ(console_blanked, 0);
	do_blank_screen(0);
	KT_EXPECT_EQ(console_blanked, fg_console + 1);
	// Blanked already: nothing more.
	do_blank_screen(0);
	KT_EXPECT_EQ(console_blanked, fg_console + 1);
	do_unblank_screen(0);
	KT_EXPECT_EQ(console_blanked, 0);
}

namespace {

struct TestDisplay {
	int startups, inits, deinits, switches, putcs_cells;
	int putcs_widest_end; // the largest first column plus cell count asked for
	unsigned int font_width, font_height, font_count;
	unsigned char font_first_row;
};
constinit TestDisplay display;

const char *test_startup()
{
	display.startups++;
	return "test display";
}
void test_init(struct vc_data *vc, int init)
{
	display.inits++;
	vc->vc_can_do_color = 1;
	if (init) {
		vc->vc_cols = 80;
		vc->vc_rows = 25;
	}
}
void test_deinit(struct vc_data *) { display.deinits++; }
void test_putc(struct vc_data *, int, int, int) {}
void test_putcs(struct vc_data *, const unsigned short *, int count, int, int x)
{
	display.putcs_cells += count;
	if (x + count > display.putcs_widest_end)
		display.putcs_widest_end = x + count;
}
void test_cursor(struct vc_data *, int) {}
int test_switch(struct vc_data *)
{
	display.switches++;
	return 1;
}
int test_blank(struct vc_data *, int, int) { return 0; }
int test_font_set(struct vc_data *, struct console_font *font, unsigned)
{
	display.font_width = font->width;
	display.font_height = font->height;
	display.font_count = font->charcount;
	display.font_first_row = font->data[0];
	return 0;
}
// The display's font: 256 glyphs of 8 by 16, every row 0x5A.
int test_font_get(struct vc_data *, struct console_font *font)
{
	font->width = 8;
	font->height = 16;
	font->charcount = 256;
	if (font->data)
		memset(font->data, 0x5A, 32 * 256);
	return 0;
}

constinit const struct consw test_con = {
	.owner = nullptr,
	.con_startup = test_startup,
	.con_init = test_init,
	.con_deinit = test_deinit,
	.con_putc = test_putc,
	.con_putcs = test_putcs,
	.con_cursor = test_cursor,
	.con_switch = test_switch,
	.con_blank = test_blank,
	.con_font_set = test_font_set,
	.con_font_get = test_font_get,
};

} // namespace

KTEST(vt, display_driver_take_over_and_release)
{
	display = {};
	ConsoleLockGuard guard;
	const struct consw *boot_default = conswitchp;
	KT_ASSERT(boot_default == boot_driver());
	KT_EXPECT(con_is_bound(boot_default));
	KT_EXPECT(!con_is_bound(&test_con));
	KT_EXPECT_EQ(do_unbind_con_driver(&test_con, 0, MAX_NR_CONSOLES - 1, 1), -ENODEV);
	KT_EXPECT_EQ(do_unregister_con_driver(&test_con), -ENODEV);
	// The boot driver is the default and cannot go.
	KT_EXPECT_EQ(do_unregister_con_driver(boot_default), -EBUSY);

	KT_ASSERT_EQ(do_take_over_console(&test_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	KT_EXPECT(conswitchp == &test_con);
	KT_EXPECT(con_is_bound(&test_con));
	KT_EXPECT(!con_is_bound(boot_default));
	KT_EXPECT(vc_cons[0].d->vc_sw == &test_con);
	KT_EXPECT_EQ(display.startups, 1);
	KT_EXPECT(display.inits >= 1);
	// The shown console was redrawn on its new display, whole.
	KT_EXPECT(display.switches >= 1);
	KT_EXPECT(display.putcs_cells >= static_cast<int>(vc_cons[fg_console].d->vc_screenbuf_size / 2));
	// Taking over again binds again and succeeds.
	KT_EXPECT_EQ(do_take_over_console(&test_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	KT_EXPECT_EQ(display.startups, 1);
	KT_EXPECT_EQ(do_unregister_con_driver(&test_con), -EBUSY);

	KT_ASSERT_EQ(do_unbind_con_driver(&test_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	KT_EXPECT(conswitchp == boot_default);
	KT_EXPECT(!con_is_bound(&test_con));
	KT_EXPECT(vc_cons[0].d->vc_sw == boot_default);
	KT_EXPECT(display.deinits >= 1);
	KT_EXPECT_EQ(vc_cons[0].d->vc_cols, 80u);
	KT_EXPECT_EQ(do_unregister_con_driver(&test_con), 0);
	KT_EXPECT_EQ(do_unregister_con_driver(&test_con), -ENODEV);
}

KTEST(vt, bind_file_rebinds_a_taken_over_driver)
{
	display = {};
	char buf[64];
	const struct consw *boot_default = boot_driver();
	struct device *boot_dev = con_driver_device(boot_default);
	KT_ASSERT(boot_dev != nullptr);
	KT_EXPECT(show_name(boot_dev, nullptr, buf) > 0);
	KT_EXPECT_STREQ(buf, boot_driver_name());
	// The boot driver was not taken over: 0 does nothing.
	KT_EXPECT_EQ(store_bind(boot_dev, nullptr, "0", 1), 1);
	KT_EXPECT(show_bind(boot_dev, nullptr, buf) > 0);
	KT_EXPECT_STREQ(buf, "1\n");
	{
		ConsoleLockGuard guard;
		KT_ASSERT_EQ(do_take_over_console(&test_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	}
	struct device *dev = con_driver_device(&test_con);
	KT_ASSERT(dev != nullptr);
	KT_EXPECT(show_name(dev, nullptr, buf) > 0);
	KT_EXPECT_STREQ(buf, "(M) test display\n");
	show_bind(dev, nullptr, buf);
	KT_EXPECT_STREQ(buf, "1\n");

	KT_EXPECT_EQ(store_bind(dev, nullptr, "0\n", 2), 2);
	show_bind(dev, nullptr, buf);
	KT_EXPECT_STREQ(buf, "0\n");
	show_bind(boot_dev, nullptr, buf);
	KT_EXPECT_STREQ(buf, "1\n");
	KT_EXPECT(conswitchp == boot_default);
	KT_EXPECT(vc_cons[0].d->vc_sw == boot_default);

	KT_EXPECT_EQ(store_bind(dev, nullptr, "0x1", 3), 3);
	show_bind(dev, nullptr, buf);
	KT_EXPECT_STREQ(buf, "1\n");
	KT_EXPECT(conswitchp == &test_con);
	// Text that is no number changes nothing.
	KT_EXPECT_EQ(store_bind(dev, nullptr, "junk", 4), 4);
	KT_EXPECT(conswitchp == &test_con);

	ConsoleLockGuard guard;
	KT_EXPECT_EQ(do_unbind_con_driver(&test_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	KT_EXPECT(conswitchp == boot_default);
	KT_EXPECT_EQ(do_unregister_con_driver(&test_con), 0);
}

KTEST(vt, dummy_display_returns_consoles_to_its_size)
{
	KtestDummyConsoles dummy(41, 41);
	KT_ASSERT(dummy.ok());
	KtestOwnConsole sc(41);
	KT_ASSERT(sc.vc != nullptr);
	KT_ASSERT(sc.vc->vc_sw == &dummy_con);
	ConsoleLockGuard guard;
	KT_ASSERT_EQ(user_resize(sc.vc, 100, 30), 0);
	KT_ASSERT_EQ(sc.vc->vc_cols, 100u);
	// Binding the console again sets it up again, at the display's size.
	KT_ASSERT_EQ(do_bind_con_driver(&dummy_con, 41, 41, 0), 0);
	KT_EXPECT(sc.vc->vc_sw == &dummy_con);
	KT_EXPECT_EQ(sc.vc->vc_cols, 80u);
	KT_EXPECT_EQ(sc.vc->vc_rows, 25u);
	KT_EXPECT_EQ(sc.vc->vc_screenbuf_size, 4000u);
	KT_EXPECT_EQ(sc.vc->vc_can_do_color, 1u);
	struct console_font font = {8, 16, 256, nullptr};
	KT_EXPECT_EQ(dummy_con.con_font_set(sc.vc, &font, 0), 0);
	KT_EXPECT_EQ(dummy_con.con_scroll(sc.vc, 0, 25, SM_UP, 1), 0);
	KT_EXPECT_EQ(dummy_con.con_switch(sc.vc), 0);
	KT_EXPECT(dummy_con.con_resize == nullptr);
	KT_EXPECT_STREQ(dummy_con.con_startup(), "dummy device");
}

KTEST(vt, kernel_messages_wrap_onto_the_next_row)
{
	KtestOwnConsole sc(44);
	KT_ASSERT(sc.vc != nullptr);
	struct vc_data *vc = sc.vc;
	char text[101];
	for (int i = 0; i < 100; i++)
		text[i] = static_cast<char>('a' + i % 26);
	text[100] = 0;
	ConsoleLockGuard guard;
	int old = vt_kmsg_redirect(45);
	gotoxy(vc, 0, 3);
	vt_console_driver.write(&vt_console_driver, text, 100);
	KT_EXPECT_EQ(row_cells(vc, 3)[0], 0x0700 | 'a');
	KT_EXPECT_EQ(row_cells(vc, 3)[79] & 0xFF, static_cast<int>('a' + 79 % 26));
	KT_EXPECT_EQ(row_cells(vc, 4)[0] & 0xFF, static_cast<int>('a' + 80 % 26));
	KT_EXPECT_EQ(row_cells(vc, 4)[19] & 0xFF, static_cast<int>('a' + 99 % 26));
	KT_EXPECT_EQ(vc->vc_y, 4u);
	KT_EXPECT_EQ(vc->vc_x, 20u);
	KT_EXPECT_EQ(vc->vc_pos, vc->vc_origin + 4 * vc->vc_size_row + 40);

	// A full row leaves the cursor on its last column until more comes;
	// line feeds and carriage returns start the next row.
	gotoxy(vc, 0, 6);
	vt_console_driver.write(&vt_console_driver, text, 80);
	KT_EXPECT_EQ(vc->vc_y, 6u);
	KT_EXPECT_EQ(vc->vc_x, 79u);
	KT_EXPECT_EQ(vc->vc_need_wrap, 1u);
	vt_console_driver.write(&vt_console_driver, "\nxy\rz\bw", 7);
	KT_EXPECT_EQ(vc->vc_y, 7u);
	KT_EXPECT_EQ(row_cells(vc, 7)[0] & 0xFF, static_cast<int>('w'));
	KT_EXPECT_EQ(row_cells(vc, 7)[1] & 0xFF, static_cast<int>('y'));
	KT_EXPECT_EQ(vc->vc_x, 1u);
	vt_kmsg_redirect(old);
}

namespace {

using ConsoleNode = KtestDeviceNode;

long vt_request(long fd, unsigned char *arg)
{
	return sys_ioctl(static_cast<unsigned int>(fd), TIOCVARNO, reinterpret_cast<unsigned long>(arg));
}

} // namespace

KTEST(vt, console_line_open_write_and_requests)
{
	constexpr unsigned int num = 45;
	if (vc_cons_allocated(num))
		KT_SKIP("console 45 is in use");
	EventWatch events(num);
	KtestPrivateFiles files;
	ConsoleNode node("ktty46", MKDEV(TTY_MAJOR, num + 1));
	KT_ASSERT(node.ok());
	long fd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(events[VT_ALLOCATE], 1);
	KT_ASSERT(vc_cons_allocated(num));
	struct vc_data *vc = vc_cons[num].d;
	struct tty_struct *tty = ktest_tty_of_fd(fd);
	KT_ASSERT(tty != nullptr);
	KT_EXPECT(tty->driver_data == vc);
	KT_EXPECT(vc->port.tty == tty);
	KT_EXPECT((tty->termios.c_iflag & IUTF8) != 0);

	struct winsize ws = {};
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCGWINSZ, reinterpret_cast<unsigned long>(&ws)), 0);
	KT_EXPECT_EQ(ws.ws_row, 25);
	KT_EXPECT_EQ(ws.ws_col, 80);

	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), "hi", 2), 2);
	KT_EXPECT_EQ(row_cells(vc, 0)[0], 0x0700 | 'h');
	KT_EXPECT_EQ(row_cells(vc, 0)[1], 0x0700 | 'i');
	KT_EXPECT_EQ(tty->ops->write_room(tty), 32768);
	stop_tty(tty);
	KT_EXPECT_EQ(tty->ops->write_room(tty), 0);
	start_tty(tty);
	KT_EXPECT_EQ(tty->ops->chars_in_buffer(tty), 0);

	// The window-size request resizes the console.
	ws.ws_row = 20;
	ws.ws_col = 60;
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCSWINSZ, reinterpret_cast<unsigned long>(&ws)), 0);
	KT_EXPECT_EQ(vc->vc_cols, 60u);
	KT_EXPECT_EQ(vc->vc_rows, 20u);
	ws = {};
	sys_ioctl(static_cast<unsigned int>(fd), TIOCGWINSZ, reinterpret_cast<unsigned long>(&ws));
	KT_EXPECT_EQ(ws.ws_col, 60);

	unsigned char arg[8] = {};
	arg[0] = TIOCL_GETFGCONSOLE;
	KT_EXPECT_EQ(vt_request(fd, arg), fg_console);
	arg[0] = TIOCL_BLANKEDSCREEN;
	KT_EXPECT_EQ(vt_request(fd, arg), 0);
	arg[0] = TIOCL_SETVESABLANK;
	arg[1] = 7;
	KT_EXPECT_EQ(vt_request(fd, arg), 0);
	KT_EXPECT_EQ(vesa_blank_mode, 0);
	arg[1] = 2;
	KT_EXPECT_EQ(vt_request(fd, arg), 0);
	KT_EXPECT_EQ(vesa_blank_mode, 2);
	arg[1] = 0;
	vt_request(fd, arg);
	arg[0] = TIOCL_GETKMSGREDIRECT;
	arg[1] = 0xAA;
	KT_EXPECT_EQ(vt_request(fd, arg), 0);
	KT_EXPECT_EQ(arg[0], vt_kmsg_redirect(-1));
	const unsigned char refused[] = {0, 1, 8, 9, 16, 18, 255};
	for (unsigned char code : refused) {
		arg[0] = code;
		KT_EXPECT_EQ(vt_request(fd, arg), -EINVAL);
	}
	KT_EXPECT_EQ(vt_request(fd, nullptr), -EFAULT);

	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	flush_scheduled_work();
	ConsoleLockGuard guard;
	KT_EXPECT(vc->port.tty == nullptr);
	if (vc->port.tty == nullptr)
		kfree(vc_deallocate(num));
}

KTEST(vt, font_requests_and_their_limits)
{
	KtestOwnConsole sc(41);
	KT_ASSERT(sc.vc != nullptr);
	struct vc_data *vc = sc.vc;
	KtestPrivateFiles files; // kernel buffers stand for user memory
	display = {};
	{
		ConsoleLockGuard guard;
		KT_ASSERT_EQ(do_take_over_console(&test_con, 41, 41, 0), 0);
	}
	KT_ASSERT(vc->vc_sw == &test_con);
	constexpr size_t glyph_bytes = 65536;
	unsigned char *glyphs = static_cast<unsigned char *>(kzalloc(glyph_bytes, GFP_KERNEL));
	KT_ASSERT(glyphs != nullptr);
	ScopeExit free_glyphs([glyphs] { kfree(glyphs); });
	struct console_font_op op = {};

	struct Case {
		u32 flags, width, height, charcount;
		bool data;
		int result;
		const char *why;
	} cases[] = {
		{0, 8, 16, 256, true, 0, "an ordinary font"},
		{0, 32, 32, 512, true, 0, "the largest font fills the 65,536 bytes exactly"},
		{0, 8, 16, 513, true, -EINVAL, "more than 512 glyphs"},
		{0, 8, 16, 256, false, -EINVAL, "no data"},
		{0, 32, 64, 256, true, -EINVAL, "taller than 32 rows"},
		{0, 0, 16, 256, true, -EINVAL, "no width"},
		{0, 33, 16, 256, true, -EINVAL, "wider than 32"},
		{0, 8, 0, 256, true, -EINVAL, "no height without the old interface"},
		{KD_FONT_FLAG_OLD, 8, 0, 256, true, -EINVAL, "old interface, nothing to guess from"},
	};
	for (const Case &c : cases) {
		op = {KD_FONT_OP_SET, c.flags, c.width, c.height, c.charcount, 0, c.data ? glyphs : nullptr};
		int rc = con_font_op(vc, &op);
		KT_EXPECT_EQ(rc, c.result);
		if (rc != c.result)
			pr_err("font case: %s\n", c.why);
	}
	KT_EXPECT_EQ(display.font_width, 32u);
	KT_EXPECT_EQ(display.font_height, 32u);
	KT_EXPECT_EQ(display.font_count, 512u);
	// The old interface's height is the lowest row some glyph uses.
	glyphs[32 * 7 + 13] = 1;
	glyphs[0] = 0x81;
	op = {KD_FONT_OP_SET, KD_FONT_FLAG_OLD, 8, 0, 256, 0, glyphs};
	KT_EXPECT_EQ(con_font_op(vc, &op), 0);
	KT_EXPECT_EQ(display.font_height, 14u);
	KT_EXPECT_EQ(display.font_count, 256u);
	KT_EXPECT_EQ(display.font_first_row, 0x81);

	// Reading the font back, with room and without.
	op = {KD_FONT_OP_GET, 0, 32, 32, 512, 0, glyphs};
	KT_EXPECT_EQ(con_font_op(vc, &op), 0);
	KT_EXPECT_EQ(op.width, 8u);
	KT_EXPECT_EQ(op.height, 16u);
	KT_EXPECT_EQ(op.charcount, 256u);
	KT_EXPECT_EQ(glyphs[32 * 255 + 31], 0x5A);
	op = {KD_FONT_OP_GET, 0, 32, 32, 100, 0, glyphs};
	KT_EXPECT_EQ(con_font_op(vc, &op), -ENOSPC);
	op = {KD_FONT_OP_GET, 0, 8, 8, 512, 0, nullptr};
	KT_EXPECT_EQ(con_font_op(vc, &op), -ENOSPC);
	op = {KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 0, 8, 512, 0, nullptr};
	KT_EXPECT_EQ(con_font_op(vc, &op), -ENOSPC);
	op = {KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 0, 0, 512, 0, nullptr};
	KT_EXPECT_EQ(con_font_op(vc, &op), 0);

	// Slots the display lacks, the copy's source and other operations.
	op = {KD_FONT_OP_SET_DEFAULT, 0, 8, 16, 0, 0, nullptr};
	KT_EXPECT_EQ(con_font_op(vc, &op), -ENOSYS);
	op = {KD_FONT_OP_COPY, 0, 0, 99, 0, 0, nullptr};
	KT_EXPECT_EQ(con_font_op(vc, &op), -ENOTTY);
	op = {KD_FONT_OP_COPY, 0, 0, static_cast<u32>(-1), 0, 0, nullptr};
	KT_EXPECT_EQ(con_font_op(vc, &op), -ENOTTY);
	op = {KD_FONT_OP_COPY, 0, 0, 41, 0, 0, nullptr};
	KT_EXPECT_EQ(con_font_op(vc, &op), 0);
	op = {KD_FONT_OP_COPY, 0, 0, 0, 0, 0, nullptr};
	KT_EXPECT_EQ(con_font_op(vc, &op), -ENOSYS);
	op = {4, 0, 0, 0, 0, 0, nullptr};
	KT_EXPECT_EQ(con_font_op(vc, &op), -ENOSYS);
	// In graphics mode no font operation runs.
	vc->vc_mode = KD_GRAPHICS;
	op = {KD_FONT_OP_GET, 0, 32, 32, 512, 0, nullptr};
	KT_EXPECT_EQ(con_font_op(vc, &op), -EINVAL);
	vc->vc_mode = KD_TEXT;

	{
		ConsoleLockGuard guard;
		KT_EXPECT_EQ(do_unbind_con_driver(&test_con, 41, 41, 0), 0);
		KT_EXPECT(vc->vc_sw == boot_driver());
		KT_EXPECT_EQ(do_unregister_con_driver(&test_con), 0);
	}
	// The dummy display takes fonts and keeps nothing.
	if (vc->vc_sw == &dummy_con) {
		op = {KD_FONT_OP_SET, 0, 8, 16, 256, 0, glyphs};
		KT_EXPECT_EQ(con_font_op(vc, &op), 0);
	}
}

KTEST(vt, colour_map_round_trip)
{
	KtestPrivateFiles files;
	unsigned char saved[48], map[48], back[48];
	KT_ASSERT_EQ(con_get_cmap(saved), 0);
	KT_EXPECT_EQ(saved[3], 170); // entry 1: red 170, green 0, blue 0
	KT_EXPECT_EQ(saved[4], 0);
	for (int i = 0; i < 48; i++)
		map[i] = static_cast<unsigned char>(i * 5);
	KT_ASSERT_EQ(con_set_cmap(map), 0);
	KT_EXPECT_EQ(default_grn[2], 35);
	KT_EXPECT_EQ(vc_cons[0].d->vc_palette[47], 235);
	KT_ASSERT_EQ(con_get_cmap(back), 0);
	KT_EXPECT_EQ(memcmp(map, back, sizeof(map)), 0);
	KT_EXPECT_EQ(con_set_cmap(nullptr), -EFAULT);
	KT_EXPECT_EQ(con_set_cmap(saved), 0);
	KT_EXPECT_EQ(vc_cons[0].d->vc_palette[3], 170);
}

KTEST(vt, debugger_entry_and_exit_restore_the_console_state)
{
	ConsoleLockGuard guard;
	struct vc_data *vc = vc_cons[fg_console].d;
	KT_ASSERT(vc != nullptr);
	int fg = fg_console;
	vc->vc_mode = KD_GRAPHICS;
	console_blanked = fg + 1;
	KT_EXPECT_EQ(con_debug_enter(vc), 0);
	KT_EXPECT_EQ(vc->vc_mode, KD_TEXT);
	KT_EXPECT_EQ(console_blanked, 0);
	KT_EXPECT_EQ(con_debug_leave(), 0);
	KT_EXPECT_EQ(fg_console, fg);
	KT_EXPECT_EQ(vc->vc_mode, KD_GRAPHICS);
	KT_EXPECT_EQ(console_blanked, fg + 1);
	vc->vc_mode = KD_TEXT;
	console_blanked = 0;
}

KTEST(vt, escape_sequences_move_the_cursor_and_set_rendition)
{
	KtestPrivateFiles files;
	KtestConsoleLine line("ktty48", 47);
	KT_ASSERT(line.vc != nullptr);
	struct vc_data *vc = line.vc;
	line.write("\033[2;5H");
	KT_EXPECT_EQ(vc->vc_y, 1u);
	KT_EXPECT_EQ(vc->vc_x, 4u);
	line.write("\033[H");
	KT_EXPECT_EQ(vc->vc_y, 0u);
	KT_EXPECT_EQ(vc->vc_x, 0u);
	line.write("\033[7;9H\033[0;0H");
	KT_EXPECT_EQ(vc->vc_y, 0u);
	KT_EXPECT_EQ(vc->vc_x, 0u);
	line.write("\033[10B\033[4C\033[2A\033[1D");
	KT_EXPECT_EQ(vc->vc_y, 8u);
	KT_EXPECT_EQ(vc->vc_x, 3u);
	// A huge count goes as far as the screen does.
	line.write("\033[4000000000A");
	KT_EXPECT_EQ(vc->vc_y, 0u);

	line.write("\033[38;5;196m");
	KT_EXPECT_EQ(vc->vc_color & 0x0F, 4);
	KT_EXPECT_EQ(vc->vc_intensity, 2u);
	line.write("\033[0;38;2;10;10;10m");
	KT_EXPECT_EQ(vc->vc_color & 0x0F, 0);
	KT_EXPECT_EQ(vc->vc_intensity, 2u);
	line.write("\033[0;1;31;44m");
	KT_EXPECT_EQ(vc->vc_color, 0x14);
	KT_EXPECT_EQ(vc->vc_attr, 0x1C);
	line.write("\033[m");
	KT_EXPECT_EQ(vc->vc_attr, 0x07);

	// Sixteen separators end the sequence; what follows is text.
	line.write("\033[H\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1m");
	KT_EXPECT_EQ(vc->vc_intensity, 1u);
	KT_EXPECT_EQ(row_cells(vc, 0)[0], 0x0700 | '1');
	KT_EXPECT_EQ(row_cells(vc, 0)[1], 0x0700 | 'm');

	line.write("\033[?25l");
	KT_EXPECT_EQ(vc->vc_deccm, 0u);
	line.write("\033[?25h\033[?1000h");
	KT_EXPECT_EQ(vc->vc_deccm, 1u);
	KT_EXPECT_EQ(vc->vc_report_mouse, 2u);
	line.write("\033[?1000l\033[4h");
	KT_EXPECT_EQ(vc->vc_decim, 1u);
	line.write("\033[4l\033[5;10r");
	KT_EXPECT_EQ(vc->vc_top, 4u);
	KT_EXPECT_EQ(vc->vc_bottom, 10u);
	line.write("\033[10;5r");
	KT_EXPECT_EQ(vc->vc_top, 4u);
	line.write("\033[r");
	KT_EXPECT_EQ(vc->vc_top, 0u);
	KT_EXPECT_EQ(vc->vc_bottom, 25u);
}

KTEST(vt, escape_sequences_erase_insert_and_report)
{
	KtestPrivateFiles files;
	KtestConsoleLine line("ktty48", 47);
	KT_ASSERT(line.vc != nullptr);
	struct vc_data *vc = line.vc;
	char reply[32];
	line.write("\033[4;8H\033[6n");
	KT_EXPECT_EQ(line.read(reply, sizeof(reply)), 6);
	KT_EXPECT_STREQ(reply, "\033[4;8R");
	line.write("\033[5n\033[c");
	KT_EXPECT_EQ(line.read(reply, sizeof(reply)), 9);
	KT_EXPECT_STREQ(reply, "\033[0n\033[?6c");

	line.write("\033[H\033[2Jabcdef\033[1;3H\033[2P");
	KT_EXPECT_EQ(row_cells(vc, 0)[2] & 0xFF, static_cast<int>('e'));
	line.write("\033[2@");
	KT_EXPECT_EQ(row_cells(vc, 0)[2], vc->vc_video_erase_char);
	KT_EXPECT_EQ(row_cells(vc, 0)[4] & 0xFF, static_cast<int>('e'));
	line.write("\033[1K");
	KT_EXPECT_EQ(row_cells(vc, 0)[0], vc->vc_video_erase_char);
	KT_EXPECT_EQ(row_cells(vc, 0)[4] & 0xFF, static_cast<int>('e'));
	line.write("\033[1;5H\033[X");
	KT_EXPECT_EQ(row_cells(vc, 0)[4], vc->vc_video_erase_char);
	KT_EXPECT_EQ(row_cells(vc, 0)[5] & 0xFF, static_cast<int>('f'));

	// An operating-system command changes nothing on the screen.
	line.write("\033[3;1Hxy\033[3;1H");
	line.write("\033]0some title\007");
	KT_EXPECT_EQ(vc->vc_state, 0u);
	KT_EXPECT_EQ(vc->vc_x, 0u);
	KT_EXPECT_EQ(row_cells(vc, 2)[0] & 0xFF, static_cast<int>('x'));
	KT_EXPECT_EQ(row_cells(vc, 2)[1] & 0xFF, static_cast<int>('y'));

	line.write("\033]P1ff0000");
	KT_EXPECT_EQ(vc->vc_palette[3], 255);
	KT_EXPECT_EQ(vc->vc_palette[4], 0);
	KT_EXPECT_EQ(vc->vc_palette[5], 0);
	line.write("\033]R");
	KT_EXPECT_EQ(vc->vc_palette[3], 170);

	// Tabs stop every eight columns; cleared stops are passed.
	line.write("\r\t");
	KT_EXPECT_EQ(vc->vc_x, 8u);
	line.write("\033[g\r\t");
	KT_EXPECT_EQ(vc->vc_x, 16u);
	line.write("\033[3g\r\t");
	KT_EXPECT_EQ(vc->vc_x, 79u);
	line.write("\033c");
	KT_EXPECT_EQ(vc->vc_x, 0u);
	line.write("\t");
	KT_EXPECT_EQ(vc->vc_x, 8u);

	// Save and restore the cursor with its rendition.
	line.write("\033[5;6H\033[1m\0337\033[H\033[0m\0338");
	KT_EXPECT_EQ(vc->vc_y, 4u);
	KT_EXPECT_EQ(vc->vc_x, 5u);
	KT_EXPECT_EQ(vc->vc_intensity, 2u);
}

KTEST(vt, utf8_and_wide_characters)
{
	KtestPrivateFiles files;
	KtestConsoleLine line("ktty48", 47);
	KT_ASSERT(line.vc != nullptr);
	struct vc_data *vc = line.vc;
	EventWatch events(47);
	line.write("\033[H\342\202\254");
	KT_EXPECT_EQ(events.last_written(), 0x20ACu);
	KT_EXPECT_EQ(vc->vc_x, 1u);
	line.write("\303(");
	KT_EXPECT_EQ(events.last_written(), static_cast<unsigned>('('));
	KT_EXPECT_EQ(vc->vc_x, 3u); // U+FFFD, then the parenthesis
	line.write("\355\240\200");
	KT_EXPECT_EQ(events.last_written(), 0xFFFDu);

	// A wide character takes two cells, and wraps whole at the edge.
	line.write("\033[1;1H\344\270\255");
	KT_EXPECT_EQ(vc->vc_x, 2u);
	KT_EXPECT_EQ(events.last_written(), 0x4E2Du);
	line.write("\033[1;80H\344\270\255");
	KT_EXPECT_EQ(vc->vc_y, 1u);
	KT_EXPECT_EQ(vc->vc_x, 1u);
	KT_EXPECT_EQ(row_cells(vc, 1)[0] & 0xFF, static_cast<int>(' '));

	// Shown control characters: BEL is a glyph, LF still acts.
	line.write("\033[H\033[11m\007\n");
	KT_EXPECT_EQ(row_cells(vc, 0)[0] & 0xFF, 7);
	KT_EXPECT_EQ(vc->vc_y, 1u);
	line.write("\033[10m\033%@\344");
	KT_EXPECT_EQ(vc->vc_utf, 0u);
	KT_EXPECT_EQ(events.last_written(), 0xE4u);
}

// "consoleblank=" below 0 disables blanking rather than arming the timer
// for a time already past.
KTEST(vt, blank_interval_is_never_negative)
{
	KT_EXPECT(blankinterval >= 0);
}

// With automatic wrap off a character in the last column stays there and
// the next overwrites it, as does the second half of a double-width
// character: the display is never asked for more cells than the row holds.
KTEST(vt, a_drawn_run_never_passes_the_row_end)
{
	KtestPrivateFiles files;
	KtestConsoleLine line("ktty49", 48);
	KT_ASSERT(line.vc != nullptr);
	struct vc_data *vc = line.vc;
	{
		ConsoleLockGuard guard;
		KT_ASSERT_EQ(do_take_over_console(&test_con, 48, 48, 0), 0);
	}
	ScopeExit release([] {
		ConsoleLockGuard guard;
		do_unbind_con_driver(&test_con, 48, 48, 0);
		do_unregister_con_driver(&test_con);
	});
	// Drawn as the shown console without switching to it.
	struct vc_data *shown;
	int blanked;
	{
		ConsoleLockGuard guard;
		shown = *vc->vc_display_fg;
		blanked = console_blanked;
		*vc->vc_display_fg = vc;
		console_blanked = 0;
	}
	ScopeExit restore([vc, shown, blanked] {
		ConsoleLockGuard guard;
		*vc->vc_display_fg = shown;
		console_blanked = blanked;
	});
	struct Case {
		const char *mode;
		const char *text;
	};
	constexpr Case cases[] = {
		{"\033[?7l", "abcdefgh"}, // narrow characters over the last cell
		{"\033[?7l", "\344\270\255\344\270\255"}, // double-width ones
	};
	for (const Case &c : cases) {
		char to[32];
		snprintf(to, sizeof(to), "%s\033[%u;%uH", c.mode, vc->vc_rows, vc->vc_cols - 1);
		line.write(to);
		display.putcs_widest_end = 0;
		display.putcs_cells = 0;
		line.write(c.text);
		KT_EXPECT(display.putcs_cells > 0);
		KT_EXPECT(display.putcs_widest_end <= static_cast<int>(vc->vc_cols));
		KT_EXPECT_EQ(vc->vc_x, vc->vc_cols - 1);
		KT_EXPECT_EQ(vc->vc_y, vc->vc_rows - 1);
	}
	line.write("\033[?7h");
}

namespace {

// A reader of a "bind" file in a thread of its own.
struct BindReader {
	char path[64];
	char text[16];
	long n;
	int done;
};

int read_bind_file(void *arg)
{
	auto *r = static_cast<BindReader *>(arg);
	r->n = ktest_read_file(r->path, r->text, sizeof(r->text) - 1);
	__atomic_store_n(&r->done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// A reader of "bind" waits for the console lock inside the file, and
// removing the file waits for its readers: unregistering with the lock
// held must not wait for the removal. The reader then sees the driver
// gone, and the device goes once the lock is let go.
KTEST(vt, unregistering_while_bind_is_read_does_not_deadlock)
{
	{
		ConsoleLockGuard guard;
		KT_ASSERT_EQ(do_take_over_console(&test_con, 49, 49, 0), 0);
	}
	bool registered = true;
	ScopeExit release([&registered] {
		if (!registered)
			return;
		ConsoleLockGuard guard;
		do_unbind_con_driver(&test_con, 49, 49, 0);
		do_unregister_con_driver(&test_con);
	});
	struct device *dev = con_driver_device(&test_con);
	KT_ASSERT(dev != nullptr);
	KtestSysfsMount sysfs("/kvt_sys");
	if (!sysfs.mounted())
		KT_SKIP("sysfs could not be mounted");
	static BindReader reader;
	reader = {};
	snprintf(reader.path, sizeof(reader.path), "/kvt_sys/class/vtconsole/%s/bind", dev_name(dev));
	char text[16] = {};
	KT_ASSERT(ktest_read_file(reader.path, text, sizeof(text) - 1) > 0);
	KT_EXPECT_STREQ(text, "1\n");

	struct task_struct *t;
	{
		ConsoleLockGuard guard;
		t = ktest_start_bound_thread(read_bind_file, &reader, "ktest-vt-bind", raw_smp_processor_id());
		KT_ASSERT(!IS_ERR(t));
		// Asleep in the file, waiting for the console lock.
		KT_EXPECT(ktest_wait_bounded([t] {
			return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) == TASK_UNINTERRUPTIBLE;
		}));
		KT_EXPECT_EQ(do_unbind_con_driver(&test_con, 49, 49, 0), 0);
		KT_EXPECT_EQ(do_unregister_con_driver(&test_con), 0);
		registered = false;
	}
	KT_EXPECT(ktest_wait_bounded([] { return __atomic_load_n(&reader.done, __ATOMIC_ACQUIRE) != 0; }));
	kthread_stop(t);
	put_task_struct(t);
	KT_EXPECT(reader.n > 0);
	KT_EXPECT_STREQ(reader.text, "0\n");
	flush_scheduled_work();
	KT_EXPECT(con_driver_device(&test_con) == nullptr);
	KT_EXPECT_EQ(ktest_read_file(reader.path, text, sizeof(text) - 1), -ENOENT);
}

// Any user may ask for the largest size on its own console line: a screen
// buffer past what the allocator gives is refused as a failed allocation,
// with no kernel warning and the console unchanged.
KTEST(vt, resize_past_the_allocator_fails_quietly)
{
	KtestOwnConsole sc(42);
	KT_ASSERT(sc.vc != nullptr);
	const bool warned_before = test_taint(TAINT_WARN);
	ConsoleLockGuard guard;
	const unsigned int cols = sc.vc->vc_cols, rows = sc.vc->vc_rows;
	KT_EXPECT_EQ(vc_resize(sc.vc, VC_RESIZE_MAXCOL, VC_RESIZE_MAXROW), -ENOMEM);
	KT_EXPECT_EQ(sc.vc->vc_cols, cols);
	KT_EXPECT_EQ(sc.vc->vc_rows, rows);
	if (!warned_before)
		KT_EXPECT(!test_taint(TAINT_WARN));
}
