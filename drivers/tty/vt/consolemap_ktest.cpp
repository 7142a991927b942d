// Console character maps: consoles share identical Unicode maps and count
// them, a console that loads a different map gets a private copy first, a
// freed console gives its map back, a short read of a map still reports
// its size, a load on a console without a map is refused before its list
// is read, the inverse tables (rebuilt for every map when the user table
// is loaded), the user table and the keyboard conversions, and the DEC
// graphics set reaching the screen buffer.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_console.h>
#include <varno/ktest_files.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/tty.h>
#include <varno/uaccess.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>

#include <uapi/varno/kd.h>
#include <uapi/varno/termbits.h>

#include "consolemap_internal.h"

namespace {

using MapConsole = KtestOwnConsole;

unsigned long count_of(struct uni_pagedir *p)
{
	return p ? p->refcount : 0;
}

int glyph_of(struct vc_data *vc, long ucs)
{
	ConsoleLockGuard guard;
	return conv_uni_to_pc(vc, ucs);
}

// Puts the user table back as it was when made.
class SavedUserTable {
public:
	SavedUserTable() { ok_ = con_get_trans_new(saved_) == 0; }
	~SavedUserTable()
	{
		if (ok_)
			con_set_trans_new(saved_);
	}
	SavedUserTable(const SavedUserTable &) = delete;
	SavedUserTable &operator=(const SavedUserTable &) = delete;
	bool ok() const { return ok_; }

private:
	unsigned short saved_[256] = {};
	bool ok_ = false;
};

// A console line of its own, whose requests take their argument as a
// pointer.
class MapLine : public KtestConsoleLine {
public:
	using KtestConsoleLine::KtestConsoleLine;
	long ioctl(unsigned int cmd, const void *arg)
	{
		return KtestConsoleLine::ioctl(cmd, reinterpret_cast<unsigned long>(arg));
	}
};

unsigned int glyph_at(struct vc_data *vc, unsigned int row, unsigned int col)
{
	return reinterpret_cast<u16 *>(vc->vc_origin)[row * vc->vc_cols + col] & 0xFF;
}

} // namespace

KTEST(consolemap, new_consoles_share_the_default_map)
{
	KtestDummyConsoles dummy(50, 52);
	KT_ASSERT(dummy.ok());
	MapConsole a(50);
	KT_ASSERT(a.vc != nullptr);
	struct uni_pagedir *dflt = consolemap_default_map();
	KT_ASSERT(dflt != nullptr);
	KT_EXPECT(map_of(a.vc) == dflt);
	unsigned long before = count_of(dflt);
	{
		MapConsole b(51);
		KT_ASSERT(b.vc != nullptr);
		KT_EXPECT(map_of(b.vc) == dflt);
		KT_EXPECT_EQ(count_of(dflt), before + 1);
	}
	// The freed console gave its count back.
	KT_EXPECT_EQ(count_of(dflt), before);
	KT_EXPECT_EQ(glyph_of(a.vc, 0xFFFD), 0xFE);
	KT_EXPECT_EQ(glyph_of(a.vc, 0x00C0), 0x41);
	KT_EXPECT_EQ(glyph_of(a.vc, 0x263A), 0x01);
	KT_EXPECT_EQ(glyph_of(a.vc, 0xF041), 0x41);
	KT_EXPECT_EQ(glyph_of(a.vc, 0x200D), -2);
	KT_EXPECT_EQ(glyph_of(a.vc, 0x10000), -4);
	KT_EXPECT_EQ(glyph_of(a.vc, 0x0007), -1);
	KT_EXPECT_EQ(glyph_of(a.vc, 0x4E2D), -4);
}

