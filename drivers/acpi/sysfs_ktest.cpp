// The ACPI files under /sys/firmware/acpi on the machine's own tables and
// on a table the test loads, the module parameters, the event notifier
// chain and netlink family, and /proc/acpi/wakeup.
#include <acpi/acpi_bus.h>
#include <acpi/acpi_event.h>
#include <acpi/acpixf.h>
#include <acpi/aml_ktest.h>
#include <varno/acpi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/genetlink.h>
#include <varno/ktest.h>
#include <varno/ktest_genetlink.h>
#include <varno/ktest_proc.h>
#include <varno/ktest_sysfs.h>
#include <varno/net.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr const char *SYSFS_DIR = "/kacpi_sys";

bool sysfs_path(char *out, size_t size, const char *relative)
{
	return snprintf(out, size, "%s/%s", SYSFS_DIR, relative) < static_cast<int>(size);
}

long read_sysfs(const char *relative, char *buf, size_t size)
{
	char path[128];
	if (!sysfs_path(path, sizeof(path), relative))
		return -ENAMETOOLONG;
	return ktest_sysfs_read(path, buf, size);
}

long write_sysfs(const char *relative, const char *value)
{
	char path[128];
	if (!sysfs_path(path, sizeof(path), relative))
		return -ENAMETOOLONG;
	return ktest_sysfs_write(path, value);
}

} // namespace

KTEST(acpi_sysfs, table_files_hold_the_tables)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	KtestSysfsMount sysfs(SYSFS_DIR);
	KT_ASSERT(sysfs.mounted());
	static char buf[64];
	static constexpr const char *names[] = {"DSDT", "FACP"};
	for (const char *name : names) {
		char relative[64];
		snprintf(relative, sizeof(relative), "firmware/acpi/tables/%s", name);
		KT_ASSERT(read_sysfs(relative, buf, sizeof(buf)) >= 36);
		KT_EXPECT(!memcmp(buf, name, 4));
	}
	// A single DSDT carries no instance number.
	KT_EXPECT(read_sysfs("firmware/acpi/tables/DSDT1", buf, sizeof(buf)) < 0);
	KT_ASSERT(read_sysfs("firmware/acpi/pm_profile", buf, sizeof(buf)) > 0);
	char expect[16];
	snprintf(expect, sizeof(expect), "%d\n", acpi_gbl_FADT.preferred_profile);
	KT_EXPECT_STREQ(buf, expect);
	KT_ASSERT(read_sysfs("module/acpi/parameters/acpica_version", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "20140424\n");
	KT_ASSERT(read_sysfs("firmware/acpi/hotplug/force_remove", buf, sizeof(buf)) > 0);
}

KTEST(acpi_sysfs, table_loaded_later_appears_under_dynamic)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	KtestSysfsMount sysfs(SYSFS_DIR);
	KT_ASSERT(sysfs.mounted());
	auto *buffer = static_cast<u8 *>(kzalloc(512, GFP_KERNEL));
	KT_ASSERT(buffer);
	aml::Builder b(buffer, 512);
	b.table("SSDT", "VRNSYSFS");
	b.name("\\KSYF", 7);
	KT_ASSERT(b.finish());
	KT_ASSERT_EQ(acpi_load_table(reinterpret_cast<struct acpi_table_header *>(buffer)), AE_OK);
	// Its file is one of the SSDT instances under "dynamic" (the first
	// SSDT of all carries no number; tables other tests loaded come
	// before it, as many as they were). Instances run on without a gap
	// across "tables" and "dynamic": the first number in neither ends the
	// search.
	static char buf[64];
	bool found = false;
	for (unsigned int instance = 1; !found; instance++) {
		char relative[64], name[16];
		if (instance == 1)
			snprintf(name, sizeof(name), "SSDT");
		else
			snprintf(name, sizeof(name), "SSDT%u", instance);
		snprintf(relative, sizeof(relative), "firmware/acpi/tables/dynamic/%s", name);
		const long n = read_sysfs(relative, buf, sizeof(buf));
		if (n >= 36 && !memcmp(buf, "SSDT", 4) && !memcmp(buf + 16, "VRNSYSFS", 8)) {
			found = true;
		} else if (n < 0 && instance > 1) {
			snprintf(relative, sizeof(relative), "firmware/acpi/tables/%s", name);
			if (read_sysfs(relative, buf, sizeof(buf)) < 0)
				break;
		}
	}
	// A root table's number never appears there.
	KT_EXPECT(read_sysfs("firmware/acpi/tables/dynamic/DSDT", buf, sizeof(buf)) < 0);
	acpi_handle anchor;
	if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\KSYF", &anchor)))
		acpi_unload_parent_table(anchor);
	KT_EXPECT(found);
}

