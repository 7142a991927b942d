// Colour maps: the four built-in palettes, allocation and release, copies
// between maps and to user memory, and programming a map into the
// hardware from the kernel or from a user request.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "fb_internal.h"
#include "fb_rules.h"

namespace {

// The default palettes. They are writable: fb_invert_cmaps complements
// them in place.
constinit u16 red2[] = {0x0000, 0xaaaa};
constinit u16 green2[] = {0x0000, 0xaaaa};
constinit u16 blue2[] = {0x0000, 0xaaaa};

constinit u16 red4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
constinit u16 green4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
constinit u16 blue4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};

// The classic text-mode palette: index bit 2 red, bit 1 green, bit 0
// blue at two-thirds intensity, index 6 brown; 8-15 the bright versions.
constinit u16 red8[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa};
constinit u16 green8[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa};
constinit u16 blue8[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa};

constinit u16 red16[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
			 0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
constinit u16 green16[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
			   0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
constinit u16 blue16[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
			  0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};

constinit struct fb_cmap default_2_colors = {0, 2, red2, green2, blue2, nullptr};
constinit struct fb_cmap default_4_colors = {0, 4, red4, green4, blue4, nullptr};
constinit struct fb_cmap default_8_colors = {0, 8, red8, green8, blue8, nullptr};
constinit struct fb_cmap default_16_colors = {0, 16, red16, green16, blue16, nullptr};

struct fb_cmap *const default_cmaps[] = {&default_2_colors, &default_4_colors, &default_8_colors,
					 &default_16_colors};

// A temporary map released when the scope ends.
class TemporaryCmap {
public:
	TemporaryCmap() = default;
	~TemporaryCmap() { fb_dealloc_cmap(&map_); }
	TemporaryCmap(const TemporaryCmap &) = delete;
	TemporaryCmap &operator=(const TemporaryCmap &) = delete;
	struct fb_cmap *get() { return &map_; }

private:
	struct fb_cmap map_ = {};
};

} // namespace

extern "C" void fb_dealloc_cmap(struct fb_cmap *cmap)
{
	kfree(cmap->red);
	kfree(cmap->green);
	kfree(cmap->blue);
	kfree(cmap->transp);
	cmap->red = cmap->green = cmap->blue = cmap->transp = nullptr;
	cmap->start = cmap->len = 0;
}
EXPORT_SYMBOL(fb_dealloc_cmap);

extern "C" int fb_alloc_cmap_gfp(struct fb_cmap *cmap, int len, int transp, gfp_t flags)
{
	if (len < 0)
		return -EINVAL;
	size_t size = size_t(len) * sizeof(u16);
	if (cmap->len != u32(len)) {
		fb_dealloc_cmap(cmap);
		if (!len)
			return 0;
		cmap->red = static_cast<u16 *>(kmalloc(size, flags));
		cmap->green = static_cast<u16 *>(kmalloc(size, flags));
		cmap->blue = static_cast<u16 *>(kmalloc(size, flags));
		if (transp)
			cmap->transp = static_cast<u16 *>(kmalloc(size, flags));
		if (!cmap->red || !cmap->green || !cmap->blue || (transp && !cmap->transp)) {
			fb_dealloc_cmap(cmap);
			return -ENOMEM;
		}
	}
	cmap->start = 0;
	cmap->len = u32(len);
	int ret = fb_copy_cmap(fb_default_cmap(len), cmap);
	if (ret)
		fb_dealloc_cmap(cmap);
	return ret;
}
EXPORT_SYMBOL(fb_alloc_cmap_gfp);

// Drivers call this from probe, where sleeping may not be allowed.
extern "C" int fb_alloc_cmap(struct fb_cmap *cmap, int len, int transp)
{
	return fb_alloc_cmap_gfp(cmap, len, transp, GFP_ATOMIC);
}
EXPORT_SYMBOL(fb_alloc_cmap);

extern "C" int fb_copy_cmap(const struct fb_cmap *from, struct fb_cmap *to)
{
	fb_rules::CmapOverlap o = fb_rules::cmap_overlap(from->start, from->len, to->start, to->len);
	if (o.count <= 0)
		return -EINVAL;
	size_t size = size_t(o.count) * sizeof(u16);
	// A map may be copied onto itself (fb_set_cmap of the current map).
	memmove(to->red + o.to_offset, from->red + o.from_offset, size);
	memmove(to->green + o.to_offset, from->green + o.from_offset, size);
	memmove(to->blue + o.to_offset, from->blue + o.from_offset, size);
	if (from->transp && to->transp)
		memmove(to->transp + o.to_offset, from->transp + o.from_offset, size);
	return 0;
}
EXPORT_SYMBOL(fb_copy_cmap);

extern "C" int fb_cmap_to_user(const struct fb_cmap *from, struct fb_cmap_user *to)
{
	fb_rules::CmapOverlap o = fb_rules::cmap_overlap(from->start, from->len, to->start, to->len);
	if (o.count <= 0)
		return -EINVAL;
	size_t size = size_t(o.count) * sizeof(u16);
	if (copy_to_user(to->red + o.to_offset, from->red + o.from_offset, size) ||
	    copy_to_user(to->green + o.to_offset, from->green + o.from_offset, size) ||
	    copy_to_user(to->blue + o.to_offset, from->blue + o.from_offset, size))
		return -EFAULT;
	if (from->transp && to->transp &&
	    copy_to_user(to->transp + o.to_offset, from->transp + o.from_offset, size))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(fb_cmap_to_user);

extern "C" int fb_set_cmap(struct fb_cmap *cmap, struct fb_info *info)
{
	struct fb_ops *ops = info->fbops;
	if (s32(cmap->start) < 0 || !ops || (!ops->fb_setcolreg && !ops->fb_setcmap))
		return -EINVAL;
	if (ops->fb_setcmap) {
		int rc = ops->fb_setcmap(cmap, info);
		if (rc)
			return rc;
	} else {
		for (u32 i = 0; i < cmap->len; i++) {
			unsigned transp = cmap->transp ? cmap->transp[i] : 0xffff;
			// A refused entry ends the programming, not the call.
			if (ops->fb_setcolreg(cmap->start + i, cmap->red[i], cmap->green[i], cmap->blue[i], transp,
					      info))
				break;
		}
	}
	fb_copy_cmap(cmap, &info->cmap);
	return 0;
}
EXPORT_SYMBOL(fb_set_cmap);

extern "C" int fb_set_user_cmap(struct fb_cmap_user *cmap, struct fb_info *info)
{
	// Twice the length must fit in a signed 32-bit number.
	if (cmap->len >= (1u << 30))
		return -E2BIG;
	TemporaryCmap umap;
	int rc = fb_alloc_cmap_gfp(umap.get(), int(cmap->len), cmap->transp != nullptr, GFP_KERNEL);
	if (rc)
		return rc;
	struct fb_cmap *map = umap.get();
	size_t size = size_t(cmap->len) * sizeof(u16);
	if (copy_from_user(map->red, cmap->red, size) || copy_from_user(map->green, cmap->green, size) ||
	    copy_from_user(map->blue, cmap->blue, size) ||
	    (cmap->transp && copy_from_user(map->transp, cmap->transp, size)))
		return -EFAULT;
	map->start = cmap->start;
	FbInfoLockGuard lock(info);
	if (!lock.held())
		return -ENODEV;
	return fb_set_cmap(map, info);
}

extern "C" const struct fb_cmap *fb_default_cmap(int len)
{
	if (len <= 2)
		return &default_2_colors;
	if (len <= 4)
		return &default_4_colors;
	if (len <= 8)
		return &default_8_colors;
	return &default_16_colors;
}
EXPORT_SYMBOL(fb_default_cmap);

void fb_invert_cmap(struct fb_cmap *map)
{
	for (u32 i = 0; i < map->len; i++) {
		map->red[i] = u16(~map->red[i]);
		map->green[i] = u16(~map->green[i]);
		map->blue[i] = u16(~map->blue[i]);
	}
}

extern "C" void fb_invert_cmaps(void)
{
	for (struct fb_cmap *map : default_cmaps)
		fb_invert_cmap(map);
}
EXPORT_SYMBOL(fb_invert_cmaps);
