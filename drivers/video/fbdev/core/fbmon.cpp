// Monitors: EDID blocks checked, repaired and decoded into struct
// fb_monspecs with a mode database, the modes of CEA extensions, the
// monitor-limit test of a mode, and GTF and CVT timings. The arithmetic is
// in fbmon_rules.h; this file allocates the mode arrays and prints.
//
// The mode arrays handed out (fb_monspecs.modedb) belong to the caller,
// who frees them with fb_destroy_modedb.
#include <asm/setup.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "fbmon_rules.h"

namespace {

using namespace fbmon_rules;

// Repairs a block of a monitor known to be broken, saying so; both tests
// below run it first.
void repair_edid(u8 *edid)
{
	u32 fix = needed_fix(edid);
	if (!fix)
		return;
	u8 name[4] = {};
	manufacturer_name(edid, name);
	pr_default("fbmon: The EDID Block of Manufacturer: %s Model: 0x%x is known to be broken,\n",
		   reinterpret_cast<const char *>(name), product_code(edid));
	switch (fix) {
	case edid_fix::header:
		pr_default("fbmon: trying a header reconstruct\n");
		break;
	case edid_fix::input:
		pr_default("fbmon: trying to fix input type\n");
		break;
	case edid_fix::timings:
		pr_default("fbmon: trying to fix monitor timings\n");
		break;
	default:
		break;
	}
	apply_fix(edid, fix);
}

bool edid_sum_is_zero(u8 *edid)
{
	repair_edid(edid);
	return checksum_ok(edid);
}

bool edid_header_is_valid(u8 *edid)
{
	repair_edid(edid);
	return header_matches(edid);
}

bool edid_is_valid(u8 *edid)
{
	return edid && edid_sum_is_zero(edid) && edid_header_is_valid(edid);
}

// The mode database of a base block, in an array of its exact size (the
// full room when that allocation fails); null without modes.
struct fb_videomode *fb_create_modedb(const u8 *edid, u32 *count)
{
	*count = 0;
	auto *room = static_cast<struct fb_videomode *>(kcalloc(MODEDB_ROOM, sizeof(struct fb_videomode), GFP_KERNEL));
	if (!room)
		return nullptr;
	unsigned int found = create_modedb(edid, vesa_modes, vesa_mode_count, room);
	if (!found) {
		kfree(room);
		return nullptr;
	}
	*count = found;
	auto *exact = static_cast<struct fb_videomode *>(kmalloc(found * sizeof(struct fb_videomode), GFP_KERNEL));
	if (!exact)
		return room;
	memcpy(exact, room, found * sizeof(struct fb_videomode));
	kfree(room);
	return exact;
}

} // namespace

extern "C" const unsigned char *fb_firmware_edid(struct device *device)
{
	if (!device || device->bus != &pci_bus_type)
		return nullptr;
	struct pci_dev *dev = to_pci_dev(device);
	if ((dev->class_ >> 16) != 0x03 || !(dev->resource[PCI_ROM_RESOURCE].flags & RESF_ROM_SHADOW))
		return nullptr;
	return edid_info;
}
EXPORT_SYMBOL(fb_firmware_edid);

extern "C" void fb_destroy_modedb(struct fb_videomode *modedb)
{
	kfree(modedb);
}
EXPORT_SYMBOL(fb_destroy_modedb);

extern "C" int fb_parse_edid(unsigned char *edid, struct fb_var_screeninfo *var)
{
	if (!edid_is_valid(edid) || !parse_edid(edid, *var))
		return 1;
	return 0;
}
EXPORT_SYMBOL(fb_parse_edid);

extern "C" void fb_edid_to_monspecs(unsigned char *edid, struct fb_monspecs *specs)
{
	if (!specs || !edid_is_valid(edid))
		return;
	bool range = decode_monspecs(edid, *specs);
	if (edid[FEATURE_SUPPORT] & 0x1)
		pr_default("      Display is GTF capable\n");
	u32 count = 0;
	specs->modedb = fb_create_modedb(edid, &count);
	specs->modedb_len = count;
	finish_monspecs(*specs, range, specs->modedb, count);
}
EXPORT_SYMBOL(fb_edid_to_monspecs);

