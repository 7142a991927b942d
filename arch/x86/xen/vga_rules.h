// The initial domain's console description, as the hypervisor passes it
// in the start-of-day page, turned into the boot block's screen
// information. Freestanding, so that host tests prove the routine the
// kernel runs.
#pragma once

#include <asm/bootparam.h>
#include <varno/types.h>
#include <varno/xen/interface/xen.h>

namespace xen_vga_rules {

// The bytes of the record each kind needs before its fields are read.
inline constexpr size_t TEXT_MODE_3_SIZE = 14;
inline constexpr size_t LFB_SIZE = 28;
inline constexpr size_t LFB_CAPS_SIZE = 32;
inline constexpr size_t LFB_ATTRS_SIZE = 34;

// Fills *si from the size bytes at info. The record is read only as far
// as its size reaches; anything shorter than its kind needs, or of an
// unknown kind, leaves the 80 x 25 colour text console preset.
inline void fill_screen_info(struct screen_info *si, const struct dom0_vga_console_info *info, size_t size)
{
	*si = {};
	si->orig_video_mode = 3;
	si->orig_video_isVGA = VIDEO_TYPE_VGA_TEXT;
	si->orig_video_lines = 25;
	si->orig_video_cols = 80;
	si->orig_video_ega_bx = 3;
	si->orig_video_points = 16;
	si->orig_y = 24;
	if (size < 1)
		return;
	switch (info->video_type) {
	case XEN_VGATYPE_TEXT_MODE_3:
		if (size < TEXT_MODE_3_SIZE)
			break;
		si->orig_video_lines = static_cast<u8>(info->u.text_mode_3.rows);
		si->orig_video_cols = static_cast<u8>(info->u.text_mode_3.columns);
		si->orig_x = static_cast<u8>(info->u.text_mode_3.cursor_x);
		si->orig_y = static_cast<u8>(info->u.text_mode_3.cursor_y);
		si->orig_video_points = info->u.text_mode_3.font_height;
		break;
	case XEN_VGATYPE_EFI_LFB:
	case XEN_VGATYPE_VESA_LFB:
		if (size < LFB_SIZE)
			break;
		si->orig_video_isVGA = VIDEO_TYPE_VLFB;
		si->lfb_width = info->u.vesa_lfb.width;
		si->lfb_height = info->u.vesa_lfb.height;
		si->lfb_depth = info->u.vesa_lfb.bits_per_pixel;
		si->lfb_base = info->u.vesa_lfb.lfb_base;
		si->lfb_size = info->u.vesa_lfb.lfb_size;
		si->lfb_linelength = info->u.vesa_lfb.bytes_per_line;
		si->red_pos = info->u.vesa_lfb.red_pos;
		si->red_size = info->u.vesa_lfb.red_size;
		si->green_pos = info->u.vesa_lfb.green_pos;
		si->green_size = info->u.vesa_lfb.green_size;
		si->blue_pos = info->u.vesa_lfb.blue_pos;
		si->blue_size = info->u.vesa_lfb.blue_size;
		si->rsvd_pos = info->u.vesa_lfb.rsvd_pos;
		si->rsvd_size = info->u.vesa_lfb.rsvd_size;
		if (info->video_type == XEN_VGATYPE_EFI_LFB) {
			si->orig_video_isVGA = VIDEO_TYPE_EFI;
			break;
		}
		if (size >= LFB_CAPS_SIZE)
			si->capabilities = info->u.vesa_lfb.gbl_caps;
		if (size >= LFB_ATTRS_SIZE)
			si->vesa_attributes = info->u.vesa_lfb.mode_attrs;
		break;
	default:
		break;
	}
}

} // namespace xen_vga_rules
