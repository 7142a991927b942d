// The console character maps. A received 8-bit character goes through one
// of four translation tables to a code point, and the code point through
// the console's Unicode map to a glyph of its font. Consoles that load the
// same Unicode map share one copy, counted in its refcount; the inverse
// tables turn glyphs back into characters for the selection and the
// screen readers.
//
// Everything here is guarded by the console lock: the maps, their counts,
// `dflt`, `inv_translate` and the user table. Allocations may sleep, which
// the console lock allows. The keyboard reads single entries of the user
// table without it, so the user table's entries are stored and read
// whole (WRITE_ONCE/READ_ONCE); during a reload it may see a mix of old
// and new entries, never a torn one.
#include <varno/bug.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/vt_kern.h>

#include <uapi/varno/kd.h>

#include "consolemap_internal.h"

namespace rules = consolemap_rules;

// Tables 0-2 never change; table 3 is the user table.
static constinit rules::Translations translations = rules::make_translations();

// Per console number, the table last chosen with set_translate.
static constinit int inv_translate[MAX_NR_CONSOLES];

// The map last built as default, or none. Cleared whenever that map is
// emptied, released or changed in place, so that it always holds exactly
// the default pairs.
static constinit struct uni_pagedir *dflt;

static constexpr size_t SECOND_LEVEL_BYTES = rules::PAGE_SLOTS * sizeof(u16 *);
static constexpr size_t THIRD_LEVEL_BYTES = rules::PAGE_GLYPHS * sizeof(u16);
static_assert(SECOND_LEVEL_BYTES == 256 && THIRD_LEVEL_BYTES == 128);
static constexpr size_t INVERSE_BYTES = rules::GLYPHS;
static constexpr size_t INVERSE_UNICODE_BYTES = rules::GLYPHS * sizeof(u16);

static void assert_console_locked()
{
	WARN_ON(!is_console_locked() && !oops_in_progress);
}

// Calls fn(code point, glyph) for every entry of `p` that is not 0xFFFF,
// in ascending code-point order.
template <typename Fn>
static void for_each_pair(const struct uni_pagedir *p, Fn fn)
{
	for (int i = 0; i < rules::DIR_SLOTS; i++) {
		u16 **p1 = p->uni_pgdir[i];
		if (!p1)
			continue;
		for (int j = 0; j < rules::PAGE_SLOTS; j++) {
			const u16 *p2 = p1[j];
			if (!p2)
				continue;
			for (int k = 0; k < rules::PAGE_GLYPHS; k++)
				if (p2[k] != rules::NO_GLYPH)
					fn(rules::code_point(i, j, k), p2[k]);
		}
	}
}

// The console's table `i` read backwards: glyph to 8-bit character.
static void set_inverse_transl(struct vc_data *conp, struct uni_pagedir *p, int i)
{
	unsigned char *q = p->inverse_translations[i];
	if (!q) {
		q = static_cast<unsigned char *>(kmalloc(INVERSE_BYTES, GFP_KERNEL));
		if (!q)
			return;
		p->inverse_translations[i] = q;
	}
	memset(q, 0, INVERSE_BYTES);
	const u16 *t = translations[i];
	for (int j = 0; j < 256; j++)
		rules::add_inverse(q, conv_uni_to_pc(conp, t[j]), static_cast<unsigned char>(j));
}

static void set_inverse_trans_unicode(struct vc_data *, struct uni_pagedir *p)
{
	u16 *q = p->inverse_trans_unicode;
	if (!q) {
		q = static_cast<u16 *>(kmalloc(INVERSE_UNICODE_BYTES, GFP_KERNEL));
		if (!q)
			return;
		p->inverse_trans_unicode = q;
	}
	memset(q, 0, INVERSE_UNICODE_BYTES);
	for_each_pair(p, [q](u16 unicode, u16 glyph) { rules::add_inverse(q, glyph, unicode); });
}

static void set_all_inverses(struct vc_data *conp, struct uni_pagedir *p)
{
	for (int i = 0; i < rules::TRANSLATION_TABLES; i++)
		set_inverse_transl(conp, p, i);
	set_inverse_trans_unicode(conp, p);
}

extern "C" unsigned short *set_translate(int m, struct vc_data *vc)
{
	inv_translate[vc->vc_num] = m;
	return translations[m];
}

