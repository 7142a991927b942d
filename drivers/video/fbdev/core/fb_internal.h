// What the framebuffer core's files share among themselves.
#pragma once

struct fb_info;
struct list_head;

// When fb_info->mode is an entry of the mode list `dropped`, which is
// about to be freed, moves it to the equal entry of `kept` (null: none)
// or clears it; a current mode kept elsewhere stays.
void fb_retarget_mode(struct fb_info *fb_info, struct list_head *dropped, struct list_head *kept);
