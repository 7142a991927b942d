// The misc-device registry: dynamic and fixed minors, the opens it routes,
// failed registrations and the node callback.
#include "chardev_ktest.h"
#include "misc_internal.h"

#include <varno/device.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/miscdevice.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

using chardev_ktest::DeviceNode;

namespace {

constexpr unsigned int DYNAMIC_COUNT = 64;

int opens_seen;
struct miscdevice *opened_record;

int test_open(struct inode *, struct file *file)
{
	opens_seen++;
	opened_record = static_cast<struct miscdevice *>(file->private_data);
	return 0;
}

ssize_t test_read(struct file *, char *buf, size_t count, loff_t *)
{
	const char answer[] = "misc";
	const size_t n = count < sizeof(answer) ? count : sizeof(answer);
	return copy_to_user(buf, answer, n) ? -EFAULT : static_cast<ssize_t>(n);
}

const struct file_operations test_fops = {
	.read = test_read,
	.open = test_open,
};

struct miscdevice make(int minor, const char *name)
{
	struct miscdevice m = {};
	m.minor = minor;
	m.name = name;
	m.fops = &test_fops;
	return m;
}

// A registration of a record on the test's stack, taken back on every
// exit: a record left on misc_list after a failed assertion would be
// reached by the next walk after its frame is gone.
class Registration {
public:
	[[nodiscard]] explicit Registration(struct miscdevice *dev) : dev_(dev), result_(misc_register(dev)) {}
	~Registration()
	{
		if (result_ == 0)
			misc_deregister(dev_);
	}
	Registration(const Registration &) = delete;
	Registration &operator=(const Registration &) = delete;
	int result() const { return result_; }
	// Takes the record out now; misc_deregister's result.
	int deregister()
	{
		result_ = -EINVAL;
		return misc_deregister(dev_);
	}

private:
	struct miscdevice *dev_;
	int result_;
};

} // namespace

KTEST(misc, dynamic_minors_count_down_from_63_and_come_back)
{
	struct miscdevice a = make(MISC_DYNAMIC_MINOR, "mkt-a"), b = make(MISC_DYNAMIC_MINOR, "mkt-b"),
			  c = make(MISC_DYNAMIC_MINOR, "mkt-c");
	Registration ra(&a);
	KT_ASSERT_EQ(ra.result(), 0);
	Registration rb(&b);
	KT_ASSERT_EQ(rb.result(), 0);
	KT_EXPECT(a.minor < 64 && a.minor >= 0);
	KT_EXPECT_EQ(b.minor, a.minor - 1);
	KT_EXPECT(a.this_device != nullptr);
	const int first = a.minor;
	KT_EXPECT_EQ(ra.deregister(), 0);
	Registration rc(&c);
	KT_ASSERT_EQ(rc.result(), 0);
	KT_EXPECT_EQ(c.minor, first);
	KT_EXPECT_EQ(rb.deregister(), 0);
	KT_EXPECT_EQ(rc.deregister(), 0);
}

// A fixed registration of a minor the dynamic ones come from keeps that
// minor: the next dynamic registration passes over it.
KTEST(misc, dynamic_minors_pass_over_fixed_ones)
{
	struct miscdevice probe = make(MISC_DYNAMIC_MINOR, "mkt-probe");
	int next;
	{
		Registration rprobe(&probe);
		KT_ASSERT_EQ(rprobe.result(), 0);
		next = probe.minor;
		KT_EXPECT_EQ(rprobe.deregister(), 0);
	}

	struct miscdevice fixed = make(next, "mkt-fixed-low"), dyn = make(MISC_DYNAMIC_MINOR, "mkt-dyn");
	Registration rfixed(&fixed);
	KT_ASSERT_EQ(rfixed.result(), 0);
	Registration rdyn(&dyn);
	KT_ASSERT_EQ(rdyn.result(), 0);
	KT_EXPECT(dyn.minor != next);
	KT_EXPECT_EQ(dyn.minor, next - 1);
	KT_EXPECT_EQ(rdyn.deregister(), 0);
	KT_EXPECT_EQ(rfixed.deregister(), 0);
}

KTEST(misc, the_dynamic_minors_run_out)
{
	struct miscdevice *devs =
		static_cast<struct miscdevice *>(kcalloc(DYNAMIC_COUNT + 1, sizeof(struct miscdevice), GFP_KERNEL));
	KT_ASSERT(devs);
	// Each device has its own sysfs directory: the names differ.
	static char names[DYNAMIC_COUNT + 1][16];
	unsigned int got = 0;
	int err = 0;
	for (unsigned int i = 0; i <= DYNAMIC_COUNT; i++) {
		snprintf(names[i], sizeof(names[i]), "mkt-many%u", i);
		devs[i] = make(MISC_DYNAMIC_MINOR, names[i]);
		err = misc_register(&devs[i]);
		if (err)
			break;
		got++;
	}
	KT_EXPECT_EQ(err, -EBUSY);
	KT_EXPECT(got <= DYNAMIC_COUNT && got > 0);
	for (unsigned int i = 0; i < got; i++)
		KT_EXPECT_EQ(misc_deregister(&devs[i]), 0);
	kfree(devs);
}

