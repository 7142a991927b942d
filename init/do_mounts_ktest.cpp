// Root device names: the forms of root= that name a device without the
// block layer's help, and the malformed ones.
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/printk.h>

extern "C" unsigned int name_to_dev_t(const char *name);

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
		{"/dev/sda1", 0}, // no disks without a block layer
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