extern "C" int conv_uni_to_pc(struct vc_data *conp, long ucs)
{
	const struct uni_pagedir *p = map_of(conp);
	return rules::uni_to_glyph(p ? p->uni_pgdir : nullptr, ucs);
}

extern "C" u16 inverse_translate(struct vc_data *conp, int glyph, int use_unicode)
{
	const struct uni_pagedir *p = map_of(conp);
	if (use_unicode)
		return rules::inverse_of(glyph, p != nullptr, p ? p->inverse_trans_unicode : nullptr);
	return rules::inverse_of(glyph, p != nullptr, p ? p->inverse_translations[inv_translate[conp->vc_num]] : nullptr);
}
EXPORT_SYMBOL_GPL(inverse_translate);

extern "C" u32 conv_8bit_to_uni(unsigned char c)
{
	return rules::conv_8bit_to_uni(translations[USER_MAP], c);
}

extern "C" int conv_uni_to_8bit(u32 uni)
{
	return rules::conv_uni_to_8bit(translations[USER_MAP], uni);
}

// ---- Maps -----------------------------------------------------------

static int con_insert_unipair(struct uni_pagedir *p, u16 unicode, u16 fontpos)
{
	u16 **&p1 = p->uni_pgdir[rules::dir_index(unicode)];
	if (!p1) {
		p1 = static_cast<u16 **>(kzalloc(SECOND_LEVEL_BYTES, GFP_KERNEL));
		if (!p1)
			return -ENOMEM;
	}
	u16 *&p2 = p1[rules::page_index(unicode)];
	if (!p2) {
		p2 = static_cast<u16 *>(kmalloc(THIRD_LEVEL_BYTES, GFP_KERNEL));
		if (!p2)
			return -ENOMEM;
		for (int k = 0; k < rules::PAGE_GLYPHS; k++)
			p2[k] = rules::NO_GLYPH;
	}
	p2[rules::glyph_index(unicode)] = fontpos;
	p->sum += rules::pair_sum(fontpos, unicode);
	return 0;
}

// Frees what the map holds; the record itself stays with its count.
static void con_release_unimap(struct uni_pagedir *p)
{
	if (p == dflt)
		dflt = nullptr;
	for (u16 **&p1 : p->uni_pgdir) {
		if (!p1)
			continue;
		for (int j = 0; j < rules::PAGE_SLOTS; j++)
			kfree(p1[j]);
		kfree(p1);
		p1 = nullptr;
	}
	for (unsigned char *&q : p->inverse_translations) {
		kfree(q);
		q = nullptr;
	}
	kfree(p->inverse_trans_unicode);
	p->inverse_trans_unicode = nullptr;
}

// Drops one count of `p`; the last user frees it.
static void put_unimap(struct uni_pagedir *p)
{
	if (--p->refcount)
		return;
	con_release_unimap(p);
	kfree(p);
}

// Leaves the console with an empty map of its own: a new one when it had
// none or shared its map, else its own map emptied in place.
static int con_do_clear_unimap(struct vc_data *vc)
{
	struct uni_pagedir *p = map_of(vc);
	if (!p || p->refcount > 1) {
		auto *q = static_cast<struct uni_pagedir *>(kzalloc(sizeof(struct uni_pagedir), GFP_KERNEL));
		if (!q)
			return -ENOMEM;
		if (p)
			p->refcount--;
		q->refcount = 1;
		*vc->vc_uni_pagedir_loc = q;
		return 0;
	}
	if (p == dflt)
		dflt = nullptr;
	p->sum = 0;
	con_release_unimap(p);
	return 0;
}

// Shares an identical map of another console instead of `p`, which is
// then freed. True when one was found.
static bool con_unify_unimap(struct vc_data *conp, struct uni_pagedir *p)
{
	for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
		if (!vc_cons_allocated(i))
			continue;
		struct uni_pagedir *q = map_of(vc_cons[i].d);
		if (!q || q == p || q->sum != p->sum)
			continue;
		if (!rules::same_map(q->uni_pgdir, p->uni_pgdir))
			continue;
		q->refcount++;
		*conp->vc_uni_pagedir_loc = q;
		con_release_unimap(p);
		kfree(p);
		return true;
	}
	return false;
}