KTEST(consolemap, the_same_user_map_is_shared_and_a_different_one_unshares)
{
	KernelAddrLimitGuard kernel_pointers;
	KtestDummyConsoles dummy(50, 52);
	KT_ASSERT(dummy.ok());
	MapConsole a(50);
	MapConsole b(51);
	KT_ASSERT(a.vc != nullptr && b.vc != nullptr);
	struct uni_pagedir *dflt = consolemap_default_map();
	unsigned long dflt_count = count_of(dflt);
	const struct unipair extra[] = {{0x0101, 0x61}, {0x0100, 0x41}};
	KT_ASSERT_EQ(con_set_unimap(a.vc, 2, const_cast<struct unipair *>(extra)), 0);
	// The shared default was copied before it was changed.
	struct uni_pagedir *pa = map_of(a.vc);
	KT_EXPECT(pa != dflt);
	KT_EXPECT_EQ(count_of(pa), 1ul);
	KT_EXPECT_EQ(count_of(dflt), dflt_count - 1);
	KT_EXPECT(consolemap_default_map() == dflt);
	KT_EXPECT_EQ(glyph_of(a.vc, 0x0101), 0x61);
	KT_EXPECT_EQ(glyph_of(a.vc, 0x00C1), 0x41); // copied from the default
	KT_EXPECT_EQ(glyph_of(b.vc, 0x0101), -4);

	// The same pairs on the other console: one map for both.
	KT_ASSERT_EQ(con_set_unimap(b.vc, 2, const_cast<struct unipair *>(extra)), 0);
	KT_EXPECT(map_of(b.vc) == pa);
	KT_EXPECT_EQ(count_of(pa), 2ul);
	KT_EXPECT_EQ(count_of(dflt), dflt_count - 2);

	// A different load gives the loading console a private copy.
	const struct unipair other[] = {{0x0102, 0x42}};
	KT_ASSERT_EQ(con_set_unimap(a.vc, 1, const_cast<struct unipair *>(other)), 0);
	KT_EXPECT(map_of(a.vc) != pa);
	KT_EXPECT(map_of(b.vc) == pa);
	KT_EXPECT_EQ(count_of(pa), 1ul);
	KT_EXPECT_EQ(glyph_of(a.vc, 0x0102), 0x42);
	KT_EXPECT_EQ(glyph_of(a.vc, 0x0101), 0x61);
	KT_EXPECT_EQ(glyph_of(b.vc, 0x0102), -4);

	// Nothing to load changes nothing; a bad list changes nothing either.
	KT_EXPECT_EQ(con_set_unimap(a.vc, 0, nullptr), 0);
	KT_EXPECT_EQ(con_set_unimap(a.vc, 1, nullptr), -EFAULT);
	KT_EXPECT_EQ(glyph_of(a.vc, 0x0102), 0x42);

	// Back to the default: shared again.
	{
		ConsoleLockGuard guard;
		KT_EXPECT_EQ(con_set_default_unimap(a.vc), 0);
		KT_EXPECT_EQ(con_set_default_unimap(b.vc), 0);
	}
	KT_EXPECT(map_of(a.vc) == dflt && map_of(b.vc) == dflt);
	KT_EXPECT_EQ(count_of(dflt), dflt_count);
}

KTEST(consolemap, a_freed_console_gives_its_map_back)
{
	KernelAddrLimitGuard kernel_pointers;
	KtestDummyConsoles dummy(50, 52);
	KT_ASSERT(dummy.ok());
	MapConsole a(50);
	MapConsole b(51);
	KT_ASSERT(a.vc != nullptr && b.vc != nullptr);
	const struct unipair pair[] = {{0x0103, 0x43}};
	KT_ASSERT_EQ(con_set_unimap(a.vc, 1, const_cast<struct unipair *>(pair)), 0);
	struct uni_pagedir *p = map_of(a.vc);
	{
		ConsoleLockGuard guard;
		KT_EXPECT_EQ(con_copy_unimap(b.vc, a.vc), 0);
		KT_EXPECT_EQ(con_copy_unimap(b.vc, a.vc), 0); // already shared: no second count
	}
	KT_EXPECT(map_of(b.vc) == p);
	KT_EXPECT_EQ(count_of(p), 2ul);
	a.release();
	KT_EXPECT_EQ(count_of(p), 1ul);
	KT_EXPECT_EQ(glyph_of(b.vc, 0x0103), 0x43);

	// A console without a map cannot be copied from, and loads nothing.
	MapConsole c(52);
	KT_ASSERT(c.vc != nullptr);
	{
		ConsoleLockGuard guard;
		con_free_unimap(b.vc);
	}
	KT_EXPECT(map_of(b.vc) == nullptr);
	const struct unipair more[] = {{0x0105, 0x45}};
	KT_EXPECT_EQ(con_set_unimap(b.vc, 1, const_cast<struct unipair *>(more)), -EINVAL);
	ConsoleLockGuard guard;
	KT_EXPECT_EQ(con_copy_unimap(c.vc, b.vc), -EINVAL);
	KT_EXPECT_EQ(conv_uni_to_pc(b.vc, 'A'), -3);
	KT_EXPECT_EQ(conv_uni_to_pc(b.vc, 0xF1FF), 0x1FF);
	KT_EXPECT_EQ(inverse_translate(b.vc, 0x41, 1), 0x41);
	KT_EXPECT_EQ(con_set_default_unimap(b.vc), 0);
	KT_EXPECT(map_of(b.vc) == consolemap_default_map());
}

