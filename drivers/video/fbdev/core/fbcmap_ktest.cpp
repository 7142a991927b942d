// Colour maps: allocation filled from the default palettes, copies over
// the shared indices only, release on a zero length, programming a map
// into a driver and the drivers that cannot take one, and the inverted
// palettes.
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/ktest.h>
#include <varno/ktest_fb.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "fb_internal.h"

namespace {

// A map released at the end of the test.
struct HeldCmap {
	struct fb_cmap map = {};
	~HeldCmap() { fb_dealloc_cmap(&map); }
};

} // namespace

KTEST(fbcmap, a_long_map_starts_with_the_sixteen_colour_palette)
{
	HeldCmap c;
	KT_ASSERT_EQ(fb_alloc_cmap(&c.map, 256, 0), 0);
	KT_EXPECT_EQ(c.map.len, 256u);
	KT_EXPECT_EQ(c.map.start, 0u);
	KT_EXPECT(c.map.transp == nullptr);
	const struct fb_cmap *def = fb_default_cmap(16);
	KT_EXPECT(memcmp(c.map.red, def->red, 16 * sizeof(u16)) == 0);
	KT_EXPECT(memcmp(c.map.green, def->green, 16 * sizeof(u16)) == 0);
	KT_EXPECT(memcmp(c.map.blue, def->blue, 16 * sizeof(u16)) == 0);
	// Brown, and bright white.
	KT_EXPECT_EQ(c.map.green[6], 0x5555);
	KT_EXPECT_EQ(c.map.red[15], 0xffff);

	// The same length again keeps the arrays.
	u16 *red = c.map.red;
	KT_ASSERT_EQ(fb_alloc_cmap_gfp(&c.map, 256, 0, GFP_KERNEL), 0);
	KT_EXPECT(c.map.red == red);

	HeldCmap t;
	KT_ASSERT_EQ(fb_alloc_cmap(&t.map, 4, 1), 0);
	KT_EXPECT(t.map.transp != nullptr);
}

KTEST(fbcmap, default_maps_follow_the_length)
{
	struct Case {
		int len;
		u32 entries;
	};
	const Case cases[] = {{0, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {256, 16}};
	for (const Case &c : cases)
		KT_EXPECT_EQ(fb_default_cmap(c.len)->len, c.entries);
}

KTEST(fbcmap, copies_cover_only_the_shared_indices)
{
	HeldCmap from, to, far;
	KT_ASSERT_EQ(fb_alloc_cmap(&from.map, 4, 0), 0);
	KT_ASSERT_EQ(fb_alloc_cmap(&to.map, 12, 0), 0);
	KT_ASSERT_EQ(fb_alloc_cmap(&far.map, 4, 0), 0);
	from.map.start = 10;
	for (int i = 0; i < 4; i++)
		from.map.red[i] = u16(0x1000 + i);
	to.map.red[9] = to.map.red[10] = to.map.red[11] = 0;
	KT_EXPECT_EQ(fb_copy_cmap(&from.map, &to.map), 0);
	KT_EXPECT_EQ(to.map.red[9], 0);
	KT_EXPECT_EQ(to.map.red[10], 0x1000);
	KT_EXPECT_EQ(to.map.red[11], 0x1001);

	far.map.start = 20;
	KT_EXPECT_EQ(fb_copy_cmap(&from.map, &far.map), -EINVAL);
}

KTEST(fbcmap, a_zero_length_releases_a_map_and_is_refused_for_an_empty_one)
{
	HeldCmap c;
	KT_EXPECT_EQ(fb_alloc_cmap(&c.map, 0, 0), -EINVAL);
	KT_ASSERT_EQ(fb_alloc_cmap(&c.map, 16, 1), 0);
	KT_EXPECT_EQ(fb_alloc_cmap(&c.map, 0, 0), 0);
	KT_EXPECT(c.map.red == nullptr && c.map.green == nullptr && c.map.blue == nullptr &&
		  c.map.transp == nullptr);
	KT_EXPECT_EQ(c.map.len, 0u);
}

KTEST(fbcmap, setting_a_map_programs_the_driver_and_becomes_current)
{
	KtestFramebuffer fb;
	KT_ASSERT(fb.ok());
	struct fb_info *info = fb.info();
	HeldCmap c;
	KT_ASSERT_EQ(fb_alloc_cmap(&c.map, 2, 0), 0);
	c.map.start = 3;
	c.map.red[0] = 0xabcd;
	c.map.blue[1] = 0x1234;
	KT_EXPECT_EQ(fb_set_cmap(&c.map, info), 0);
	KT_EXPECT_EQ(fb.driver()->setcolreg_calls, 2);
	KT_EXPECT_EQ(fb.driver()->palette[3][0], 0xabcd);
	KT_EXPECT_EQ(fb.driver()->palette[4][2], 0x1234);
	KT_EXPECT_EQ(info->cmap.red[3], 0xabcd);

	// A start that is negative as a signed number is refused.
	c.map.start = 0x80000000u;
	KT_EXPECT_EQ(fb_set_cmap(&c.map, info), -EINVAL);

	// A driver that takes no colour map.
	struct fb_ops no_palette = *info->fbops;
	no_palette.fb_setcolreg = nullptr;
	struct fb_ops *ops = info->fbops;
	info->fbops = &no_palette;
	c.map.start = 0;
	KT_EXPECT_EQ(fb_set_cmap(&c.map, info), -EINVAL);
	info->fbops = ops;
}

// On copies of the default palettes: inverting the palettes themselves
// would show inverted colours to a map allocated meanwhile elsewhere.
// fb_invert_cmaps applies this same inversion to each of them.
KTEST(fbcmap, inverting_complements_the_default_palettes)
{
	const int lengths[] = {2, 16};
	for (int len : lengths) {
		const struct fb_cmap *def = fb_default_cmap(len);
		HeldCmap copy;
		KT_ASSERT_EQ(fb_alloc_cmap(&copy.map, len, 0), 0);
		KT_ASSERT_EQ(fb_copy_cmap(def, &copy.map), 0);
		fb_invert_cmap(&copy.map);
		for (u32 i = 0; i < copy.map.len; i++) {
			KT_EXPECT_EQ(copy.map.red[i], u16(~def->red[i]));
			KT_EXPECT_EQ(copy.map.green[i], u16(~def->green[i]));
			KT_EXPECT_EQ(copy.map.blue[i], u16(~def->blue[i]));
		}
		fb_invert_cmap(&copy.map);
		KT_EXPECT(memcmp(copy.map.red, def->red, copy.map.len * sizeof(u16)) == 0);
	}
	// The two-colour palette: black and grey become white and dark grey.
	HeldCmap two;
	KT_ASSERT_EQ(fb_alloc_cmap(&two.map, 2, 0), 0);
	fb_invert_cmap(&two.map);
	KT_EXPECT_EQ(two.map.red[0], 0xffff);
	KT_EXPECT_EQ(two.map.red[1], 0x5555);
}