KTEST(acpi_sysfs, event_counters_show_and_take_values)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	KtestSysfsMount sysfs(SYSFS_DIR);
	KT_ASSERT(sysfs.mounted());
	static char buf[64];
	if (read_sysfs("firmware/acpi/interrupts/sci", buf, sizeof(buf)) < 0)
		KT_SKIP("no SCI handler, so no event counters");
	KT_EXPECT_EQ(strlen(buf), 9u);
	KT_ASSERT(read_sysfs("firmware/acpi/interrupts/ff_pwr_btn", buf, sizeof(buf)) > 0);
	KT_EXPECT(strstr(buf, "   ") != nullptr);
	// A summary counter takes a number in any base.
	KT_EXPECT_EQ(write_sysfs("firmware/acpi/interrupts/error", "0x10"), 4);
	KT_ASSERT(read_sysfs("firmware/acpi/interrupts/error", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "      16\n");
	KT_EXPECT_EQ(write_sysfs("firmware/acpi/interrupts/error", "many"), -EINVAL);
	// Writing "sci" zeroes every counter.
	KT_EXPECT_EQ(write_sysfs("firmware/acpi/interrupts/sci", "1"), 1);
	KT_ASSERT(read_sysfs("firmware/acpi/interrupts/error", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "       0\n");
	if (read_sysfs("firmware/acpi/interrupts/gpe05", buf, sizeof(buf)) > 0 && !strstr(buf, "invalid")) {
		// A number sets the count without touching the GPE; a command
		// without its newline is neither.
		KT_EXPECT_EQ(write_sysfs("firmware/acpi/interrupts/gpe05", "7\n"), 2);
		KT_ASSERT(read_sysfs("firmware/acpi/interrupts/gpe05", buf, sizeof(buf)) > 0);
		KT_EXPECT(!strncmp(buf, "       7", 8));
		KT_EXPECT_EQ(write_sysfs("firmware/acpi/interrupts/gpe05", "enable"), -EINVAL);
	}
}

namespace {

struct chain_seen {
	struct notifier_block nb;
	struct acpi_bus_event event;
	int calls;
	bool refuse;
};

int chain_member(struct notifier_block *nb, unsigned long, void *data)
{
	auto *seen = container_of(nb, struct chain_seen, nb);
	memcpy(&seen->event, data, sizeof(seen->event));
	seen->calls++;
	return seen->refuse ? NOTIFY_BAD : NOTIFY_OK;
}

} // namespace

KTEST(acpi_sysfs, notifier_chain_gets_the_event_record)
{
	static struct chain_seen seen;
	memset(&seen, 0, sizeof(seen));
	seen.nb.notifier_call = chain_member;
	KT_ASSERT_EQ(register_acpi_notifier(&seen.nb), 0);
	auto *adev = static_cast<struct acpi_device *>(kzalloc(sizeof(struct acpi_device), GFP_KERNEL));
	KT_ASSERT(adev);
	strcpy(adev->pnp.device_class, "button/power");
	strcpy(adev->pnp.bus_id, "PWRF");
	const int ok = acpi_notifier_call_chain(adev, 0x80, 1);
	seen.refuse = true;
	const int refused = acpi_notifier_call_chain(adev, 0x81, 2);
	unregister_acpi_notifier(&seen.nb);
	kfree(adev);
	KT_EXPECT_EQ(ok, 0);
	KT_EXPECT_EQ(refused, -EINVAL);
	KT_EXPECT_EQ(seen.calls, 2);
	KT_EXPECT_STREQ(seen.event.device_class, "button/power");
	KT_EXPECT_STREQ(seen.event.bus_id, "PWRF");
	KT_EXPECT_EQ(seen.event.type, 0x81u);
	KT_EXPECT_EQ(seen.event.data, 2u);
}

KTEST(acpi_sysfs, netlink_event_reaches_the_group)
{
	const unsigned int group = acpi_event_genl_group_id();
	if (!group)
		KT_SKIP("the acpi_event family is not registered");
	KtestGenlSocket s;
	KT_ASSERT(s.sock);
	// Bound, so that the kernel's port 0 is not this socket.
	struct sockaddr_nl sa = {AF_NETLINK, 0, 0, 0};
	KT_ASSERT_EQ(s.sock->ops->bind(s.sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
	int grp = static_cast<int>(group);
	KT_ASSERT_EQ(kernel_setsockopt(s.sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, reinterpret_cast<char *>(&grp),
				       sizeof(grp)),
		     0);
	KT_ASSERT_EQ(acpi_bus_generate_netlink_event("battery", "BAT0", 0x80, 5), 0);
	alignas(8) static char buf[256];
	const int n = s.recv(buf, sizeof(buf));
	KT_ASSERT(n > 0);
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
	KT_EXPECT_EQ(nlh->nlmsg_type, acpi_event_genl_family_id());
	auto *g = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	KT_EXPECT_EQ(g->cmd, ACPI_GENL_CMD_EVENT);
	auto *nla = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(g) + GENL_HDRLEN);
	KT_EXPECT_EQ(nla->nla_type, ACPI_GENL_ATTR_EVENT);
	KT_ASSERT_EQ(nla->nla_len, NLA_HDRLEN + sizeof(struct acpi_genl_event));
	auto *event = static_cast<struct acpi_genl_event *>(nla_data(nla));
	KT_EXPECT_STREQ(event->device_class, "battery");
	KT_EXPECT_STREQ(event->bus_id, "BAT0");
	KT_EXPECT_EQ(event->type, 0x80u);
	KT_EXPECT_EQ(event->data, 5u);
}

KTEST(acpi_sysfs, proc_wakeup_lists_and_takes_four_bytes)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	struct file *f = ktest_open_in_proc("acpi/wakeup", O_RDWR);
	KT_ASSERT(!IS_ERR(f));
	static char buf[512];
	loff_t pos = 0;
	KernelAddrLimitGuard kernel;
	const ssize_t n = vfs_read(f, buf, sizeof(buf) - 1, &pos);
	KT_EXPECT(n > 0);
	buf[n > 0 ? n : 0] = '\0';
	KT_EXPECT(!strncmp(buf, "Device\tS-state\t  Status   Sysfs node\n", 36));
	// A word no device has changes nothing and still takes four bytes.
	pos = 0;
	KT_EXPECT_EQ(vfs_write(f, "ZZZZ-extra", 10, &pos), 4);
	filp_close(f, nullptr);
}