KTEST(consolemap, a_short_read_of_a_map_reports_its_size)
{
	KernelAddrLimitGuard kernel_pointers;
	// Emptying the map of a console on a shared slot would empty every
	// console's map on that display.
	KtestDummyConsoles dummy(50, 52);
	KT_ASSERT(dummy.ok());
	MapConsole a(50);
	KT_ASSERT(a.vc != nullptr);
	struct unipair *pairs = static_cast<struct unipair *>(kzalloc(400 * sizeof(struct unipair), GFP_KERNEL));
	KT_ASSERT(pairs != nullptr);
	unsigned short total = 0;
	KT_EXPECT_EQ(con_get_unimap(a.vc, 3, &total, pairs), -ENOMEM);
	KT_EXPECT_EQ(total, 303);
	// In code-point order: U+0000, then the space and "!".
	KT_EXPECT_EQ(pairs[0].unicode, 0x0000);
	KT_EXPECT_EQ(pairs[0].fontpos, 0x00);
	KT_EXPECT_EQ(pairs[1].unicode, 0x0020);
	KT_EXPECT_EQ(pairs[2].unicode, 0x0021);
	KT_EXPECT_EQ(pairs[3].unicode, 0); // past the count: not written
	total = 0;
	KT_EXPECT_EQ(con_get_unimap(a.vc, 400, &total, pairs), 0);
	KT_EXPECT_EQ(total, 303);
	KT_EXPECT_EQ(pairs[302].unicode, 0xFFFD);
	KT_EXPECT_EQ(pairs[302].fontpos, 0xFE);
	// Pairs that cannot be written still leave the full count.
	total = 0;
	KT_EXPECT_EQ(con_get_unimap(a.vc, 4, &total, nullptr), -EFAULT);
	KT_EXPECT_EQ(total, 303);
	kfree(pairs);

	// Emptied: nothing to read, and characters fall back to their codes.
	KT_EXPECT_EQ(con_clear_unimap(a.vc, nullptr), 0);
	KT_EXPECT(map_of(a.vc) != consolemap_default_map());
	KT_EXPECT_EQ(con_get_unimap(a.vc, 0, &total, nullptr), 0);
	KT_EXPECT_EQ(total, 0);
	KT_EXPECT_EQ(glyph_of(a.vc, 'A'), -4);
}

KTEST(consolemap, inverse_tables_turn_glyphs_back)
{
	MapConsole a(50);
	KT_ASSERT(a.vc != nullptr);
	ConsoleLockGuard guard;
	KT_EXPECT_EQ(inverse_translate(a.vc, 600, 0), 0);
	KT_EXPECT_EQ(inverse_translate(a.vc, 600, 1), 0);
	KT_EXPECT_EQ(inverse_translate(a.vc, -1, 1), 0);
	// Glyph 0x41 shows "A" first (the accented letters come later).
	KT_EXPECT_EQ(inverse_translate(a.vc, 0x41, 1), 0x41);
	KT_EXPECT_EQ(inverse_translate(a.vc, 0xFE, 1), 0x25A0);
	KT_EXPECT_EQ(inverse_translate(a.vc, 0x84, 1), 0x00E4);
	// Through Latin-1, glyph 0x84 (a with diaeresis) is byte 0xE4.
	set_translate(LAT1_MAP, a.vc);
	KT_EXPECT_EQ(inverse_translate(a.vc, 0x84, 0), 0xE4);
	// Through the PC table every glyph is its own byte.
	set_translate(IBMPC_MAP, a.vc);
	KT_EXPECT_EQ(inverse_translate(a.vc, 0x84, 0), 0x84);
	KT_EXPECT_EQ(inverse_translate(a.vc, 0x01, 0), 0x01);
	// Through DEC graphics, glyph 0xC4 (a horizontal line) is "q".
	set_translate(GRAF_MAP, a.vc);
	KT_EXPECT_EQ(inverse_translate(a.vc, 0xC4, 0), 'q');
	set_translate(LAT1_MAP, a.vc);
}