KTEST(misc, fixed_minors_are_taken_once)
{
	struct miscdevice a = make(130, "mkt-fixed"), b = make(130, "mkt-fixed2");
	KT_ASSERT_EQ(misc_register(&a), 0);
	KT_EXPECT_EQ(a.minor, 130);
	KT_EXPECT_EQ(misc_register(&b), -EBUSY);
	// b never joined the registry: taking it out again is refused.
	KT_EXPECT_EQ(misc_deregister(&b), -EINVAL);
	KT_EXPECT_EQ(misc_deregister(&a), 0);
	// Free again.
	KT_EXPECT_EQ(misc_register(&b), 0);
	KT_EXPECT_EQ(misc_deregister(&b), 0);
	// And a second deregistration is caught.
	KT_EXPECT_EQ(misc_deregister(&b), -EINVAL);
}

KTEST(misc, opens_reach_the_driver_or_fail_with_enodev)
{
	if (!chardev_ktest::have_root())
		KT_SKIP("no root file system");
	struct miscdevice m = make(131, "mkt-open");
	KT_ASSERT_EQ(misc_register(&m), 0);
	{
		DeviceNode node(MISC_MAJOR, 131);
		KT_ASSERT(node.made());
		opens_seen = 0;
		opened_record = nullptr;
		const long fd = node.open(O_RDONLY);
		KT_ASSERT(fd >= 0);
		KT_EXPECT_EQ(opens_seen, 1);
		KT_EXPECT(opened_record == &m);
		char buf[8] = {};
		{
			KernelAddrLimitGuard kds;
			KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), buf, sizeof(buf)), 5);
		}
		KT_EXPECT_STREQ(buf, "misc");
		sys_close(static_cast<unsigned int>(fd));
	}
	KT_EXPECT_EQ(misc_deregister(&m), 0);

	// Nobody has this minor, and no module brings it.
	DeviceNode gone(MISC_MAJOR, 131);
	KT_ASSERT(gone.made());
	KT_EXPECT_EQ(gone.open(O_RDONLY), -ENODEV);
}

KTEST(misc, nodes_take_the_driver_mode_and_name)
{
	struct miscdevice m = make(132, "mkt-node");
	m.mode = 0640;
	m.nodename = "mkt/node";
	KT_ASSERT_EQ(misc_register(&m), 0);
	umode_t mode = 0600;
	char *name = misc_devnode(m.this_device, &mode);
	KT_EXPECT_EQ(mode, 0640);
	KT_ASSERT(name != nullptr);
	KT_EXPECT_STREQ(name, "mkt/node");
	kfree(name);
	KT_EXPECT_EQ(misc_deregister(&m), 0);

	struct miscdevice plain = make(133, "mkt-plain");
	KT_ASSERT_EQ(misc_register(&plain), 0);
	mode = 0600;
	KT_EXPECT(misc_devnode(plain.this_device, &mode) == nullptr);
	KT_EXPECT_EQ(mode, 0600);
	KT_EXPECT_EQ(misc_deregister(&plain), 0);
}

// /proc/misc lists each device as its minor in three columns and its
// name, the newest registration first.
KTEST(misc, proc_misc_lists_newest_first_with_the_minor_in_three_columns)
{
	struct miscdevice one = make(1, "mkt-one"), later = make(134, "mkt-later");
	Registration rone(&one);
	if (rone.result() == -EBUSY)
		KT_SKIP("minor 1 is taken by a driver");
	KT_ASSERT_EQ(rone.result(), 0);
	Registration rlater(&later);
	KT_ASSERT_EQ(rlater.result(), 0);

	// The walk as the sequence file makes it, into a buffer of its own.
	struct seq_file m = {};
	m.size = 4096;
	m.buf = static_cast<char *>(kzalloc(m.size, GFP_KERNEL));
	if (m.buf) {
		loff_t pos = 0;
		void *v = misc_seq_ops.start(&m, &pos);
		while (v && m.count < m.size - 1) {
			misc_seq_ops.show(&m, v);
			v = misc_seq_ops.next(&m, v, &pos);
		}
		misc_seq_ops.stop(&m, v);
	}
	KT_EXPECT_EQ(rlater.deregister(), 0);
	KT_EXPECT_EQ(rone.deregister(), 0);
	KT_ASSERT(m.buf != nullptr);
	m.buf[m.count < m.size ? m.count : m.size - 1] = 0;
	const char *first = strstr(m.buf, "134 mkt-later\n");
	const char *second = strstr(m.buf, "  1 mkt-one\n");
	KT_EXPECT(first != nullptr);
	KT_EXPECT(second != nullptr);
	KT_EXPECT(first < second);
	kfree(m.buf);
}
