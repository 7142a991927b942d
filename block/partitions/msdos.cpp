// PC master boot records: the four primary slots, chains of extended boot
// records for the logical partitions (numbered from 5), and the second-level
// labels some primary partitions carry: BSD disk labels, Solaris x86 and
// UnixWare VTOCs and Minix sub-partition tables.
#include <varno/sprintf.h>
#include <varno/string.h>

#include "check.h"

namespace {

constexpr unsigned int MSDOS_DISKSIG_OFFSET = 440;
constexpr int MSDOS_MAX_LOOPS = 100; // extended records in a row without a data partition

// A slot of the table (16 bytes).
struct partition {
	u8 boot_ind;
	u8 head, sector, cyl;
	u8 sys_ind;
	u8 end_head, end_sector, end_cyl;
	u32 start_sect;
	u32 nr_sects;
} __attribute__((packed));
static_assert(sizeof(partition) == MBR_SLOT_SIZE);
static_assert(__builtin_offsetof(partition, sys_ind) == MBR_SLOT_TYPE_OFFSET && __builtin_offsetof(partition, start_sect) == 8 &&
	      __builtin_offsetof(partition, nr_sects) == 12);

// The slot types the reader acts on.
namespace slot_type {
// Links to an extended boot record.
constexpr u8 extended_chs = 0x05, extended_lba = 0x0F, extended_85 = 0x85;
// Types that prove a disk with the AIX mark is not an AIX disk.
constexpr u8 swap = 0x82, data = 0x83, lvm = 0x8E, raid = 0xFD;
// Primaries logged with "[DM]" and "[EZD]".
constexpr u8 disk_manager = 0x54, ez_drive = 0x55;
// Slices holding a second-level label.
constexpr u8 bsd = 0xA5, netbsd = 0xA9, openbsd = 0xA6, minix = 0x81, unixware = 0x63;
constexpr u8 solaris_x86 = 0x82, solaris_x86_new = 0xBF;
} // namespace slot_type

// A slot decoded from the little-endian table.
struct slot {
	u8 boot_ind;
	u8 sys_ind;
	u32 start_sect;
	u32 nr_sects;
};

slot read_slot(const u8 *sector, int i)
{
	const u8 *p = sector + MBR_TABLE_OFFSET + i * sizeof(partition);
	return {p[0], p[__builtin_offsetof(partition, sys_ind)], get_le32(p + __builtin_offsetof(partition, start_sect)),
		get_le32(p + __builtin_offsetof(partition, nr_sects))};
}

bool is_extended_partition(const slot &p)
{
	return p.sys_ind == slot_type::extended_chs || p.sys_ind == slot_type::extended_lba ||
	       p.sys_ind == slot_type::extended_85;
}

// A disk with the AIX mark whose sector 7 holds "_LVM" and whose table
// has none of those types and no extended slot is an AIX disk.
bool aix_magic_present(struct parsed_partitions *state, const u8 *p)
{
	static constexpr u8 aix_magic[4] = {0xC9, 0xC2, 0xD4, 0xC1};
	if (memcmp(p, aix_magic, sizeof(aix_magic)))
		return false;
	for (int i = 0; i < 4; i++) {
		slot s = read_slot(p, i);
		if (s.sys_ind == slot_type::swap || s.sys_ind == slot_type::raid ||
		    s.sys_ind == slot_type::data || s.sys_ind == slot_type::lvm || is_extended_partition(s))
			return false;
	}
	SectorRef d(state, 7);
	return d && !memcmp(d.get(), "_LVM", 4);
}

void set_info(struct parsed_partitions *state, int slot_nr, u32 disksig)
{
	if (slot_nr >= state->limit)
		return;
	struct parsed_partition &p = state->parts[slot_nr];
	snprintf(p.info.uuid, sizeof(p.info.uuid), "%08x-%02x", disksig, slot_nr);
	p.info.volname[0] = 0;
	p.has_info = true;
}

// Follows the chain of extended records from the extended slot at
// first_sector, recording each record's data partitions.
void parse_extended(struct parsed_partitions *state, sector_t first_sector, sector_t first_size, u32 disksig)
{
	const unsigned int f = part_sector_factor(state);
	sector_t this_sector = first_sector;
	sector_t this_size = first_size;
	int loopct = 0;
	for (;;) {
		// At or past the last number nothing more can be recorded (a
		// disk with fewer minors than the first logical number too).
		if (++loopct > MSDOS_MAX_LOOPS || state->next >= state->limit)
			return;
		SectorRef data(state, this_sector);
		if (!data || !mbr_signature_present(data.get()))
			return;
		for (int i = 0; i < 4; i++) {
			slot p = read_slot(data.get(), i);
			if (!p.nr_sects || is_extended_partition(p))
				continue;
			sector_t offs = static_cast<sector_t>(p.start_sect) * f;
			sector_t size = static_cast<sector_t>(p.nr_sects) * f;
			sector_t next = this_sector + offs;
			// The third and fourth slots often hold garbage.
			if (i >= 2) {
				if (offs + size > this_size)
					continue;
				if (next < first_sector)
					continue;
				if (next + size > first_sector + first_size)
					continue;
			}
			put_partition(state, state->next, next, size);
			set_info(state, state->next, disksig);
			loopct = 0;
			if (++state->next >= state->limit)
				return;
		}
		// The link is relative to the first extended partition.
		int i = 0;
		slot link{};
		for (; i < 4; i++) {
			link = read_slot(data.get(), i);
			if (link.nr_sects && is_extended_partition(link))
				break;
		}
		if (i == 4)
			return;
		this_sector = first_sector + static_cast<sector_t>(link.start_sect) * f;
		this_size = static_cast<sector_t>(link.nr_sects) * f;
	}
}

// BSD disk labels.
constexpr int BSD_MAXPARTITIONS = 16;
static_assert(BSD_PARTITIONS_OFFSET + BSD_MAXPARTITIONS * sizeof(bsd_partition) <= 512);

void parse_bsd(struct parsed_partitions *state, sector_t offset, sector_t size, int origin, const char *flavour)
{
	SectorRef data(state, offset + 1);
	if (!data)
		return;
	const u8 *l = data.get();
	if (get_le32(l) != BSD_DISKMAGIC)
		return;
	pp_printf(state, " %s%d: <%s:", state->name, origin, flavour);
	unsigned int npartitions = get_le16(l + BSD_NPARTITIONS_OFFSET);
	unsigned int n = npartitions < BSD_MAXPARTITIONS ? npartitions : BSD_MAXPARTITIONS;
	for (unsigned int i = 0; i < n && state->next < state->limit; i++) {
		const u8 *p = l + BSD_PARTITIONS_OFFSET + i * sizeof(bsd_partition);
		if (!p[__builtin_offsetof(bsd_partition, p_fstype)])
			continue;
		sector_t bsd_start = get_le32(p + __builtin_offsetof(bsd_partition, p_offset));
		sector_t bsd_size = get_le32(p + __builtin_offsetof(bsd_partition, p_size));
		// The entry for the slice itself.
		if (offset == bsd_start && size == bsd_size)
			continue;
		if (offset > bsd_start || offset + size < bsd_start + bsd_size) {
			pp_printf(state, "bad subpartition - ignored\n");
			continue;
		}
		put_partition(state, state->next++, bsd_start, bsd_size);
	}
	if (npartitions > BSD_MAXPARTITIONS)
		pp_printf(state, " (ignored %d more)", npartitions - BSD_MAXPARTITIONS);
	pp_printf(state, " >\n");
}

void parse_freebsd(struct parsed_partitions *state, sector_t offset, sector_t size, int origin)
{
	parse_bsd(state, offset, size, origin, "bsd");
}

void parse_netbsd(struct parsed_partitions *state, sector_t offset, sector_t size, int origin)
{
	parse_bsd(state, offset, size, origin, "netbsd");
}

void parse_openbsd(struct parsed_partitions *state, sector_t offset, sector_t size, int origin)
{
	parse_bsd(state, offset, size, origin, "openbsd");
}

// Solaris x86 VTOCs.
constexpr u32 SOLARIS_X86_VTOC_SANE = 0x600DDEEE;
constexpr int SOLARIS_X86_NUMSLICE = 16;

struct solaris_x86_slice {
	u16 s_tag;
	u16 s_flag;
	u32 s_start;
	u32 s_size;
} __attribute__((packed));

struct solaris_x86_vtoc {
	u32 v_bootinfo[3];
	u32 v_sanity;
	u32 v_version;
	char v_volume[8];
	u16 v_sectorsz;
	u16 v_nparts;
	u32 v_reserved[10];
	solaris_x86_slice v_slice[SOLARIS_X86_NUMSLICE];
} __attribute__((packed));
static_assert(sizeof(solaris_x86_slice) == 12);
static_assert(__builtin_offsetof(solaris_x86_vtoc, v_sanity) == 12 &&
	      __builtin_offsetof(solaris_x86_vtoc, v_version) == 16 &&
	      __builtin_offsetof(solaris_x86_vtoc, v_nparts) == 30 && __builtin_offsetof(solaris_x86_vtoc, v_slice) == 72);
static_assert(sizeof(solaris_x86_vtoc) <= 512);

void parse_solaris_x86(struct parsed_partitions *state, sector_t offset, sector_t, int origin)
{
	SectorRef data(state, offset + 1);
	if (!data)
		return;
	const u8 *v = data.get();
	if (get_le32(v + __builtin_offsetof(solaris_x86_vtoc, v_sanity)) != SOLARIS_X86_VTOC_SANE)
		return;
	pp_printf(state, " %s%d: <solaris:", state->name, origin);
	u32 version = get_le32(v + __builtin_offsetof(solaris_x86_vtoc, v_version));
	if (version != 1) {
		pp_printf(state, "  cannot handle version %d vtoc>\n", version);
		return;
	}
	int max_nparts = get_le16(v + __builtin_offsetof(solaris_x86_vtoc, v_nparts)) > 8 ? SOLARIS_X86_NUMSLICE : 8;
	for (int i = 0; i < max_nparts && state->next < state->limit; i++) {
		const u8 *s = v + __builtin_offsetof(solaris_x86_vtoc, v_slice) + i * sizeof(solaris_x86_slice);
		sector_t start = get_le32(s + __builtin_offsetof(solaris_x86_slice, s_start));
		sector_t length = get_le32(s + __builtin_offsetof(solaris_x86_slice, s_size));
		if (!length)
			continue;
		pp_printf(state, " [s%d]", i);
		put_partition(state, state->next++, offset + start, length);
	}
	pp_printf(state, " >\n");
}

// UnixWare labels.
constexpr u32 UNIXWARE_DISKMAGIC = 0xCA5E600D;
constexpr u32 UNIXWARE_DISKMAGIC2 = 0x600DDEEE;
constexpr int UNIXWARE_NUMSLICE = 16;
constexpr unsigned int UNIXWARE_LABEL_SECTOR = 29;
constexpr unsigned int UNIXWARE_VTOC_MAGIC_OFFSET = 156;
constexpr unsigned int UNIXWARE_SLICES_OFFSET = 216;

struct unixware_slice {
	u16 s_label;
	u16 s_flags;
	u32 start_sect;
	u32 nr_sects;
} __attribute__((packed));
static_assert(sizeof(unixware_slice) == 12);
static_assert(UNIXWARE_SLICES_OFFSET + UNIXWARE_NUMSLICE * sizeof(unixware_slice) <= 512);

void parse_unixware(struct parsed_partitions *state, sector_t offset, sector_t, int origin)
{
	SectorRef data(state, offset + UNIXWARE_LABEL_SECTOR);
	if (!data)
		return;
	const u8 *l = data.get();
	if (get_le32(l + 4) != UNIXWARE_DISKMAGIC || get_le32(l + UNIXWARE_VTOC_MAGIC_OFFSET) != UNIXWARE_DISKMAGIC2)
		return;
	pp_printf(state, " %s%d: <unixware:", state->name, origin);
	// Slice 0 is the whole disk.
	for (int i = 1; i < UNIXWARE_NUMSLICE && state->next < state->limit; i++) {
		const u8 *s = l + UNIXWARE_SLICES_OFFSET + i * sizeof(unixware_slice);
		if (get_le16(s))
			put_partition(state, state->next++, get_le32(s + __builtin_offsetof(unixware_slice, start_sect)),
				      get_le32(s + __builtin_offsetof(unixware_slice, nr_sects)));
	}
	pp_printf(state, " >\n");
}

// Minix sub-partition tables.
void parse_minix(struct parsed_partitions *state, sector_t offset, sector_t, int origin)
{
	SectorRef data(state, offset);
	if (!data)
		return;
	const u8 *d = data.get();
	if (!mbr_signature_present(d) || read_slot(d, 0).sys_ind != slot_type::minix)
		return;
	pp_printf(state, " %s%d: <minix:", state->name, origin);
	for (int i = 0; i < 4 && state->next < state->limit; i++) {
		slot p = read_slot(d, i);
		if (p.sys_ind == slot_type::minix)
			put_partition(state, state->next++, p.start_sect, p.nr_sects);
	}
	pp_printf(state, " >\n");
}

struct subtype {
	u8 id;
	void (*parse)(struct parsed_partitions *, sector_t, sector_t, int);
};

constexpr subtype subtypes[] = {
	{slot_type::bsd, parse_freebsd},	  {slot_type::netbsd, parse_netbsd},
	{slot_type::openbsd, parse_openbsd},	  {slot_type::minix, parse_minix},
	{slot_type::unixware, parse_unixware},	  {slot_type::solaris_x86, parse_solaris_x86},
	{slot_type::solaris_x86_new, parse_solaris_x86},
};

// A FAT boot sector on a disk without a partition table.
bool fat_valid_media(u8 media) { return media >= 0xF8 || media == 0xF0; }

} // namespace

