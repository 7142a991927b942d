// Character device numbers: dynamic majors, overlapping regions, regions
// across a major boundary, and opening a device through its cdev.
#include <varno/cdev.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

KTEST(chrdev, dynamic_majors_go_down_and_skip_used_ones)
{
	dev_t a, b, c;
	KT_ASSERT(alloc_chrdev_region(&a, 0, 4, "kt_dyn_a") == 0);
	unsigned int ma = MAJOR(a);
	KT_EXPECT(ma >= 1 && ma <= 254);
	KT_EXPECT_EQ(MINOR(a), 0u);
	// A static region on the next candidate makes the next choice skip it,
	// although its minors would not overlap.
	bool claimed = register_chrdev_region(MKDEV(ma - 1, 100u), 1, "kt_static") == 0;
	KT_ASSERT(alloc_chrdev_region(&b, 7, 2, "kt_dyn_b") == 0);
	KT_EXPECT_EQ(MINOR(b), 7u);
	KT_EXPECT(MAJOR(b) < ma);
	if (claimed)
		KT_EXPECT(MAJOR(b) < ma - 1);
	unregister_chrdev_region(b, 2);
	if (claimed)
		unregister_chrdev_region(MKDEV(ma - 1, 100u), 1);
	unregister_chrdev_region(a, 4);
	// Freed: the same major comes back.
	KT_ASSERT(alloc_chrdev_region(&c, 0, 1, "kt_dyn_c") == 0);
	KT_EXPECT_EQ(MAJOR(c), ma);
	unregister_chrdev_region(c, 1);
}

KTEST(chrdev, overlapping_regions_are_refused)
{
	dev_t base;
	KT_ASSERT(alloc_chrdev_region(&base, 0, 10, "kt_ovl") == 0);
	unsigned int major = MAJOR(base);
	static const struct {
		unsigned int first, count;
		int expect;
	} cases[] = {
		{5, 10, -EBUSY},  // the start inside
		{0, 30, -EBUSY},  // enclosing
		{9, 1, -EBUSY},   // the last minor
		{10, 10, 0},      // right after
		{15, 2, -EBUSY},  // inside the second
	};
	for (const auto &t : cases) {
		int r = register_chrdev_region(MKDEV(major, t.first), t.count, "kt_ovl2");
		KT_EXPECT_EQ(r, t.expect);
	}
	unregister_chrdev_region(MKDEV(major, 10u), 10);
	unregister_chrdev_region(base, 10);
}

KTEST(chrdev, a_region_across_a_major_boundary_is_two_regions)
{
	dev_t base;
	KT_ASSERT(alloc_chrdev_region(&base, 0, 1, "kt_span") == 0);
	unsigned int major = MAJOR(base);
	unregister_chrdev_region(base, 1);
	// The last two minors of major - 1 and the first two of major.
	dev_t from = MKDEV(major - 1, MINORMASK - 1);
	KT_ASSERT(register_chrdev_region(from, 4, "kt_span") == 0);
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(major, 1u), 1, "kt_x"), -EBUSY);
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(major - 1, MINORMASK), 1, "kt_x"), -EBUSY);
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(major, 2u), 1, "kt_x"), 0);
	unregister_chrdev_region(MKDEV(major, 2u), 1);
	unregister_chrdev_region(from, 4);
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(major, 0u), 2, "kt_x"), 0);
	unregister_chrdev_region(MKDEV(major, 0u), 2);
}

KTEST(chrdev, a_refused_part_of_a_region_gives_back_the_parts_before_it)
{
	dev_t base;
	KT_ASSERT(alloc_chrdev_region(&base, 0, 1, "kt_back") == 0);
	unsigned int major = MAJOR(base);
	unregister_chrdev_region(base, 1);
	KT_ASSERT(register_chrdev_region(MKDEV(major, 1u), 1, "kt_taken") == 0);
	// The part in major - 1 is taken, the part in major is refused.
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(major - 1, MINORMASK - 1), 4, "kt_back"), -EBUSY);
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(major - 1, MINORMASK - 1), 2, "kt_x"), 0);
	unregister_chrdev_region(MKDEV(major - 1, MINORMASK - 1), 2);
	unregister_chrdev_region(MKDEV(major, 1u), 1);
}

namespace {
int kt_opens;
int kt_open(struct inode *, struct file *)
{
	kt_opens++;
	return 0;
}
const struct file_operations kt_chr_fops = {
	.open = kt_open,
};
} // namespace

