// The partition readers' host harness: a disk image served sector by
// sector to the kernel's readers and partition scan (partition_shim.cpp,
// built with the kernel sources), and what they found. Plain types only:
// the tests include this, not the kernel's headers.
#pragma once

struct host_disk {
	const unsigned char *image; // the first image_bytes bytes of the disk; the rest reads as zeroes
	unsigned long long image_bytes;
	unsigned long long capacity_sectors; // 512-byte sectors
	unsigned int lbs;		     // logical block size
	int minors;
	bool ext_devt;	      // partitions beyond the minors: the scan's limit is 256
	const char *name;     // the disk's name
	long long bad_sector; // a sector whose read fails, or -1
};

struct host_scan_part {
	unsigned long long from, size;
	int flags;
	bool has_info;
	char uuid[37];
	unsigned char volname[64];
};

struct host_scan {
	int ret;
	bool access_beyond_eod;
	int limit;
	struct host_scan_part parts[256];
	char text[4096]; // the scan's line (a reader alone), or empty
	char log[16384]; // kernel messages, levels removed
	long sectors_read;
	long sectors_held; // read and never released
};

extern "C" {
// Runs one reader ("msdos", "efi", ...), or the whole ordered scan
// ("scan"), over the disk. out->ret is the reader's or check_partition's
// answer (for "scan": 1 with a table, 0 without, or the error).
int host_run_reader(const char *reader, const struct host_disk *disk, struct host_scan *out);
}
