// Dynamic debug over the image's own print sites: the section holds this
// file's site under its module name, queries switch it, and the control
// file shows it.
#include <varno/device.h>
#include <varno/dynamic_debug.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/netdevice.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" size_t ddebug_proc_show_line(loff_t pos, char *buf, size_t size);

namespace {
int site_calls;

void debug_site(int n)
{
	dynamic_pr_debug("dynamic debug ktest site %d\n", n);
	site_calls++;
}

// The descriptor of the site above, found in the section.
struct _ddebug *find_site()
{
	for (struct _ddebug *d = __start___verbose; d < __stop___verbose; d++)
		if (!strcmp(d->format, "dynamic debug ktest site %d\n"))
			return d;
	return nullptr;
}
} // namespace

KTEST(dynamic_debug, image_sites_switch_by_module)
{
	struct _ddebug *site = find_site();
	KT_ASSERT(site != nullptr);
	KT_EXPECT_STREQ(site->modname, "dynamic_debug_ktest");
	// The boot test switches this module's sites on with "dyndbg".
	char clear[] = "module dynamic_debug_ktest =_";
	KT_EXPECT_EQ(ddebug_exec_queries(clear, nullptr), 1);
	KT_EXPECT_EQ(static_cast<int>(site->flags), 0);

	char on[] = "module dynamic_debug_ktest +pfl";
	KT_EXPECT_EQ(ddebug_exec_queries(on, nullptr), 1);
	KT_EXPECT_EQ(static_cast<int>(site->flags),
		     _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_FUNCNAME | _DPRINTK_FLAGS_INCL_LINENO);
	// The boot test looks for the printed line.
	debug_site(7);

	// The control file lists it with its flags.
	bool listed = false;
	char line[256];
	for (loff_t pos = 1; ddebug_proc_show_line(pos, line, sizeof(line)); pos++) {
		if (strstr(line, "[dynamic_debug_ktest]debug_site =pfl ")) {
			listed = true;
			break;
		}
	}
	KT_EXPECT(listed);

	// Queries are cut up where they are parsed: each needs its own copy.
	char clear_again[] = "module dynamic_debug_ktest =_";
	KT_EXPECT_EQ(ddebug_exec_queries(clear_again, nullptr), 1);
	KT_EXPECT_EQ(static_cast<int>(site->flags), 0);
	char bad[] = "module dynamic_debug_ktest line 9-3 +p";
	KT_EXPECT_EQ(ddebug_exec_queries(bad, nullptr), -EINVAL);
	KT_EXPECT_EQ(static_cast<int>(site->flags), 0);
}

// Device and network-device lines name the driver and the device (the
// parent for an interface), after the site's prefix.
KTEST(dynamic_debug, device_lines_name_the_driver_and_the_device)
{
	static struct bus_type bus;
	bus.name = "ddtest-bus";
	auto *parent = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	auto *ndev = static_cast<struct net_device *>(kzalloc(sizeof(struct net_device), GFP_KERNEL));
	ScopeExit release([=] {
		kfree(ndev);
		kfree(parent);
	});
	KT_ASSERT(parent != nullptr && ndev != nullptr);
	parent->init_name = "ddtest0";
	parent->bus = &bus;
	strlcpy(ndev->name, "ddeth9", sizeof(ndev->name));

	struct _ddebug site = {"dynamic_debug_ktest", "device_lines", "lib/dynamic_debug_ktest.cpp", "x", 42,
			       _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_LINENO};
	// Each line starts with what is given here; a line about a device
	// with a bus carries the device's record header.
	const char *const device_entry = "DEVICE=+ddtest-bus:ddtest0";
	const struct {
		const char *expected;
		bool with_parent, registered;
	} cases[] = {
		{"42: ddtest-bus ddtest0 (unregistered net_device): ddtest netdev line", true, false},
		{"42: ddtest-bus ddtest0 ddeth9: ddtest netdev line", true, true},
		{"ddeth9: ddtest netdev line", false, true},
	};
	for (const auto &c : cases) {
		ndev->dev.parent = c.with_parent ? parent : nullptr;
		ndev->reg_state = c.registered ? NETREG_REGISTERED : NETREG_UNINITIALIZED;
		const unsigned long long before = ktest_log_seq();
		__dynamic_netdev_dbg(&site, ndev, "ddtest netdev line\n");
		KT_EXPECT_EQ(ktest_log_records_since(before, c.expected), 1);
		if (c.with_parent) {
			KT_EXPECT_EQ(ktest_log_records_with_dict_since(before, c.expected, "SUBSYSTEM=ddtest-bus"), 1);
			KT_EXPECT_EQ(ktest_log_records_with_dict_since(before, c.expected, device_entry), 1);
		}
	}
	const char *dev_line = "42: ddtest-bus ddtest0: ddtest device line 5";
	const unsigned long long before = ktest_log_seq();
	__dynamic_dev_dbg(&site, parent, "ddtest device line %d\n", 5);
	KT_EXPECT_EQ(ktest_log_records_since(before, dev_line), 1);
	KT_EXPECT_EQ(ktest_log_records_with_dict_since(before, dev_line, "SUBSYSTEM=ddtest-bus"), 1);
	KT_EXPECT_EQ(ktest_log_records_with_dict_since(before, dev_line, device_entry), 1);
}