KTEST(chrdev, open_switches_the_file_to_the_drivers_operations)
{
	dev_t dev;
	KT_ASSERT(alloc_chrdev_region(&dev, 0, 2, "kt_open") == 0);
	struct cdev cdev;
	cdev_init(&cdev, &kt_chr_fops);
	KT_ASSERT(cdev_add(&cdev, dev, 2) == 0);

	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	auto *file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	KT_ASSERT(inode && file);
	INIT_LIST_HEAD(&inode->i_devices);
	inode->i_rdev = dev + 1;
	file->f_op = &def_chr_fops;
	kt_opens = 0;
	KT_EXPECT_EQ(chrdev_open(inode, file), 0);
	KT_EXPECT(file->f_op == &kt_chr_fops);
	KT_EXPECT_EQ(kt_opens, 1);
	KT_EXPECT(inode->i_cdev == &cdev);
	// A second open finds the cdev through the inode.
	file->f_op = &def_chr_fops;
	KT_EXPECT_EQ(chrdev_open(inode, file), 0);
	KT_EXPECT_EQ(kt_opens, 2);
	cdev_put(&cdev);
	cdev_put(&cdev);
	cd_forget(inode);
	KT_EXPECT(inode->i_cdev == nullptr);

	// A number no driver claims.
	inode->i_rdev = MKDEV(MAJOR(dev), 5u);
	file->f_op = &def_chr_fops;
	KT_EXPECT_EQ(chrdev_open(inode, file), -ENXIO);

	cdev_del(&cdev);
	unregister_chrdev_region(dev, 2);
	kfree(file);
	kfree(inode);
}

// The /proc/devices lines of one bucket, into a buffer of the test's own.
static void show_bucket(struct seq_file *m, long bucket)
{
	m->count = 0;
	chrdev_show(m, bucket);
	m->buf[m->count < m->size ? m->count : m->size - 1] = '\0';
}

KTEST(chrdev, proc_devices_lists_majors_above_254_and_truncates_names)
{
	// 300 hashes to bucket 45 and 810 to bucket 45 as well.
	static const char long_name[] = "kt_a_driver_name_that_runs_well_past_the_sixty_three_characters_kept";
	static_assert(sizeof(long_name) - 1 > 63);
	KT_ASSERT_EQ(register_chrdev_region(MKDEV(300u, 0u), 1, long_name), 0);
	int high = register_chrdev_region(MKDEV(810u, 4u), 2, "kt_high");
	struct seq_file m = {};
	m.size = 4096;
	m.buf = static_cast<char *>(kzalloc(m.size, GFP_KERNEL));
	if (m.buf) {
		show_bucket(&m, 45);
		char want[80];
		snprintf(want, sizeof(want), "300 %.63s\n", long_name);
		KT_EXPECT(strstr(m.buf, want) != nullptr);
		if (high == 0)
			KT_EXPECT(strstr(m.buf, "810 kt_high\n") != nullptr);
		// Bucket 46 holds neither.
		show_bucket(&m, 46);
		KT_EXPECT(strstr(m.buf, "kt_") == nullptr);
	}
	kfree(m.buf);
	if (high == 0)
		unregister_chrdev_region(MKDEV(810u, 4u), 2);
	unregister_chrdev_region(MKDEV(300u, 0u), 1);
}

// A range that runs past the last device number is refused, not claimed
// as nothing.
// The last major is an ordinary one: a range in it, up to the last number
// itself, is claimed and given back as asked, and nothing else with it.
KTEST(chrdev, a_range_past_the_last_number_is_refused)
{
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(4095u, 0xfffffu), 2, "kt_wrap"), -EINVAL);
	KT_EXPECT_EQ(register_chrdev_region(~dev_t{0} - 4, 10, "kt_wrap"), -EINVAL);
	dev_t dyn;
	KT_ASSERT_EQ(register_chrdev_region(MKDEV(4095u, 0xffff0u), 16, "kt_last"), 0);
	// The next dynamic major is still free: the claim took none.
	KT_ASSERT_EQ(alloc_chrdev_region(&dyn, 0, 1, "kt_dyn_last"), 0);
	unregister_chrdev_region(dyn, 1);
	// Taken once only: a second claim of its last minor is refused.
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(4095u, 0xfffffu), 1, "kt_last2"), -EBUSY);
	unregister_chrdev_region(MKDEV(4095u, 0xffff0u), 16);
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(4095u, 0xfffffu), 1, "kt_last2"), 0);
	unregister_chrdev_region(MKDEV(4095u, 0xfffffu), 1);
}