extern "C" int msdos_partition(struct parsed_partitions *state)
{
	const unsigned int f = part_sector_factor(state);
	SectorRef data(state, 0);
	if (!data)
		return -1;
	const u8 *d = data.get();

	// Some AIX disks lack the boot signature.
	if (aix_magic_present(state, d)) {
		pp_printf(state, " [AIX]");
		return 0;
	}
	if (!mbr_signature_present(d))
		return 0;

	// Boot indicators other than 0 and 0x80: a FAT boot sector, or not
	// a partition table at all.
	for (int slot_nr = 1; slot_nr <= 4; slot_nr++) {
		slot p = read_slot(d, slot_nr - 1);
		if (p.boot_ind == 0 || p.boot_ind == 0x80)
			continue;
		if (slot_nr == 1 && get_le16(d + 14) && d[16] && fat_valid_media(d[21])) {
			pp_printf(state, "\n");
			return 1;
		}
		return 0;
	}
	// A protective entry: the disk is GPT's.
	for (int i = 0; i < 4; i++)
		if (read_slot(d, i).sys_ind == MBR_TYPE_GPT_PROTECTIVE)
			return 0;

	u32 disksig = get_le32(d + MSDOS_DISKSIG_OFFSET);
	state->next = 5;
	for (int slot_nr = 1; slot_nr <= 4; slot_nr++) {
		slot p = read_slot(d, slot_nr - 1);
		if (!p.nr_sects)
			continue;
		sector_t start = static_cast<sector_t>(p.start_sect) * f;
		sector_t size = static_cast<sector_t>(p.nr_sects) * f;
		if (is_extended_partition(p)) {
			// A stub over the extended record itself: one logical
			// block, at least two sectors, never more than the slot.
			sector_t n = f > 2 ? f : 2;
			if (n > size)
				n = size;
			put_partition(state, slot_nr, start, n);
			pp_printf(state, " <");
			parse_extended(state, start, size, disksig);
			pp_printf(state, " >");
			continue;
		}
		put_partition(state, slot_nr, start, size);
		set_info(state, slot_nr, disksig);
		if (p.sys_ind == slot_type::disk_manager)
			pp_printf(state, "[DM]");
		if (p.sys_ind == slot_type::ez_drive)
			pp_printf(state, "[EZD]");
	}
	pp_printf(state, "\n");

	// Second-level labels inside primary partitions.
	for (int slot_nr = 1; slot_nr <= 4; slot_nr++) {
		slot p = read_slot(d, slot_nr - 1);
		if (!p.nr_sects)
			continue;
		for (const subtype &s : subtypes) {
			if (s.id == p.sys_ind) {
				s.parse(state, static_cast<sector_t>(p.start_sect) * f,
					static_cast<sector_t>(p.nr_sects) * f, slot_nr);
				break;
			}
		}
	}
	return 1;
}
