// The EFI early console's drawing: text in the default font, white on
// black, into a 32-bit-a-pixel framebuffer reached one scan line at a time,
// wrapping long lines and scrolling one text row at the bottom.
#pragma once

#include <cstddef>
#include <cstdint>

namespace efi_early_printk_rules {

inline constexpr std::uint32_t WHITE = 0x00ffffff;
inline constexpr std::uint32_t BLACK = 0;

// What the console draws on: its size, and scan lines it maps and
// releases (map returns null when a line cannot be mapped).
//   std::uint32_t *map(std::uint32_t y); void unmap(std::uint32_t *line);
struct Geometry {
	std::uint32_t width, height; // pixels
	std::uint32_t font_width, font_height;
	const std::uint8_t *glyphs;  // 256 glyphs, one byte a row, leftmost pixel in bit 7
};

struct Cursor {
	std::uint32_t x, y;
};

// Scrolls the screen up by one font height and clears the new last row.
template <typename Fb>
void scroll(Fb &fb, const Geometry &g)
{
	const std::uint32_t bytes = g.width * 4;
	for (std::uint32_t y = 0; y + g.font_height < g.height; y++) {
		std::uint32_t *dst = fb.map(y);
		std::uint32_t *src = fb.map(y + g.font_height);
		if (dst && src)
			__builtin_memcpy(dst, src, bytes);
		if (src)
			fb.unmap(src);
		if (dst)
			fb.unmap(dst);
	}
	for (std::uint32_t y = g.height - g.font_height; y < g.height; y++) {
		std::uint32_t *line = fb.map(y);
		if (!line)
			continue;
		__builtin_memset(line, 0, bytes);
		fb.unmap(line);
	}
}

// Where the console starts: the last whole text row, after scrolling up
// once for every font height between that row and the bottom, so that
// the firmware's output stays visible above the new text.
template <typename Fb>
Cursor start(Fb &fb, const Geometry &g)
{
	Cursor c{0, g.height - g.height % g.font_height - g.font_height};
	for (std::uint32_t i = c.y; i < g.height; i += g.font_height)
		scroll(fb, g);
	return c;
}

// Draws count characters of text at the cursor.
template <typename Fb>
void write(Fb &fb, const Geometry &g, Cursor &c, const char *text, std::size_t count)
{
	if (g.width < g.font_width || g.height < g.font_height)
		return;
	while (count > 0) {
		std::size_t n = 0;
		while (n < count && text[n] != '\n' && text[n] != '\0')
			n++;
		const std::size_t room = (g.width - c.x) / g.font_width;
		if (n > room)
			n = room;
		for (std::uint32_t h = 0; h < g.font_height && n; h++) {
			std::uint32_t *line = fb.map(c.y + h);
			if (!line)
				return;
			for (std::size_t i = 0; i < n; i++) {
				const std::uint8_t bits =
					g.glyphs[static_cast<std::uint8_t>(text[i]) * g.font_height + h];
				std::uint32_t *px = line + c.x + i * g.font_width;
				for (int b = 0; b < 8; b++)
					px[b] = (bits & (0x80 >> b)) ? WHITE : BLACK;
			}
			fb.unmap(line);
		}
		c.x += static_cast<std::uint32_t>(n * g.font_width);
		text += n;
		count -= n;
		bool new_row = false;
		if (count > 0 && (*text == '\n' || *text == '\0')) {
			new_row = *text == '\n';
			text++;
			count--;
		}
		if (new_row || c.x + g.font_width > g.width) {
			c.x = 0;
			c.y += g.font_height;
		}
		if (c.y + g.font_height > g.height) {
			c.y -= g.font_height;
			scroll(fb, g);
		}
	}
}

// Only 32 bits a pixel are drawn.
constexpr bool depth_supported(std::uint32_t depth)
{
	return depth == 32;
}

// The screen the boot loader described fits its framebuffer: every scan
// line holds the width's 32-bit pixels and, when the size is given (in
// bytes, 0 for none), every line of the height lies within it. Drawing a
// screen that does not fit would write past the framebuffer.
constexpr bool screen_fits(std::uint32_t width, std::uint32_t height, std::uint32_t linelength, std::uint64_t size)
{
	return std::uint64_t(width) * 4 <= linelength &&
	       (!size || std::uint64_t(height) * linelength <= size);
}

} // namespace efi_early_printk_rules