// Gives a console that shares its map a private copy of it.
static int con_unshare_unimap(struct vc_data *vc, struct uni_pagedir *old)
{
	int err = con_do_clear_unimap(vc);
	if (err)
		return err;
	struct uni_pagedir *q = map_of(vc);
	for_each_pair(old, [&err, q](u16 unicode, u16 glyph) {
		if (!err)
			err = con_insert_unipair(q, unicode, glyph);
	});
	if (err) {
		old->refcount++;
		*vc->vc_uni_pagedir_loc = old;
		con_release_unimap(q);
		kfree(q);
	}
	return err;
}

// Loads pairs already copied in. The console lock was dropped for the
// copy, so the console may have lost its map meanwhile.
static int con_set_unimap_pairs(struct vc_data *vc, const struct unipair *pairs, unsigned short ct)
{
	ConsoleLockGuard guard;
	struct uni_pagedir *p = map_of(vc);
	if (!p)
		return -EINVAL;
	int err = 0;
	if (p->refcount > 1) {
		err = con_unshare_unimap(vc, p);
		if (err)
			return err;
		p = map_of(vc);
	} else if (p == dflt) {
		dflt = nullptr;
	}
	for (unsigned int i = 0; i < ct; i++) {
		int e = con_insert_unipair(p, pairs[i].unicode, pairs[i].fontpos);
		if (e)
			err = e;
	}
	if (!con_unify_unimap(vc, p))
		set_all_inverses(vc, p);
	return err;
}

extern "C" int con_set_unimap(struct vc_data *vc, unsigned short ct, struct unipair __user *list)
{
	if (!ct)
		return 0;
	{
		ConsoleLockGuard guard;
		if (!map_of(vc))
			return -EINVAL;
	}
	// The pairs are copied in whole, without the lock, before anything
	// changes, so a bad pointer leaves the map as it was.
	size_t bytes = size_t{ct} * sizeof(struct unipair);
	auto *pairs = static_cast<struct unipair *>(vmalloc(bytes));
	if (!pairs)
		return -ENOMEM;
	int err = copy_from_user(pairs, list, bytes) ? -EFAULT : con_set_unimap_pairs(vc, pairs, ct);
	vfree(pairs);
	return err;
}

extern "C" int con_get_unimap(struct vc_data *vc, unsigned short ct, unsigned short __user *uct,
			      struct unipair __user *list)
{
	// Collected here under the lock and copied out after it.
	struct unipair *pairs = nullptr;
	if (ct) {
		pairs = static_cast<struct unipair *>(vmalloc(size_t{ct} * sizeof(struct unipair)));
		if (!pairs)
			return -ENOMEM;
	}
	unsigned int ect = 0;
	{
		ConsoleLockGuard guard;
		const struct uni_pagedir *p = map_of(vc);
		if (p)
			for_each_pair(p, [&ect, ct, pairs](u16 unicode, u16 glyph) {
				if (glyph >= rules::GLYPHS)
					return;
				if (ect < ct)
					pairs[ect] = {unicode, glyph};
				ect++;
			});
	}
	unsigned int delivered = ect < ct ? ect : ct;
	// A map can hold 65,536 pairs, one more than the count field can say.
	unsigned short total = static_cast<unsigned short>(ect > 0xFFFF ? 0xFFFF : ect);
	// The total is written even when the pairs could not be.
	bool fault = delivered && copy_to_user(list, pairs, delivered * sizeof(struct unipair));
	if (put_user(total, uct))
		fault = true;
	vfree(pairs);
	if (fault)
		return -EFAULT;
	return ect > ct ? -ENOMEM : 0;
}

extern "C" int con_clear_unimap(struct vc_data *vc, struct unimapinit *)
{
	ConsoleLockGuard guard;
	return con_do_clear_unimap(vc);
}