KTEST(consolemap, the_user_table_and_the_keyboard_conversions)
{
	KernelAddrLimitGuard kernel_pointers;
	SavedUserTable saved;
	KT_ASSERT(saved.ok());
	unsigned char bytes[256];
	memset(bytes, 0x41, sizeof(bytes));
	KT_ASSERT_EQ(con_set_trans_old(bytes), 0);
	KT_EXPECT_EQ(conv_8bit_to_uni(0x41), 0x41u);
	KT_EXPECT_EQ(conv_8bit_to_uni(0x42), 0xF041u);
	KT_EXPECT_EQ(conv_uni_to_8bit(0xF041), 0);
	KT_EXPECT_EQ(conv_uni_to_8bit(0x41), 0x41);
	KT_EXPECT_EQ(conv_uni_to_8bit(0x42), -1);
	unsigned char back[256] = {};
	KT_ASSERT_EQ(con_get_trans_old(back), 0);
	KT_EXPECT_EQ(back[0], 0x41);
	KT_EXPECT_EQ(back[255], 0x41);

	unsigned short codes[256];
	for (int i = 0; i < 256; i++)
		codes[i] = static_cast<unsigned short>(i);
	codes[0x80] = 0x2500; // glyph 0xC4
	codes[0x81] = 0x4E2D; // no glyph
	KT_ASSERT_EQ(con_set_trans_new(codes), 0);
	unsigned short codes_back[256] = {};
	KT_ASSERT_EQ(con_get_trans_new(codes_back), 0);
	KT_EXPECT_EQ(memcmp(codes, codes_back, sizeof(codes)), 0);
	KT_ASSERT_EQ(con_get_trans_old(back), 0);
	KT_EXPECT_EQ(back[0x80], 0xC4);
	KT_EXPECT_EQ(back[0x81], 0);
	KT_EXPECT_EQ(back[0xE4], 0x84);
	KT_EXPECT_EQ(conv_8bit_to_uni(0x80), 0x2500u);
	KT_EXPECT_EQ(conv_uni_to_8bit(0x2500), 0x80);

	KT_EXPECT_EQ(con_set_trans_old(nullptr), -EFAULT);
	KT_EXPECT_EQ(con_set_trans_new(nullptr), -EFAULT);
	KT_EXPECT_EQ(con_get_trans_old(nullptr), -EFAULT);
	KT_EXPECT_EQ(con_get_trans_new(nullptr), -EFAULT);
}

