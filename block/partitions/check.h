// What every partition-table reader shares: the readers' entry points in
// the order the scan tries them, byte-order loads of on-disk fields, and
// appending to the scan's log line.
#pragma once

#include <varno/byteorder.h>
#include <varno/compiler.h>
#include <varno/types.h>

#include "../partitions.h"

extern "C" {
int adfspart_check_ICS(struct parsed_partitions *state);
int efi_partition(struct parsed_partitions *state);
int sgi_partition(struct parsed_partitions *state);
int ldm_partition(struct parsed_partitions *state);
int msdos_partition(struct parsed_partitions *state);
int osf_partition(struct parsed_partitions *state);
int sun_partition(struct parsed_partitions *state);
int amiga_partition(struct parsed_partitions *state);
int atari_partition(struct parsed_partitions *state);
int mac_partition(struct parsed_partitions *state);
int ultrix_partition(struct parsed_partitions *state);
int karma_partition(struct parsed_partitions *state);

// Appends formatted text to the scan's line, cut at one page.
__printf(2, 3) void pp_printf(struct parsed_partitions *state, const char *fmt, ...);
}

// " unable to read partition table" and the Amiga reader's read errors
// are logged.
inline constexpr int warn_no_part = 1;

// The factor from the device's logical blocks to 512-byte sectors.
unsigned int part_sector_factor(struct parsed_partitions *state);

// A sector read for a reader, released when the guard goes.
class SectorRef {
public:
	SectorRef(struct parsed_partitions *state, sector_t n) : data_(read_part_sector(state, n, &sect_)) {}
	~SectorRef()
	{
		if (data_)
			put_dev_sector(sect_);
	}
	SectorRef(const SectorRef &) = delete;
	SectorRef &operator=(const SectorRef &) = delete;
	const u8 *get() const { return data_; }
	explicit operator bool() const { return data_ != nullptr; }

private:
	Sector sect_{};
	const u8 *data_;
};

// Runs a reader's parse on sector n of the disk: -1 (the scan stops) when
// the sector cannot be read, else what parse returns.
template <typename Parse> int parse_label_sector(struct parsed_partitions *state, sector_t n, Parse parse)
{
	SectorRef s(state, n);
	return s ? parse(s.get()) : -1;
}

// The PC master boot record, shared by the readers that look at sector 0
// as one: its table of four 16-byte slots at 0x1BE, the 0x55 0xAA
// signature in its last two bytes, and the slot type of a GPT disk's
// protective entry.
inline constexpr unsigned int MBR_TABLE_OFFSET = 0x1BE;
inline constexpr unsigned int MBR_SLOT_SIZE = 16;
inline constexpr unsigned int MBR_SLOT_TYPE_OFFSET = 4;
inline constexpr unsigned int MBR_SIGNATURE_OFFSET = 510;
inline constexpr u8 MBR_TYPE_GPT_PROTECTIVE = 0xEE;

inline bool mbr_signature_present(const u8 *sector)
{
	return sector[MBR_SIGNATURE_OFFSET] == 0x55 && sector[MBR_SIGNATURE_OFFSET + 1] == 0xAA;
}

// The BSD disk label, read inside DOS partitions (BSD slices) and as the
// OSF label of sector 0: its magic, where its partition count and its
// entries lie from the label's start, and one entry.
inline constexpr u32 BSD_DISKMAGIC = 0x82564557;
inline constexpr unsigned int BSD_NPARTITIONS_OFFSET = 138;
inline constexpr unsigned int BSD_PARTITIONS_OFFSET = 148;

struct bsd_partition {
	u32 p_size;
	u32 p_offset;
	u32 p_fsize;
	u8 p_fstype;
	u8 p_frag;
	u16 p_cpg;
} __attribute__((packed));
static_assert(sizeof(bsd_partition) == 16 && __builtin_offsetof(bsd_partition, p_offset) == 4 &&
	      __builtin_offsetof(bsd_partition, p_fstype) == 12);
