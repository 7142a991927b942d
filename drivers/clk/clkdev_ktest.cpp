// Clock lookups by device and connection name, managed clocks released
// with the device's records, and the LPT root clock's driver.
#include <varno/clk-provider.h>
#include <varno/clk.h>
#include <varno/clkdev.h>

#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/platform_device.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Distinct stand-in clocks; lookups never look inside them.
struct clk *fake(int n) { return reinterpret_cast<struct clk *>(0x1000 + n * 0x100); }

void noop_release(struct device *) {}

} // namespace

KTEST(clkdev, best_match_wins_and_ties_keep_the_earlier_entry)
{
	struct Entry {
		const char *dev, *con;
	} entries[] = {
		{"kt-devA", nullptr}, {"kt-devA", "kt-conB"}, {nullptr, "kt-conR"},
		{"kt-devD", "kt-conR"}, {nullptr, nullptr},   {"kt-devA", nullptr},
	};
	struct clk_lookup *added[6] = {};
	for (int i = 0; i < 6; i++) {
		added[i] = clkdev_alloc(fake(i + 1), entries[i].con, entries[i].dev ? "%s" : nullptr, entries[i].dev);
		KT_ASSERT(added[i]);
		clkdev_add(added[i]);
	}

	struct Case {
		const char *dev, *con;
		struct clk *want; // null: -ENOENT
	} cases[] = {
		{"kt-devA", "kt-conB", fake(2)},
		{"kt-devA", "kt-conC", fake(1)}, // the device alone, earlier entry
		{"kt-devA", nullptr, fake(1)},
		{"kt-devX", "kt-conR", fake(3)}, // a connection name answers any device
		{"kt-devD", "kt-conR", fake(4)}, // but loses to one naming the device too
		{nullptr, "kt-conR", fake(3)},
		{nullptr, nullptr, nullptr}, // neither name: never the empty entry
		{"kt-devZ", "kt-conZ", nullptr},
		{nullptr, "kt-conB", nullptr}, // an entry's device name must be asked for
	};
	for (const Case &c : cases) {
		struct clk *got = clk_get_sys(c.dev, c.con);
		if (c.want)
			KT_EXPECT(got == c.want);
		else
			KT_EXPECT_EQ(PTR_ERR(got), -ENOENT);
	}

	// clk_get names the device by its init name, else its kobject's.
	struct device dev = {};
	dev.init_name = "kt-devA";
	KT_EXPECT(clk_get(&dev, "kt-conB") == fake(2));
	dev.init_name = nullptr;
	dev.kobj.name = "kt-devD";
	KT_EXPECT(clk_get(&dev, "kt-conR") == fake(4));
	KT_EXPECT(clk_get(nullptr, "kt-conR") == fake(3));
	clk_put(fake(2));

	for (struct clk_lookup *cl : added)
		clkdev_drop(cl);
	KT_EXPECT_EQ(PTR_ERR(clk_get_sys("kt-devA", "kt-conB")), -ENOENT);
}

KTEST(clkdev, allocated_lookups_copy_and_cut_their_names)
{
	struct clk_lookup *cl = clkdev_alloc(fake(7), "kt-con-twenty-chars", "kt-%s-%d-overlong-name", "dev", 42);
	KT_ASSERT(cl);
	KT_EXPECT_STREQ(cl->con_id, "kt-con-twenty-c");
	KT_EXPECT_EQ(strlen(cl->con_id), 15UL);
	KT_EXPECT_STREQ(cl->dev_id, "kt-dev-42-overlong-");
	KT_EXPECT(cl->clk == fake(7));
	clkdev_add(cl);
	KT_EXPECT(clk_get_sys("kt-dev-42-overlong-", "kt-con-twenty-c") == fake(7));
	clkdev_drop(cl);
	KT_EXPECT_EQ(PTR_ERR(clk_get_sys("kt-dev-42-overlong-", "kt-con-twenty-c")), -ENOENT);

	// No names at all: both stay null.
	cl = clkdev_alloc(fake(8), nullptr, nullptr);
	KT_ASSERT(cl);
	KT_EXPECT(cl->con_id == nullptr && cl->dev_id == nullptr);
	kfree(cl);

	// Registration under a formatted device name, and an alias of it.
	KT_EXPECT_EQ(clk_register_clkdev(ERR_PTR<struct clk>(-EPROBE_DEFER), "x", "y"), -EPROBE_DEFER);
	KT_ASSERT_EQ(clk_register_clkdev(fake(9), "kt-reg", "kt-dev.%d", 3), 0);
	KT_EXPECT(clk_get_sys("kt-dev.3", "kt-reg") == fake(9));
	struct device dev = {};
	dev.init_name = "kt-dev.3";
	// A device name with format characters is taken as it stands.
	KT_ASSERT_EQ(clk_add_alias("kt-alias", "kt-%s%n", "kt-reg", &dev), 0);
	KT_EXPECT(clk_get_sys("kt-%s%n", "kt-alias") == fake(9));
	KT_EXPECT_EQ(clk_add_alias("kt-alias2", "kt-x", "kt-missing", &dev), -ENOENT);

	// A table of lookups for one clock.
	// Listed for good: the entries must outlive the case.
	static struct clk_lookup many[] = {{{}, "kt-m1", nullptr, nullptr}, {{}, "kt-m2", "kt-c", nullptr}};
	KT_ASSERT_EQ(clk_register_clkdevs(fake(10), many, 2), 0);
	KT_EXPECT(clk_get_sys("kt-m2", "kt-c") == fake(10));
	KT_EXPECT(clk_get_sys("kt-m1", "kt-other") == fake(10));
}

