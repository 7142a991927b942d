// Logical Disk Manager databases of dynamic disks: three private headers,
// four tables of contents and the volume manager database, whose records
// (VBLKs, some split over several slots) name the disk and its partitions.
// Everything after the MBR test is all or nothing: a database that fails
// any check gives no partitions and leaves the disk to the later readers.
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/hexdump.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>

#include "check.h"

namespace {

constexpr sector_t OFF_PRIV1 = 6, OFF_PRIV2 = 1856, OFF_PRIV3 = 2047;
constexpr sector_t OFF_TOCB1 = 1, OFF_TOCB2 = 2, OFF_TOCB3 = 2045, OFF_TOCB4 = 2046;
constexpr sector_t OFF_VMDB = 17;
constexpr u64 LDM_DB_SIZE = 2048; // sectors
constexpr u8 LDM_PARTITION = 0x42;
constexpr int GUID_SIZE = 16;
constexpr unsigned int VBLK_SIZE_HEAD = 16;

// Record types.
enum : u8 {
	VBLK_CMP3 = 0x32,
	VBLK_PRT3 = 0x33,
	VBLK_DSK3 = 0x34,
	VBLK_DSK4 = 0x44,
	VBLK_DGR3 = 0x35,
	VBLK_DGR4 = 0x45,
	VBLK_VOL5 = 0x51,
};

// The fixed parts of each record type's length.
enum : int {
	VBLK_SIZE_CMP3 = 22,
	VBLK_SIZE_DGR3 = 12,
	VBLK_SIZE_DGR4 = 44,
	VBLK_SIZE_DSK3 = 12,
	VBLK_SIZE_DSK4 = 45,
	VBLK_SIZE_PRT3 = 28,
	VBLK_SIZE_VOL5 = 58,
};

// Record flags.
enum : u8 {
	VBLK_FLAG_COMP_STRIPE = 0x10,
	VBLK_FLAG_PART_INDEX = 0x08,
	VBLK_FLAG_DGR3_IDS = 0x08,
	VBLK_FLAG_DGR4_IDS = 0x08,
	VBLK_FLAG_VOLU_ID1 = 0x08,
	VBLK_FLAG_VOLU_ID2 = 0x20,
	VBLK_FLAG_VOLU_SIZE = 0x80,
	VBLK_FLAG_VOLU_DRIVE = 0x02,
};

struct privhead {
	u16 ver_major;
	u16 ver_minor;
	u64 logical_disk_start;
	u64 logical_disk_size;
	u64 config_start;
	u64 config_size;
	u8 disk_id[GUID_SIZE];
};

struct tocblock {
	char bitmap1_name[16];
	u64 bitmap1_start;
	u64 bitmap1_size;
	char bitmap2_name[16];
	u64 bitmap2_start;
	u64 bitmap2_size;
};

struct vmdb {
	u16 ver_major;
	u16 ver_minor;
	u32 vblk_size;
	u32 vblk_offset;
	u32 last_vblk_seq;
};

struct vblk_disk {
	u8 disk_id[GUID_SIZE];
};

struct vblk_part {
	u64 start;
	u64 size;
	u64 volume_offset;
	u64 parent_id;
	u64 disk_id;
};

struct vblk {
	char name[64];
	u64 obj_id;
	u8 flags;
	u8 type;
	union {
		struct vblk_disk disk;
		struct vblk_part part;
	} vblk;
	struct list_head list;
};

struct ldmdb {
	struct privhead ph;
	struct tocblock toc;
	struct vmdb vm;
	struct list_head v_dgrp;
	struct list_head v_disk;
	struct list_head v_volu;
	struct list_head v_comp;
	struct list_head v_part;
};

struct frag {
	struct list_head list;
	u32 group;
	u8 num; // fragments in the group
	u8 rec; // this fragment's number
	u8 map; // bit per fragment seen; 0xFF when complete
	u8 data[];
};

// Messages name the function they come from.
struct Where {
	const char *fmt;
	const char *func;
	Where(const char *f, const char *fn = __builtin_FUNCTION()) : fmt(f), func(fn) {}
};

void ldm_msg(const char *level, const Where &w, va_list args)
{
	va_list copy;
	va_copy(copy, args);
	struct va_format vaf;
	vaf.fmt = w.fmt;
	vaf.va = &copy;
	printk("%s%s(): %pV\n", level, w.func, &vaf);
	va_end(copy);
}

void ldm_crit(Where w, ...)
{
	va_list args;
	va_start(args, w);
	ldm_msg(KERN_CRIT, w, args);
	va_end(args);
}

void ldm_error(Where w, ...)
{
	va_list args;
	va_start(args, w);
	ldm_msg(KERN_ERR, w, args);
	va_end(args);
}

void ldm_info(Where w, ...)
{
	va_list args;
	va_start(args, w);
	ldm_msg(KERN_INFO, w, args);
	va_end(args);
}

// A GUID's text (8-4-4-4-12 hexadecimal digits) as 16 bytes in the order
// written.
bool ldm_parse_guid(const u8 *src, u8 *dest)
{
	static constexpr int size[] = {4, 2, 2, 2, 6};
	if (src[8] != '-' || src[13] != '-' || src[18] != '-' || src[23] != '-')
		return false;
	for (int j = 0; j < 5; j++, src++) {
		for (int i = 0; i < size[j]; i++, src += 2, dest++) {
			int hi = hex_to_bin(static_cast<char>(src[0]));
			int lo = hex_to_bin(static_cast<char>(src[1]));
			if (hi < 0 || lo < 0)
				return false;
			*dest = static_cast<u8>((hi << 4) | lo);
		}
	}
	return true;
}

bool ldm_parse_privhead(const u8 *data, struct privhead *ph)
{
	if (memcmp(data, "PRIVHEAD", 8)) {
		ldm_error("Cannot find PRIVHEAD structure. LDM database is corrupt. Aborting.");
		return false;
	}
	ph->ver_major = get_be16(data + 0x000C);
	ph->ver_minor = get_be16(data + 0x000E);
	ph->logical_disk_start = get_be64(data + 0x011B);
	ph->logical_disk_size = get_be64(data + 0x0123);
	ph->config_start = get_be64(data + 0x012B);
	ph->config_size = get_be64(data + 0x0133);
	if (ph->ver_major != 2 || (ph->ver_minor != 11 && ph->ver_minor != 12)) {
		ldm_error("Expected PRIVHEAD version 2.11 or 2.12, got %d.%d. Aborting.", ph->ver_major,
			  ph->ver_minor);
		return false;
	}
	if (ph->config_size != LDM_DB_SIZE)
		ldm_info("Database is normally %u bytes, it claims to be %llu bytes.", static_cast<unsigned int>(LDM_DB_SIZE),
			 static_cast<unsigned long long>(ph->config_size));
	// Compared without a sum that could wrap.
	if (!ph->logical_disk_size || ph->logical_disk_start > ph->config_start ||
	    ph->logical_disk_size > ph->config_start - ph->logical_disk_start) {
		ldm_error("PRIVHEAD disk size doesn't match real disk size");
		return false;
	}
	if (!ldm_parse_guid(data + 0x0030, ph->disk_id)) {
		ldm_error("PRIVHEAD contains an invalid GUID.");
		return false;
	}
	return true;
}

bool ldm_parse_tocblock(const u8 *data, struct tocblock *toc)
{
	if (memcmp(data, "TOCBLOCK", 8)) {
		ldm_crit("Cannot find TOCBLOCK, database may be corrupt.");
		return false;
	}
	strncpy(toc->bitmap1_name, reinterpret_cast<const char *>(data + 0x24), sizeof(toc->bitmap1_name));
	toc->bitmap1_name[sizeof(toc->bitmap1_name) - 1] = 0;
	toc->bitmap1_start = get_be64(data + 0x2E);
	toc->bitmap1_size = get_be64(data + 0x36);
	if (strncmp(toc->bitmap1_name, "config", sizeof(toc->bitmap1_name))) {
		ldm_crit("TOCBLOCK's first bitmap is '%s', should be '%s'.", toc->bitmap1_name, "config");
		return false;
	}
	strncpy(toc->bitmap2_name, reinterpret_cast<const char *>(data + 0x46), sizeof(toc->bitmap2_name));
	toc->bitmap2_name[sizeof(toc->bitmap2_name) - 1] = 0;
	toc->bitmap2_start = get_be64(data + 0x50);
	toc->bitmap2_size = get_be64(data + 0x58);
	if (strncmp(toc->bitmap2_name, "log", sizeof(toc->bitmap2_name))) {
		ldm_crit("TOCBLOCK's second bitmap is '%s', should be '%s'.", toc->bitmap2_name, "log");
		return false;
	}
	return true;
}

bool ldm_parse_vmdb(const u8 *data, struct vmdb *vm)
{
	if (memcmp(data, "VMDB", 4)) {
		ldm_crit("Cannot find the VMDB, database may be corrupt.");
		return false;
	}
	vm->ver_major = get_be16(data + 0x12);
	vm->ver_minor = get_be16(data + 0x14);
	if (vm->ver_major != 4 || vm->ver_minor != 10) {
		ldm_error("Expected VMDB version %d.%d, got %d.%d. Aborting.", 4, 10, vm->ver_major, vm->ver_minor);
		return false;
	}
	vm->vblk_size = get_be32(data + 0x08);
	// A slot must hold the header up to its fragment count, which every
	// slot is read for; a smaller one would be read past its end.
	if (vm->vblk_size < VBLK_SIZE_HEAD) {
		ldm_error("Illegal VBLK size");
		return false;
	}
	vm->vblk_offset = get_be32(data + 0x0C);
	vm->last_vblk_seq = get_be32(data + 0x04);
	return true;
}

bool ldm_compare_privheads(const struct privhead *ph1, const struct privhead *ph2)
{
	return ph1->ver_major == ph2->ver_major && ph1->ver_minor == ph2->ver_minor &&
	       ph1->logical_disk_start == ph2->logical_disk_start &&
	       ph1->logical_disk_size == ph2->logical_disk_size && ph1->config_start == ph2->config_start &&
	       ph1->config_size == ph2->config_size && !memcmp(ph1->disk_id, ph2->disk_id, GUID_SIZE);
}

bool ldm_compare_tocblocks(const struct tocblock *toc1, const struct tocblock *toc2)
{
	return toc1->bitmap1_start == toc2->bitmap1_start && toc1->bitmap1_size == toc2->bitmap1_size &&
	       toc1->bitmap2_start == toc2->bitmap2_start && toc1->bitmap2_size == toc2->bitmap2_size &&
	       !strncmp(toc1->bitmap1_name, toc2->bitmap1_name, sizeof(toc1->bitmap1_name)) &&
	       !strncmp(toc1->bitmap2_name, toc2->bitmap2_name, sizeof(toc1->bitmap2_name));
}

bool ldm_validate_privheads(struct parsed_partitions *state, struct privhead *ph1)
{
	static constexpr sector_t off[3] = {OFF_PRIV1, OFF_PRIV2, OFF_PRIV3};
	struct privhead *ph[3] = {ph1, nullptr, nullptr};
	ph[1] = static_cast<struct privhead *>(kzalloc(sizeof(*ph[1]), GFP_KERNEL));
	ph[2] = static_cast<struct privhead *>(kzalloc(sizeof(*ph[2]), GFP_KERNEL));
	ScopeExit free_copies([&] {
		kfree(ph[1]);
		kfree(ph[2]);
	});
	if (!ph[1] || !ph[2]) {
		ldm_crit("Out of memory.");
		return false;
	}
	// The first copy is at a fixed place and names the database's start.
	for (int i = 0; i < 3; i++) {
		SectorRef data(state, ph[0]->config_start + off[i]);
		if (!data) {
			ldm_crit("Disk read failed.");
			return false;
		}
		if (!ldm_parse_privhead(data.get(), ph[i])) {
			ldm_error("Cannot find PRIVHEAD %d.", i + 1);
			// Odd-sized disks often lack the third.
			if (i < 2)
				return false;
			break;
		}
	}
	u64 num_sects = static_cast<u64>(i_size_read(state->bdev->bd_inode)) >> 9;
	if (ph[0]->config_start > num_sects || ph[0]->config_size > num_sects - ph[0]->config_start) {
		ldm_crit("Database extends beyond the end of the disk.");
		return false;
	}
	if (ph[0]->logical_disk_start > ph[0]->config_start ||
	    ph[0]->logical_disk_size > ph[0]->config_start - ph[0]->logical_disk_start) {
		ldm_crit("Disk and database overlap.");
		return false;
	}
	if (!ldm_compare_privheads(ph[0], ph[1])) {
		ldm_crit("Primary and backup PRIVHEADs don't match.");
		return false;
	}
	return true;
}

bool ldm_validate_tocblocks(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
	static constexpr sector_t off[4] = {OFF_TOCB1, OFF_TOCB2, OFF_TOCB3, OFF_TOCB4};
	struct privhead *ph = &ldb->ph;
	struct tocblock *tb[4];
	tb[0] = &ldb->toc;
	auto *more = static_cast<struct tocblock *>(kcalloc(3, sizeof(struct tocblock), GFP_KERNEL));
	if (!more) {
		ldm_crit("Out of memory.");
		return false;
	}
	ScopeExit free_more([&] { kfree(more); });
	for (int i = 0; i < 3; i++)
		tb[i + 1] = &more[i];
	int nr_tbs = 0;
	for (int i = 0; i < 4; i++) {
		SectorRef data(state, base + off[i]);
		if (!data) {
			ldm_error("Disk read failed for TOCBLOCK %d.", i);
			continue;
		}
		if (ldm_parse_tocblock(data.get(), tb[nr_tbs]))
			nr_tbs++;
	}
	if (!nr_tbs) {
		ldm_crit("Failed to find a valid TOCBLOCK.");
		return false;
	}
	if (tb[0]->bitmap1_start > ph->config_size || tb[0]->bitmap1_size > ph->config_size - tb[0]->bitmap1_start ||
	    tb[0]->bitmap2_start > ph->config_size || tb[0]->bitmap2_size > ph->config_size - tb[0]->bitmap2_start) {
		ldm_crit("The bitmaps are out of range.  Giving up.");
		return false;
	}
	for (int i = 1; i < nr_tbs; i++) {
		if (!ldm_compare_tocblocks(tb[0], tb[i])) {
			ldm_crit("TOCBLOCKs 0 and %d do not match.", i);
			return false;
		}
	}
	return true;
}

bool ldm_validate_vmdb(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
	struct vmdb *vm = &ldb->vm;
	struct tocblock *toc = &ldb->toc;
	SectorRef data(state, base + OFF_VMDB);
	if (!data) {
		ldm_crit("Disk read failed.");
		return false;
	}
	if (!ldm_parse_vmdb(data.get(), vm))
		return false;
	// No uncommitted transaction.
	if (get_be16(data.get() + 0x10) != 1) {
		ldm_crit("Database is not in a consistent state.  Aborting.");
		return false;
	}
	if (vm->vblk_offset != 512)
		ldm_info("VBLKs start at offset 0x%04x.", vm->vblk_offset);
	if (static_cast<u64>(vm->vblk_size * vm->last_vblk_seq) > (toc->bitmap1_size << 9)) {
		ldm_crit("VMDB exceeds allowed size specified by TOCBLOCK.  Database is corrupt.  Aborting.");
		return false;
	}
	return true;
}

// The offset of the field after the one whose length byte is at base +
// offset, or -1 when that field is not wholly inside the record.
int ldm_relative(const u8 *buffer, int buflen, int base, int offset)
{
	base += offset;
	if (!buffer || offset < 0 || base >= buflen) {
		if (!buffer)
			ldm_error("!buffer");
		if (offset < 0)
			ldm_error("offset (%d) < 0", offset);
		if (base >= buflen)
			ldm_error("base (%d) > buflen (%d)", base, buflen);
		return -1;
	}
	if (base + buffer[base] >= buflen) {
		ldm_error("base (%d) + buffer[base] (%d) >= buflen (%d)", base, buffer[base], buflen);
		return -1;
	}
	return buffer[base] + offset + 1;
}

u64 ldm_get_vnum(const u8 *block)
{
	u64 tmp = 0;
	u8 length = *block++;
	if (length && length <= 8) {
		while (length--)
			tmp = (tmp << 8) | *block++;
	} else {
		ldm_error("Illegal length %d.", length);
	}
	return tmp;
}

int ldm_get_vstr(const u8 *block, char *buffer, int buflen)
{
	int length = block[0];
	if (length >= buflen) {
		ldm_error("Truncating string %d -> %d.", length, buflen);
		length = buflen - 1;
	}
	memcpy(buffer, block + 1, static_cast<size_t>(length));
	buffer[length] = 0;
	return length;
}

bool ldm_parse_cmp3(const u8 *buffer, int buflen)
{
	int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	int r_vstate = ldm_relative(buffer, buflen, 0x18, r_name);
	int r_child = ldm_relative(buffer, buflen, 0x1D, r_vstate);
	int r_parent = ldm_relative(buffer, buflen, 0x2D, r_child);
	int len;
	if (buffer[0x12] & VBLK_FLAG_COMP_STRIPE) {
		int r_stripe = ldm_relative(buffer, buflen, 0x2E, r_parent);
		int r_cols = ldm_relative(buffer, buflen, 0x2E, r_stripe);
		len = r_cols;
	} else {
		len = r_parent;
	}
	if (len < 0)
		return false;
	len += VBLK_SIZE_CMP3;
	return len == static_cast<int>(get_be32(buffer + 0x14));
}

bool ldm_parse_dgr3(const u8 *buffer, int buflen)
{
	int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	int r_diskid = ldm_relative(buffer, buflen, 0x18, r_name);
	int len;
	if (buffer[0x12] & VBLK_FLAG_DGR3_IDS) {
		int r_id1 = ldm_relative(buffer, buflen, 0x24, r_diskid);
		int r_id2 = ldm_relative(buffer, buflen, 0x24, r_id1);
		len = r_id2;
	} else {
		len = r_diskid;
	}
	if (len < 0)
		return false;
	len += VBLK_SIZE_DGR3;
	return len == static_cast<int>(get_be32(buffer + 0x14));
}

bool ldm_parse_dgr4(const u8 *buffer, int buflen)
{
	int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	int len;
	if (buffer[0x12] & VBLK_FLAG_DGR4_IDS) {
		int r_id1 = ldm_relative(buffer, buflen, 0x44, r_name);
		int r_id2 = ldm_relative(buffer, buflen, 0x44, r_id1);
		len = r_id2;
	} else {
		len = r_name;
	}
	if (len < 0)
		return false;
	len += VBLK_SIZE_DGR4;
	return len == static_cast<int>(get_be32(buffer + 0x14));
}

bool ldm_parse_dsk3(const u8 *buffer, int buflen, struct vblk *vb)
{
	int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	int r_diskid = ldm_relative(buffer, buflen, 0x18, r_name);
	int r_altname = ldm_relative(buffer, buflen, 0x18, r_diskid);
	int len = r_altname;
	if (len < 0)
		return false;
	len += VBLK_SIZE_DSK3;
	if (len != static_cast<int>(get_be32(buffer + 0x14)))
		return false;
	// The GUID text must fill its field, so that it is read inside the
	// record.
	if (buffer[0x18 + r_name] < 36)
		return false;
	return ldm_parse_guid(buffer + 0x19 + r_name, vb->vblk.disk.disk_id);
}

bool ldm_parse_dsk4(const u8 *buffer, int buflen, struct vblk *vb)
{
	int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	int len = r_name;
	if (len < 0)
		return false;
	len += VBLK_SIZE_DSK4;
	if (len != static_cast<int>(get_be32(buffer + 0x14)))
		return false;
	// The record's own length is not bounded by the buffer: the raw id
	// must lie inside the buffer before it is copied.
	if (0x18 + r_name + GUID_SIZE > buflen)
		return false;
	memcpy(vb->vblk.disk.disk_id, buffer + 0x18 + r_name, GUID_SIZE);
	return true;
}

bool ldm_parse_prt3(const u8 *buffer, int buflen, struct vblk *vb)
{
	int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	if (r_objid < 0) {
		ldm_error("r_objid %d < 0", r_objid);
		return false;
	}
	int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	if (r_name < 0) {
		ldm_error("r_name %d < 0", r_name);
		return false;
	}
	int r_size = ldm_relative(buffer, buflen, 0x34, r_name);
	if (r_size < 0) {
		ldm_error("r_size %d < 0", r_size);
		return false;
	}
	int r_parent = ldm_relative(buffer, buflen, 0x34, r_size);
	if (r_parent < 0) {
		ldm_error("r_parent %d < 0", r_parent);
		return false;
	}
	int r_diskid = ldm_relative(buffer, buflen, 0x34, r_parent);
	if (r_diskid < 0) {
		ldm_error("r_diskid %d < 0", r_diskid);
		return false;
	}
	int len;
	if (buffer[0x12] & VBLK_FLAG_PART_INDEX) {
		int r_index = ldm_relative(buffer, buflen, 0x34, r_diskid);
		if (r_index < 0) {
			ldm_error("r_index %d < 0", r_index);
			return false;
		}
		len = r_index;
	} else {
		len = r_diskid;
	}
	len += VBLK_SIZE_PRT3;
	if (len > static_cast<int>(get_be32(buffer + 0x14))) {
		ldm_error("len %d > BE32(buffer + 0x14) %d", len, static_cast<int>(get_be32(buffer + 0x14)));
		return false;
	}
	struct vblk_part *part = &vb->vblk.part;
	part->start = get_be64(buffer + 0x24 + r_name);
	part->volume_offset = get_be64(buffer + 0x2C + r_name);
	part->size = ldm_get_vnum(buffer + 0x34 + r_name);
	part->parent_id = ldm_get_vnum(buffer + 0x34 + r_size);
	part->disk_id = ldm_get_vnum(buffer + 0x34 + r_parent);
	return true;
}

bool ldm_parse_vol5(const u8 *buffer, int buflen)
{
	struct step {
		const char *what;
		int base;
		u8 flag; // 0: always present
	};
	static constexpr step steps[] = {
		{"r_objid %d < 0", 0x18, 0},
		{"r_name %d < 0", 0x18, 0},
		{"r_vtype %d < 0", 0x18, 0},
		{"r_disable_drive_letter %d < 0", 0x18, 0},
		{"r_child %d < 0", 0x2D, 0},
		{"r_size %d < 0", 0x3D, 0},
		{"r_id1 %d < 0", 0x52, VBLK_FLAG_VOLU_ID1},
		{"r_id2 %d < 0", 0x52, VBLK_FLAG_VOLU_ID2},
		{"r_size2 %d < 0", 0x52, VBLK_FLAG_VOLU_SIZE},
		{"r_drive %d < 0", 0x52, VBLK_FLAG_VOLU_DRIVE},
	};
	int r = 0;
	for (const step &s : steps) {
		if (s.flag && !(buffer[0x12] & s.flag))
			continue;
		r = ldm_relative(buffer, buflen, s.base, r);
		if (r < 0) {
			ldm_error(Where(s.what, "ldm_parse_vol5"), r);
			return false;
		}
	}
	int len = r + VBLK_SIZE_VOL5;
	if (len > static_cast<int>(get_be32(buffer + 0x14))) {
		ldm_error("len %d > BE32(buffer + 0x14) %d", len, static_cast<int>(get_be32(buffer + 0x14)));
		return false;
	}
	return true;
}

bool ldm_parse_vblk(const u8 *buf, int len, struct vblk *vb)
{
	int r_objid = ldm_relative(buf, len, 0x18, 0);
	// The name too must lie inside the record before it is copied.
	if (r_objid < 0 || ldm_relative(buf, len, 0x18, r_objid) < 0) {
		ldm_error("VBLK header is corrupt.");
		return false;
	}
	vb->flags = buf[0x12];
	vb->type = buf[0x13];
	vb->obj_id = ldm_get_vnum(buf + 0x18);
	ldm_get_vstr(buf + 0x18 + r_objid, vb->name, sizeof(vb->name));
	bool result = false;
	switch (vb->type) {
	case VBLK_CMP3:
		result = ldm_parse_cmp3(buf, len);
		break;
	case VBLK_DSK3:
		result = ldm_parse_dsk3(buf, len, vb);
		break;
	case VBLK_DSK4:
		result = ldm_parse_dsk4(buf, len, vb);
		break;
	case VBLK_DGR3:
		result = ldm_parse_dgr3(buf, len);
		break;
	case VBLK_DGR4:
		result = ldm_parse_dgr4(buf, len);
		break;
	case VBLK_PRT3:
		result = ldm_parse_prt3(buf, len, vb);
		break;
	case VBLK_VOL5:
		result = ldm_parse_vol5(buf, len);
		break;
	}
	if (!result)
		ldm_error("Failed to parse VBLK 0x%llx (type: 0x%02x).", static_cast<unsigned long long>(vb->obj_id),
			  vb->type);
	return result;
}

bool ldm_ldmdb_add(const u8 *data, int len, struct ldmdb *ldb)
{
	auto *vb = static_cast<struct vblk *>(kzalloc(sizeof(struct vblk), GFP_KERNEL));
	if (!vb) {
		ldm_crit("Out of memory.");
		return false;
	}
	if (!ldm_parse_vblk(data, len, vb)) {
		kfree(vb);
		return false;
	}
	switch (vb->type) {
	case VBLK_DGR3:
	case VBLK_DGR4:
		list_add(&vb->list, &ldb->v_dgrp);
		break;
	case VBLK_DSK3:
	case VBLK_DSK4:
		list_add(&vb->list, &ldb->v_disk);
		break;
	case VBLK_VOL5:
		list_add(&vb->list, &ldb->v_volu);
		break;
	case VBLK_CMP3:
		list_add(&vb->list, &ldb->v_comp);
		break;
	case VBLK_PRT3: {
		// Partitions of one disk in ascending start order.
		struct vblk *v;
		list_for_each_entry(v, &ldb->v_part, list) {
			if (v->vblk.part.disk_id == vb->vblk.part.disk_id && v->vblk.part.start > vb->vblk.part.start) {
				list_add_tail(&vb->list, &v->list);
				return true;
			}
		}
		list_add_tail(&vb->list, &ldb->v_part);
		break;
	}
	}
	return true;
}

bool ldm_frag_add(const u8 *data, int size, struct list_head *frags)
{
	if (size < 2 * static_cast<int>(VBLK_SIZE_HEAD)) {
		ldm_error("Value of size is to small.");
		return false;
	}
	u32 group = get_be32(data + 0x08);
	int rec = get_be16(data + 0x0C);
	int num = get_be16(data + 0x0E);
	if (num < 1 || num > 4) {
		ldm_error("A VBLK claims to have %d parts.", num);
		return false;
	}
	if (rec >= num) {
		ldm_error("REC value (%d) exceeds NUM value (%d)", rec, num);
		return false;
	}
	struct frag *f = nullptr, *it;
	list_for_each_entry(it, frags, list) {
		if (it->group == group) {
			f = it;
			break;
		}
	}
	if (!f) {
		f = static_cast<struct frag *>(
			kzalloc(sizeof(struct frag) + static_cast<size_t>(size) * static_cast<size_t>(num), GFP_KERNEL));
		if (!f) {
			ldm_crit("Out of memory.");
			return false;
		}
		f->group = group;
		f->num = static_cast<u8>(num);
		f->rec = static_cast<u8>(rec);
		f->map = static_cast<u8>(0xFF << num);
		list_add_tail(&f->list, frags);
	}
	if (rec >= f->num) {
		ldm_error("REC value (%d) exceeds NUM value (%d)", rec, f->num);
		return false;
	}
	if (f->map & (1 << rec)) {
		ldm_error("Duplicate VBLK, part %d.", rec);
		f->map &= 0x7F; // the group can never complete
		return false;
	}
	f->map |= static_cast<u8>(1 << rec);
	if (!rec)
		memcpy(f->data, data, VBLK_SIZE_HEAD);
	int payload = size - static_cast<int>(VBLK_SIZE_HEAD);
	memcpy(f->data + VBLK_SIZE_HEAD + rec * payload, data + VBLK_SIZE_HEAD, static_cast<size_t>(payload));
	return true;
}

void ldm_frag_free(struct list_head *frags)
{
	struct frag *f, *n;
	list_for_each_entry_safe(f, n, frags, list) {
		list_del(&f->list);
		kfree(f);
	}
}

bool ldm_frag_commit(struct list_head *frags, struct ldmdb *ldb)
{
	struct frag *f;
	list_for_each_entry(f, frags, list) {
		if (f->map != 0xFF) {
			ldm_error("VBLK group %d is incomplete (0x%02x).", f->group, f->map);
			return false;
		}
		if (!ldm_ldmdb_add(f->data, f->num * static_cast<int>(ldb->vm.vblk_size), ldb))
			return false;
	}
	return true;
}

bool ldm_get_vblks(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
	const int size = static_cast<int>(ldb->vm.vblk_size);
	const int perbuf = 512 / size;
	const u32 skip = ldb->vm.vblk_offset >> 9;
	const u32 finish = (ldb->vm.vblk_size * ldb->vm.last_vblk_seq) >> 9;
	LIST_HEAD(frags);
	ScopeExit free_frags([&] { ldm_frag_free(&frags); });
	for (u32 s = skip; s < finish; s++) {
		SectorRef sector(state, base + OFF_VMDB + s);
		if (!sector) {
			ldm_crit("Disk read failed.");
			return false;
		}
		const u8 *data = sector.get();
		for (int v = 0; v < perbuf; v++, data += size) {
			if (memcmp(data, "VBLK", 4)) {
				ldm_error("Expected to find a VBLK.");
				return false;
			}
			int recs = get_be16(data + 0x0E);
			if (recs == 1) {
				if (!ldm_ldmdb_add(data, size, ldb))
					return false;
			} else if (recs > 1) {
				if (!ldm_frag_add(data, size, &frags))
					return false;
			}
		}
	}
	return ldm_frag_commit(&frags, ldb);
}

void ldm_free_vblks(struct list_head *lh)
{
	struct vblk *v, *n;
	list_for_each_entry_safe(v, n, lh, list) {
		list_del(&v->list);
		kfree(v);
	}
}

bool ldm_validate_partition_table(struct parsed_partitions *state)
{
	SectorRef data(state, 0);
	if (!data) {
		ldm_info("Disk read failed.");
		return false;
	}
	const u8 *d = data.get();
	if (!mbr_signature_present(d))
		return false;
	for (unsigned int i = 0; i < 4; i++)
		if (d[MBR_TABLE_OFFSET + MBR_SLOT_SIZE * i + MBR_SLOT_TYPE_OFFSET] == LDM_PARTITION)
			return true;
	return false;
}

// This disk's record: the one whose id is the PRIVHEAD's. Any object id,
// 0 included, may be this disk's.
const struct vblk *ldm_get_disk(const struct ldmdb *ldb)
{
	struct vblk *v;
	list_for_each_entry(v, &ldb->v_disk, list) {
		if (!memcmp(v->vblk.disk.disk_id, ldb->ph.disk_id, GUID_SIZE))
			return v;
	}
	return nullptr;
}

bool ldm_create_data_partitions(struct parsed_partitions *state, struct ldmdb *ldb)
{
	const struct vblk *this_disk = ldm_get_disk(ldb);
	if (!this_disk) {
		ldm_crit("Can't find the ID of this disk in the database.");
		return false;
	}
	const u64 disk = this_disk->obj_id;
	pp_printf(state, " [LDM]");
	int part_num = 1;
	struct vblk *v;
	list_for_each_entry(v, &ldb->v_part, list) {
		if (v->vblk.part.disk_id != disk)
			continue;
		put_partition(state, part_num, ldb->ph.logical_disk_start + v->vblk.part.start, v->vblk.part.size);
		part_num++;
	}
	pp_printf(state, "\n");
	return true;
}

} // namespace