extern "C" void fb_edid_add_monspecs(unsigned char *edid, struct fb_monspecs *specs)
{
	// The bare checksum test, without the base block's repairs: an
	// extension's bytes 8 to 11 are data blocks, not a manufacturer and
	// model. Data that happened to name a broken monitor would have a
	// repair write into the extension: a header over its tag, or a range
	// descriptor over its data blocks or timings with a checksum made to
	// pass.
	if (!edid || !specs || !checksum_ok(edid) || !is_cea_extension(edid))
		return;

	cea_contents contents = read_cea_extension(
		edid, [](unsigned int tag, unsigned int len) { pr_debug("Data block %u of %u bytes\n", tag, len); },
		[](u8 code, bool native) { pr_debug("N%sative mode #%d\n", native ? "" : "on-n", code); });
	// The HDMI bit is set with the modes, or alone when there are none:
	// a failed allocation leaves specs as it was.
	u16 misc = contents.hdmi ? static_cast<u16>(specs->misc | fb_misc::hdmi) : specs->misc;
	if (!contents.svd_count && !contents.timing_count) {
		specs->misc = misc;
		return;
	}

	// A length without an array counts as no modes.
	u32 old_count = specs->modedb ? specs->modedb_len : 0;
	u32 total = old_count + contents.timing_count + contents.svd_count;
	auto *modes = static_cast<struct fb_videomode *>(kcalloc(total, sizeof(struct fb_videomode), GFP_KERNEL));
	if (!modes)
		return;
	if (old_count)
		memcpy(modes, specs->modedb, old_count * sizeof(struct fb_videomode));
	unsigned int n = old_count;

	bool first = true;
	for_each_cea_timing(edid, [&](const u8 *timing) {
		struct fb_videomode mode = detailed_timing_mode(timing);
		if (first)
			mode.flag |= fb_mode_source::preferred;
		first = false;
		pr_debug("Adding %ux%u@%u\n", mode.xres, mode.yres, mode.refresh);
		modes[n++] = mode;
	});

	for (unsigned int i = 0; i < contents.svd_count; i++, n++) {
		u8 code = contents.svd[i];
		switch (classify_svd(code, cea_modes, cea_mode_count)) {
		case svd_kind::reserved:
			pr_warn("Reserved SVD code %d\n", code);
			break;
		case svd_kind::unimplemented:
			pr_warn("Unimplemented SVD code %d\n", code);
			break;
		case svd_kind::mode:
			modes[n] = cea_modes[code];
			pr_debug("Adding SVD #%d: %ux%u@%u\n", code, modes[n].xres, modes[n].yres, modes[n].refresh);
			break;
		}
	}

	kfree(specs->modedb);
	specs->modedb = modes;
	specs->modedb_len = total;
	specs->misc = misc;
}
EXPORT_SYMBOL(fb_edid_add_monspecs);

extern "C" int fb_validate_mode(const struct fb_var_screeninfo *var, struct fb_info *info)
{
	return validate_mode(*var, limits_of(info ? &info->monspecs : nullptr));
}
EXPORT_SYMBOL(fb_validate_mode);

extern "C" int fb_get_mode(int flags, u32 val, struct fb_var_screeninfo *var, struct fb_info *info)
{
	return get_mode(flags, val, *var, info ? &info->monspecs : nullptr);
}
EXPORT_SYMBOL(fb_get_mode);

extern "C" int fb_find_mode_cvt(struct fb_videomode *mode, int margins, int rb)
{
	cvt_result result = find_mode_cvt(*mode, margins != 0, rb != 0);
	// In rising bit order, which is the order the notes were found in.
	if (result.notes & cvt_note_refresh)
		pr_info("fbcvt: Refresh rate not CVT standard\n");
	if (result.notes & cvt_note_reduced_refresh)
		pr_info("fbcvt: 60Hz refresh rate advised for reduced blanking\n");
	if (result.notes & cvt_note_aspect)
		pr_info("fbcvt: Aspect ratio not CVT standard\n");
	if (result.notes & cvt_note_invalid)
		pr_info("fbcvt: Invalid input parameters\n");
	if (result.status)
		return result.status;
	pr_info("%s\n", result.name);
	return 0;
}
EXPORT_SYMBOL(fb_find_mode_cvt);
