// What the framebuffer core's files share among themselves.
#pragma once

struct fb_cmap;
struct fb_info;
struct list_head;

// When fb_info->mode is an entry of the mode list `dropped`, which is
// about to be freed, moves it to the equal entry of `kept` (null: none)
// or clears it; a current mode kept elsewhere stays.
void fb_retarget_mode(struct fb_info *fb_info, struct list_head *dropped, struct list_head *kept);

// Replaces every red, green and blue value of `map` by its complement;
// fb_invert_cmaps does it to each default palette.
void fb_invert_cmap(struct fb_cmap *map);