KTEST(consolemap, designated_sets_reach_the_screen_buffer)
{
	KtestPrivateFiles files;
	SavedUserTable saved;
	KT_ASSERT(saved.ok());
	MapLine line("kttymap54", 53);
	KT_ASSERT(line.vc != nullptr);
	struct vc_data *vc = line.vc;
	// 8-bit input goes through the tables; UTF-8 input does not.
	line.write("\033%@\033[H");
	line.write("\033(0qx\033(Bq");
	KT_EXPECT_EQ(glyph_at(vc, 0, 0), 0xC4u); // U+2500
	KT_EXPECT_EQ(glyph_at(vc, 0, 1), 0xB3u); // U+2502
	KT_EXPECT_EQ(glyph_at(vc, 0, 2), static_cast<unsigned>('q'));
	// G1 is DEC graphics after a reset: SO selects it, SI goes back.
	line.write("\033[2H\016q\017q");
	KT_EXPECT_EQ(glyph_at(vc, 1, 0), 0xC4u);
	KT_EXPECT_EQ(glyph_at(vc, 1, 1), static_cast<unsigned>('q'));
	// Latin-1 byte 0xE4 is glyph 0x84 of the code page font.
	line.write("\033[3H\344");
	KT_EXPECT_EQ(glyph_at(vc, 2, 0), 0x84u);
	// The PC table shows BEL as its glyph.
	line.write("\033[4H\033[11m\007\033[10m");
	KT_EXPECT_EQ(glyph_at(vc, 3, 0), 0x07u);
	// The user table, designated with ESC ( K.
	unsigned short codes[256];
	for (int i = 0; i < 256; i++)
		codes[i] = static_cast<unsigned short>(0xF000 + i);
	codes['z'] = 0xF0AB;
	KT_ASSERT_EQ(con_set_trans_new(codes), 0);
	line.write("\033[5H\033(Kzy\033(B");
	KT_EXPECT_EQ(glyph_at(vc, 4, 0), 0xABu);
	KT_EXPECT_EQ(glyph_at(vc, 4, 1), static_cast<unsigned>('y'));
	// A character the font lacks shows the replacement glyph.
	line.write("\033%G\033[6H\344\270\255");
	KT_EXPECT_EQ(glyph_at(vc, 5, 0), 0xFEu);
	// Zero-width characters take no cell.
	line.write("\033[7H\342\200\215x");
	KT_EXPECT_EQ(glyph_at(vc, 6, 0), static_cast<unsigned>('x'));
	KT_EXPECT_EQ(vc->vc_x, 1u);
}

KTEST(consolemap, map_requests_on_a_console_line)
{
	KtestPrivateFiles files;
	SavedUserTable saved;
	KT_ASSERT(saved.ok());
	MapLine line("kttymap55", 54);
	KT_ASSERT(line.vc != nullptr);
	unsigned char bytes[256];
	KT_EXPECT_EQ(line.ioctl(GIO_SCRNMAP, bytes), 0);
	KT_EXPECT_EQ(bytes[0x41], 0x41);
	unsigned short codes[256];
	KT_EXPECT_EQ(line.ioctl(GIO_UNISCRNMAP, codes), 0);
	KT_EXPECT_EQ(line.ioctl(PIO_UNISCRNMAP, codes), 0);
	KT_EXPECT_EQ(line.ioctl(PIO_SCRNMAP, nullptr), -EFAULT);

	struct unipair pairs[4] = {};
	struct unimapdesc desc = {4, pairs};
	KT_EXPECT_EQ(line.ioctl(GIO_UNIMAP, &desc), -ENOMEM);
	KT_EXPECT_EQ(desc.entry_ct, 303);
	desc = {1, nullptr};
	KT_EXPECT_EQ(line.ioctl(GIO_UNIMAP, &desc), -EFAULT);
	struct unipair one = {0x0104, 0x44};
	desc = {1, &one};
	KT_EXPECT_EQ(line.ioctl(PIO_UNIMAP, &desc), 0);
	KT_EXPECT_EQ(glyph_of(line.vc, 0x0104), 0x44);
	struct unimapinit ui = {};
	KT_EXPECT_EQ(line.ioctl(PIO_UNIMAPCLR, &ui), 0);
	KT_EXPECT_EQ(glyph_of(line.vc, 0x0104), -4);
	KT_EXPECT_EQ(line.ioctl(PIO_UNIMAPCLR, nullptr), -EFAULT);
	KT_EXPECT_EQ(line.ioctl(PIO_FONTRESET, nullptr), -ENOSYS);
	ConsoleLockGuard guard;
	KT_EXPECT_EQ(con_set_default_unimap(line.vc), 0);
}

KTEST(consolemap, a_console_without_a_map_refuses_a_load_before_reading_it)
{
	KernelAddrLimitGuard kernel_pointers;
	MapConsole a(50);
	KT_ASSERT(a.vc != nullptr);
	{
		ConsoleLockGuard guard;
		con_free_unimap(a.vc);
	}
	// No map is reported before the bad list is looked at.
	KT_EXPECT_EQ(con_set_unimap(a.vc, 1, nullptr), -EINVAL);
	const struct unipair pair[] = {{0x0106, 0x46}};
	KT_EXPECT_EQ(con_set_unimap(a.vc, 1, const_cast<struct unipair *>(pair)), -EINVAL);
	KT_EXPECT(map_of(a.vc) == nullptr);
	// With a map again, the bad list is the fault.
	{
		ConsoleLockGuard guard;
		KT_ASSERT_EQ(con_set_default_unimap(a.vc), 0);
	}
	KT_EXPECT_EQ(con_set_unimap(a.vc, 1, nullptr), -EFAULT);
	KT_EXPECT(map_of(a.vc) == consolemap_default_map());
}

