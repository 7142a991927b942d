// Choosing among the built-in console fonts.
#include <varno/export.h>
#include <varno/font.h>
#include <varno/string.h>

namespace {

constinit const struct font_desc *const fonts[] = {
	&font_vga_8x8,
	&font_vga_8x16,
};

} // namespace

extern "C" const struct font_desc *find_font(const char *name)
{
	for (const struct font_desc *f : fonts) {
		if (!strcmp(f->name, name))
			return f;
	}
	return nullptr;
}
EXPORT_SYMBOL(find_font);

// Each font scores its preference, plus 1000 when its height suits the
// screen (at most 8 pixels exactly when the screen is under 400 lines),
// plus 1000 when the display can draw its size. The first best wins.
extern "C" const struct font_desc *get_default_font(int, int yres, u32 font_w, u32 font_h)
{
	const struct font_desc *best = nullptr;
	int best_score = -10000;

	for (const struct font_desc *f : fonts) {
		int score = f->pref;
		if ((yres < 400) == (f->height <= 8))
			score += 1000;
		if ((font_w & (1U << (f->width - 1))) && (font_h & (1U << (f->height - 1))))
			score += 1000;
		if (score > best_score) {
			best_score = score;
			best = f;
		}
	}
	return best;
}
EXPORT_SYMBOL(get_default_font);
