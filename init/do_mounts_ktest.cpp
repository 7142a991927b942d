// Root device names: the forms of root= that name a device by number, the
// disks and partitions named through the block layer, and the malformed
// ones.
#include <varno/err.h>
#include <varno/genhd.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/tblk.h>

namespace {

constexpr unsigned int dev(unsigned int ma, unsigned int mi)
{
	return (ma << 20) | mi;
}

} // namespace

KTEST(do_mounts, root_device_names)
{
	struct {
		const char *name;
		unsigned int want;
	} cases[] = {
		{"8:1", dev(8, 1)},
		{"801", dev(8, 1)},		// the old 16-bit-style encoding
		{"fe0803", dev(0xe08, 0xf03)}, // major in bits 8-19, minor in 0-7 and 20-31
		{"4095:1048575", dev(4095, 1048575)},
		{"4096:0", 0},	  // major too large
		{"1:1048576", 0}, // minor too large
		{"8:1x", 0},
		{"zz", 0},
		{"", 0},
		{"/dev/nfs", dev(0, 255)},
		{"/dev/ram", dev(1, 0)},
		{"/dev/sda1", 0}, // no such disk
		{"/dev/sda0", 0},
		{"/dev/sda01", 0},
		{"/dev/0123", 0},
		{"/dev/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1", 0},
		{"PARTUUID=", 0},
		{"PARTUUID=1234/PARTNROFF=x", 0},
		{"PARTUUID=1234/PARTNROFF=1", 0},
	};
	for (const auto &c : cases) {
		unsigned int got = name_to_dev_t(c.name);
		if (got != c.want)
			printk("name %s: %#x, want %#x\n", c.name, got, c.want);
		KT_EXPECT_EQ(got, c.want);
	}
}

// A tblk disk with two partitions beyond its own one minor (so numbered
// under the extended major), the first with a table identifier.
KTEST(do_mounts, root_names_a_disk_or_its_partition)
{
	tblk_config cfg = {tblk_personality::bio_based, tblk_completion::inline_, 2048, 512, 512, 0, 0, 0, nullptr,
			   0, 0, 0, nullptr};
	struct tblk_device *dev = tblk_create(&cfg);
	KT_ASSERT(dev);
	struct Destroy {
		struct tblk_device *dev;
		~Destroy() { tblk_destroy(dev); }
	} destroy{dev};
	struct gendisk *gd = dev->disk;
	gd->flags |= GENHD_FL_EXT_DEVT;
	struct partition_meta_info info = {};
	strlcpy(info.uuid, "5ab1e7c0-0d1e-4a2b-9c3d-0123456789ab", sizeof(info.uuid));
	struct hd_struct *p1 = add_partition(gd, 1, 64, 128, 0, &info);
	KT_ASSERT(!IS_ERR(p1));
	struct hd_struct *p2 = add_partition(gd, 2, 256, 128, 0, nullptr);
	KT_ASSERT(!IS_ERR(p2));
	KT_EXPECT_EQ(MAJOR(part_devt(p1)), BLOCK_EXT_MAJOR);

	const char *d = gd->disk_name;
	char names[8][64];
	snprintf(names[0], 64, "/dev/%s", d);
	snprintf(names[1], 64, "/dev/%sp1", d);  // the disk's name ends in a digit
	snprintf(names[2], 64, "/dev/%sp2", d);
	snprintf(names[3], 64, "/dev/%sp3", d);  // no such partition
	snprintf(names[4], 64, "/dev/%s1", d);   // the digits run into the disk's own
	snprintf(names[5], 64, "/dev/%sp01", d); // a number starting with 0
	struct {
		const char *name;
		unsigned int want;
	} cases[] = {
		{names[0], disk_devt(gd)},
		{names[1], part_devt(p1)},
		{names[2], part_devt(p2)},
		{names[3], 0},
		{names[4], 0},
		{names[5], 0},
		{"PARTUUID=5ab1e7c0-0d1e-4a2b-9c3d-0123456789ab", part_devt(p1)},
		{"PARTUUID=5AB1E7C0", part_devt(p1)}, // a prefix, case aside
		{"PARTUUID=5ab1e7c0/PARTNROFF=1", part_devt(p2)},
		{"PARTUUID=5ab1e7c0/PARTNROFF=5", 0},
		{"PARTUUID=00000000-0000", 0},
	};
	for (const auto &c : cases) {
		unsigned int got = name_to_dev_t(c.name);
		if (got != c.want)
			printk("name %s: %#x, want %#x\n", c.name, got, c.want);
		KT_EXPECT_EQ(got, c.want);
	}
	// The lookup itself: a partition number within the disk's own minors
	// is counted from its first minor.
	KT_EXPECT_EQ(blk_lookup_devt(d, 0), disk_devt(gd));
	KT_EXPECT_EQ(blk_lookup_devt(d, 2), part_devt(p2));
	KT_EXPECT_EQ(blk_lookup_devt("no-such-disk", 0), 0u);
	delete_partition(gd, 2);
	delete_partition(gd, 1);
	KT_EXPECT_EQ(blk_lookup_devt(d, 1), 0u);
}