KTEST(clkdev, managed_clocks_go_with_the_device)
{
	if (!devres_available())
		KT_SKIP("the device model's records are not built in");
	struct device dev = {};
	device_initialize(&dev);
	dev.release = noop_release;
	dev.init_name = "kt-devm";

	struct clk_lookup *cl = clkdev_alloc(fake(11), "kt-fclk", "kt-devm");
	KT_ASSERT(cl);
	clkdev_add(cl);
	KT_EXPECT(devm_clk_get(&dev, "kt-fclk") == fake(11));
	KT_EXPECT_EQ(PTR_ERR(devm_clk_get(&dev, "kt-none")), -ENOENT);
	// Not obtained here: warns, releases nothing.
	devm_clk_put(&dev, fake(12));
	devm_clk_put(&dev, fake(11));
	KT_EXPECT_EQ(devres_release_all(&dev), 0);

	// A managed registration is unregistered with the device's records.
	auto *fixed = static_cast<struct clk_fixed_rate *>(kzalloc(sizeof(struct clk_fixed_rate), GFP_KERNEL));
	KT_ASSERT(fixed);
	fixed->fixed_rate = 4321;
	struct clk_init_data init = {"kt_devm_clk", &clk_fixed_rate_ops, nullptr, 0, CLK_ROOT};
	fixed->hw.init = &init;
	struct clk *clk = devm_clk_register(&dev, &fixed->hw);
	KT_ASSERT(!IS_ERR(clk));
	KT_EXPECT_EQ(clk_get_rate(clk), 4321UL);
	KT_EXPECT(devm_clk_get(&dev, "kt-fclk") == fake(11));
	KT_EXPECT_EQ(devres_release_all(&dev), 2);
	KT_EXPECT(__clk_lookup("kt_devm_clk") == nullptr);

	// devm_clk_unregister releases at once.
	fixed->hw.init = &init;
	clk = devm_clk_register(&dev, &fixed->hw);
	KT_ASSERT(!IS_ERR(clk));
	devm_clk_unregister(&dev, clk);
	KT_EXPECT(__clk_lookup("kt_devm_clk") == nullptr);
	KT_EXPECT_EQ(devres_release_all(&dev), 0);
	kfree(fixed);
	clkdev_drop(cl);
	put_device(&dev);
}

KTEST(clkdev, lpt_driver_registers_the_root_clock)
{
	if (__clk_lookup("lpss_clk"))
		KT_SKIP("the LPT clock is registered already");
	KT_ASSERT_EQ(lpt_clk_init(), 0);
	struct platform_device *pdev = platform_device_register_simple("clk-lpt", -1, nullptr, 0);
	KT_ASSERT(!IS_ERR_OR_NULL(pdev));
	auto *data = static_cast<struct lpss_clk_data *>(platform_get_drvdata(pdev));
	KT_ASSERT(data);
	KT_EXPECT_STREQ(data->name, "lpss_clk");
	KT_ASSERT(!IS_ERR_OR_NULL(data->clk));
	KT_EXPECT(__clk_lookup("lpss_clk") == data->clk);
	KT_EXPECT_EQ(clk_get_rate(data->clk), 100000000UL);
	KT_EXPECT_EQ(__clk_get_flags(data->clk), CLK_ROOT | CLK_BASIC);
	KT_EXPECT(clk_get_parent(data->clk) == nullptr);
}