namespace {

// The glyph's character through the user table, on `vc`.
u16 shown_through_user_table(struct vc_data *vc, int glyph)
{
	ConsoleLockGuard guard;
	set_translate(USER_MAP, vc);
	u16 c = inverse_translate(vc, glyph, 0);
	set_translate(LAT1_MAP, vc);
	return c;
}

// The user table with byte c naming glyph c, except `z` naming `code`.
int load_user_table_with(unsigned char z, unsigned short code)
{
	unsigned short codes[256];
	for (int i = 0; i < 256; i++)
		codes[i] = static_cast<unsigned short>(0xF000 + i);
	codes[z] = code;
	return con_set_trans_new(codes);
}

} // namespace

KTEST(consolemap, a_loaded_user_table_rebuilds_its_inverse)
{
	KernelAddrLimitGuard kernel_pointers;
	SavedUserTable saved;
	KT_ASSERT(saved.ok());
	MapConsole a(50);
	KT_ASSERT(a.vc != nullptr);
	KT_ASSERT_EQ(load_user_table_with('z', 0xF000 + 'z'), 0);
	KT_EXPECT_EQ(shown_through_user_table(a.vc, 0xC4), 0xC4);
	KT_EXPECT_EQ(shown_through_user_table(a.vc, 'z'), 'z');

	// "z" now stands for U+2500, glyph 0xC4 of the default map: that
	// glyph reads back as "z", and nothing shows glyph "z" any more.
	KT_ASSERT_EQ(load_user_table_with('z', 0x2500), 0);
	KT_EXPECT_EQ(shown_through_user_table(a.vc, 0xC4), 'z');
	KT_EXPECT_EQ(shown_through_user_table(a.vc, 'z'), 0);
	KT_EXPECT_EQ(shown_through_user_table(a.vc, 'y'), 'y');

	// The old form: byte "q" names glyph 0xC4.
	unsigned char bytes[256];
	for (int i = 0; i < 256; i++)
		bytes[i] = static_cast<unsigned char>(i);
	bytes['q'] = 0xC4;
	KT_ASSERT_EQ(con_set_trans_old(bytes), 0);
	KT_EXPECT_EQ(shown_through_user_table(a.vc, 0xC4), 'q');
	KT_EXPECT_EQ(shown_through_user_table(a.vc, 'q'), 0);
	KT_EXPECT_EQ(shown_through_user_table(a.vc, 'z'), 'z');
}

KTEST(consolemap, a_loaded_user_table_rebuilds_the_inverse_of_every_map)
{
	KernelAddrLimitGuard kernel_pointers;
	SavedUserTable saved;
	KT_ASSERT(saved.ok());
	MapConsole a(50);
	MapConsole b(51);
	KT_ASSERT(a.vc != nullptr && b.vc != nullptr);
	if (a.vc->vc_uni_pagedir_loc == b.vc->vc_uni_pagedir_loc)
		KT_SKIP("the display gives all its consoles one map");
	// b gets an empty map of its own: only the direct zone shows glyphs.
	KT_ASSERT_EQ(con_clear_unimap(b.vc, nullptr), 0);
	KT_ASSERT(map_of(a.vc) != map_of(b.vc));
	KT_ASSERT_EQ(load_user_table_with('z', 0xF000 + 'z'), 0);
	KT_EXPECT_EQ(shown_through_user_table(b.vc, 'z'), 'z');
	KT_ASSERT_EQ(load_user_table_with('z', 0x2500), 0);
	KT_EXPECT_EQ(shown_through_user_table(a.vc, 0xC4), 'z');
	// b's map lacks U+2500: glyph 0xC4 is still byte 0xC4's, and "z"
	// shows nothing.
	KT_EXPECT_EQ(shown_through_user_table(b.vc, 0xC4), 0xC4);
	KT_EXPECT_EQ(shown_through_user_table(b.vc, 'z'), 0);
}