extern "C" int ldm_partition(struct parsed_partitions *state)
{
	if (!ldm_validate_partition_table(state))
		return 0;
	auto *ldb = static_cast<struct ldmdb *>(kzalloc(sizeof(struct ldmdb), GFP_KERNEL));
	if (!ldb) {
		ldm_crit("Out of memory.");
		return -1;
	}
	INIT_LIST_HEAD(&ldb->v_dgrp);
	INIT_LIST_HEAD(&ldb->v_disk);
	INIT_LIST_HEAD(&ldb->v_volu);
	INIT_LIST_HEAD(&ldb->v_comp);
	INIT_LIST_HEAD(&ldb->v_part);
	int result = -1;
	if (ldm_validate_privheads(state, &ldb->ph) && ldm_validate_tocblocks(state, ldb->ph.config_start, ldb) &&
	    ldm_validate_vmdb(state, ldb->ph.config_start, ldb)) {
		if (!ldm_get_vblks(state, ldb->ph.config_start, ldb))
			ldm_crit("Failed to read the VBLKs from the database.");
		else if (ldm_create_data_partitions(state, ldb))
			result = 1;
	}
	ldm_free_vblks(&ldb->v_dgrp);
	ldm_free_vblks(&ldb->v_disk);
	ldm_free_vblks(&ldb->v_volu);
	ldm_free_vblks(&ldb->v_comp);
	ldm_free_vblks(&ldb->v_part);
	kfree(ldb);
	return result;
}