extern "C" int con_set_default_unimap(struct vc_data *vc)
{
	assert_console_locked();
	struct uni_pagedir *p = map_of(vc);
	if (dflt) {
		if (p == dflt)
			return 0;
		dflt->refcount++;
		*vc->vc_uni_pagedir_loc = dflt;
		if (p)
			put_unimap(p);
		return 0;
	}
	int err = con_do_clear_unimap(vc);
	if (err)
		return err;
	p = map_of(vc);
	const u16 *q = default_unimap.dfont_unitable;
	for (int i = 0; i < 256; i++)
		for (int j = default_unimap.dfont_unicount[i]; j; j--) {
			int e = con_insert_unipair(p, *q++, static_cast<u16>(i));
			if (e)
				err = e;
		}
	if (con_unify_unimap(vc, p)) {
		dflt = map_of(vc);
		return err;
	}
	set_all_inverses(vc, p);
	dflt = p;
	return err;
}
EXPORT_SYMBOL(con_set_default_unimap);

extern "C" int con_copy_unimap(struct vc_data *dst_vc, struct vc_data *src_vc)
{
	assert_console_locked();
	struct uni_pagedir *q = map_of(src_vc);
	if (!q)
		return -EINVAL;
	if (map_of(dst_vc) == q)
		return 0;
	con_free_unimap(dst_vc);
	q->refcount++;
	*dst_vc->vc_uni_pagedir_loc = q;
	return 0;
}
EXPORT_SYMBOL(con_copy_unimap);

extern "C" void con_free_unimap(struct vc_data *vc)
{
	assert_console_locked();
	struct uni_pagedir *p = map_of(vc);
	if (!p)
		return;
	*vc->vc_uni_pagedir_loc = nullptr;
	put_unimap(p);
}

extern "C" void console_map_init(void)
{
	ConsoleLockGuard guard;
	for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++)
		if (vc_cons_allocated(i) && !map_of(vc_cons[i].d))
			con_set_default_unimap(vc_cons[i].d);
}

struct uni_pagedir *consolemap_default_map(void)
{
	return dflt;
}

// ---- The user table -------------------------------------------------

// Rebuilds the user table's inverse and the Unicode inverse of every map
// in use, once per run of consoles sharing one.
static void update_user_maps()
{
	const struct uni_pagedir *q = nullptr;
	for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
		if (!vc_cons_allocated(i))
			continue;
		struct uni_pagedir *p = map_of(vc_cons[i].d);
		if (p && p != q) {
			set_inverse_transl(vc_cons[i].d, p, USER_MAP);
			set_inverse_trans_unicode(vc_cons[i].d, p);
			q = p;
		}
	}
}

extern "C" int con_set_trans_old(unsigned char __user *arg)
{
	unsigned char inbuf[256];
	if (copy_from_user(inbuf, arg, sizeof(inbuf)))
		return -EFAULT;
	ConsoleLockGuard guard;
	// One 16-bit store per entry, for the keyboard's lockless readers.
	for (int i = 0; i < 256; i++)
		WRITE_ONCE(translations[USER_MAP][i], rules::user_entry_from_glyph(inbuf[i]));
	update_user_maps();
	return 0;
}

extern "C" int con_get_trans_old(unsigned char __user *arg)
{
	unsigned char outbuf[256];
	{
		ConsoleLockGuard guard;
		const struct vc_data *fg = vc_cons[fg_console].d;
		const struct uni_pagedir *p = fg ? map_of(fg) : nullptr;
		for (int i = 0; i < 256; i++)
			outbuf[i] = rules::user_glyph_byte(
				rules::uni_to_glyph(p ? p->uni_pgdir : nullptr, translations[USER_MAP][i]));
	}
	return copy_to_user(arg, outbuf, sizeof(outbuf)) ? -EFAULT : 0;
}

extern "C" int con_set_trans_new(unsigned short __user *arg)
{
	unsigned short inbuf[256];
	if (copy_from_user(inbuf, arg, sizeof(inbuf)))
		return -EFAULT;
	ConsoleLockGuard guard;
	// Not memcpy, which may store byte by byte: the keyboard reads the
	// entries without the lock.
	for (int i = 0; i < 256; i++)
		WRITE_ONCE(translations[USER_MAP][i], inbuf[i]);
	update_user_maps();
	return 0;
}

extern "C" int con_get_trans_new(unsigned short __user *arg)
{
	unsigned short outbuf[256];
	{
		ConsoleLockGuard guard;
		memcpy(outbuf, translations[USER_MAP], sizeof(outbuf));
	}
	return copy_to_user(arg, outbuf, sizeof(outbuf)) ? -EFAULT : 0;
}
