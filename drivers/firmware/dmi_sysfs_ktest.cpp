// The SMBIOS sysfs views over QEMU's own tables: one entries directory per
// structure numbered by type and instance, header files and raw bytes that
// agree with the live table, the administrator-only reads, the event log
// readers on stand-in structures, the identification files and alias, and
// a tear-down that leaves nothing behind.
#include <asm/ioremap.h>
#include <varno/dmi.h>
#include <varno/dmi_rules.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_cred.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>

#include "dmi_sysfs.h"

namespace {

constexpr const char *mount_dir = "/kdmi_sys";

// What the walk saw of every structure, in table order.
struct seen_structure {
	u8 type;
	u8 length;
	u16 handle;
	int instance;
	size_t entry_length;
};

struct seen_table {
	seen_structure s[128];
	int count;
	int instances[256];
};

void record_structure(const struct dmi_header *dh, void *priv)
{
	auto *t = static_cast<seen_table *>(priv);
	if (t->count >= 128)
		return;
	t->s[t->count++] = {dh->type, dh->length, dh->handle, t->instances[dh->type]++,
			    dmi_rules::dmi_entry_length(dh)};
}

long read_number(const char *path)
{
	char text[32];
	long n = ktest_read_text(path, text, sizeof(text));
	if (n <= 0)
		return n < 0 ? n : -ENODATA;
	long value = 0;
	for (const char *p = text; *p >= '0' && *p <= '9'; p++)
		value = value * 10 + (*p - '0');
	return value;
}

} // namespace

KTEST(dmi_sysfs, entries_match_the_live_table)
{
	if (!dmi_available)
		KT_SKIP("no SMBIOS tables on this machine");
	KernelAddrLimitGuard ds;
	KtestSysfsMount sysfs(mount_dir);
	KT_ASSERT(sysfs.mounted());
	static seen_table table;
	memset(&table, 0, sizeof(table));
	KT_ASSERT_EQ(dmi_walk(record_structure, &table), 0);
	KT_ASSERT(table.count > 0);

	static char path[96];
	static char raw[1024];
	for (int i = 0; i < table.count; i++) {
		const seen_structure &s = table.s[i];
		snprintf(path, sizeof(path), "%s/firmware/dmi/entries/%d-%d/type", mount_dir, s.type, s.instance);
		KT_EXPECT_EQ(read_number(path), static_cast<long>(s.type));
		snprintf(path, sizeof(path), "%s/firmware/dmi/entries/%d-%d/instance", mount_dir, s.type, s.instance);
		KT_EXPECT_EQ(read_number(path), static_cast<long>(s.instance));
		snprintf(path, sizeof(path), "%s/firmware/dmi/entries/%d-%d/position", mount_dir, s.type, s.instance);
		KT_EXPECT_EQ(read_number(path), static_cast<long>(i));
		snprintf(path, sizeof(path), "%s/firmware/dmi/entries/%d-%d/length", mount_dir, s.type, s.instance);
		KT_EXPECT_EQ(read_number(path), static_cast<long>(s.length));
		snprintf(path, sizeof(path), "%s/firmware/dmi/entries/%d-%d/handle", mount_dir, s.type, s.instance);
		KT_EXPECT_EQ(read_number(path), static_cast<long>(s.handle));

		// The raw file is the whole structure with its strings.
		snprintf(path, sizeof(path), "%s/firmware/dmi/entries/%d-%d/raw", mount_dir, s.type, s.instance);
		long fd = sys_open(path, O_RDONLY, 0);
		KT_ASSERT(fd >= 0);
		const unsigned ufd = static_cast<unsigned>(fd);
		long n = sys_pread64(ufd, raw, sizeof(raw), 0);
		KT_EXPECT_EQ(n, static_cast<long>(s.entry_length));
		if (n >= 4) {
			auto *dh = reinterpret_cast<const struct dmi_header *>(raw);
			KT_EXPECT_EQ(dh->type, s.type);
			KT_EXPECT_EQ(dh->handle, s.handle);
			KT_EXPECT(raw[n - 1] == 0 && raw[n - 2] == 0);
		}
		// At and past the end nothing more is read.
		KT_EXPECT_EQ(sys_pread64(ufd, raw, sizeof(raw), static_cast<loff_t>(s.entry_length)), 0L);
		KT_EXPECT_EQ(sys_pread64(ufd, raw, sizeof(raw), static_cast<loff_t>(s.entry_length) + 4096), 0L);
		sys_close(ufd);
	}
	// One structure more of a type has no directory.
	snprintf(path, sizeof(path), "%s/firmware/dmi/entries/%d-%d/type", mount_dir, table.s[0].type,
		 table.instances[table.s[0].type]);
	KT_EXPECT_EQ(read_number(path), static_cast<long>(-ENOENT));
}

KTEST(dmi_sysfs, header_files_need_the_administrator)
{
	if (!dmi_available)
		KT_SKIP("no SMBIOS tables on this machine");
	KernelAddrLimitGuard ds;
	KtestSysfsMount sysfs(mount_dir);
	KT_ASSERT(sysfs.mounted());
	static char path[96];
	snprintf(path, sizeof(path), "%s/firmware/dmi/entries/0-0/type", mount_dir);
	KT_ASSERT_EQ(read_number(path), 0L);
	long without = 0;
	ktest_without_capabilities([&] { without = read_number(path); });
	KT_EXPECT_EQ(without, static_cast<long>(-EACCES));
}

namespace {

// A type-15 structure of the given formatted length with no strings.
struct stand_in_sel {
	u8 bytes[32];
	const struct dmi_header *dh() const { return reinterpret_cast<const struct dmi_header *>(bytes); }
};

stand_in_sel make_sel(u8 length, u8 method, u16 area_length, u32 address)
{
	stand_in_sel s{};
	s.bytes[0] = 15;
	s.bytes[1] = length;
	s.bytes[4] = static_cast<u8>(area_length);
	s.bytes[5] = static_cast<u8>(area_length >> 8);
	s.bytes[10] = method;
	s.bytes[12] = 0xef;
	s.bytes[13] = 0xbe;
	memcpy(&s.bytes[16], &address, sizeof(address));
	return s;
}

} // namespace

KTEST(dmi_sysfs, short_event_log_structure_gives_eio)
{
	static char page[4096];
	auto sel = make_sel(22, 3, 16, 0xf0000);
	KT_EXPECT_EQ(dmi_sysfs_sel_field_text(sel.dh(), "area_length", page), static_cast<ssize_t>(-EIO));
	KT_EXPECT_EQ(dmi_sysfs_sel_field_text(sel.dh(), "per_log_type_descriptor_length", page),
		     static_cast<ssize_t>(-EIO));
	KT_EXPECT_EQ(dmi_sel_raw_read_helper(sel.dh(), page, 0, 16), static_cast<ssize_t>(-EIO));

	auto whole = make_sel(23, 3, 16, 0xf0000);
	KT_ASSERT_EQ(dmi_sysfs_sel_field_text(whole.dh(), "area_length", page), 3L);
	KT_EXPECT_STREQ(page, "16\n");
	KT_ASSERT(dmi_sysfs_sel_field_text(whole.dh(), "change_token", page) > 0);
	KT_EXPECT_STREQ(page, "48879\n");
	KT_ASSERT(dmi_sysfs_sel_field_text(whole.dh(), "access_method_address", page) > 0);
	KT_EXPECT_STREQ(page, "983040\n");
	KT_EXPECT_EQ(dmi_sysfs_sel_field_text(whole.dh(), "no_such_field", page), static_cast<ssize_t>(-EINVAL));
}

KTEST(dmi_sysfs, event_log_read_by_access_method)
{
	static char got[64];
	// Method 3 reads the area at its physical address: the BIOS area.
	auto mapped = make_sel(23, 3, 32, 0xf0000);
	KT_ASSERT_EQ(dmi_sel_raw_read_helper(mapped.dh(), got, 8, 64), 24L);
	auto *bios = static_cast<const u8 *>(ioremap(0xf0000, 32));
	KT_ASSERT(bios != nullptr);
	KT_EXPECT(memcmp(got, bios + 8, 24) == 0);
	iounmap(const_cast<u8 *>(bios));
	// At the area's end no byte is read and no method is tried.
	KT_EXPECT_EQ(dmi_sel_raw_read_helper(mapped.dh(), got, 32, 16), 0L);
	auto unknown_at_end = make_sel(23, 0x42, 32, 0);
	KT_EXPECT_EQ(dmi_sel_raw_read_helper(unknown_at_end.dh(), got, 32, 16), 0L);

	struct Case {
		u8 method;
		ssize_t result;
	} cases[] = {{4, -EIO}, {5, -EIO}, {0x80, -EIO}};
	for (const auto &c : cases) {
		auto sel = make_sel(23, c.method, 32, 0xf0000);
		KT_EXPECT_EQ(dmi_sel_raw_read_helper(sel.dh(), got, 0, 8), c.result);
	}
}

namespace {

struct walk_check {
	const u8 *start;
	size_t len;
	int handed_out;
	bool past_end;
};

void check_within(const struct dmi_header *dh, void *priv)
{
	auto *w = static_cast<walk_check *>(priv);
	w->handed_out++;
	const u8 *p = reinterpret_cast<const u8 *>(dh);
	if (p + dmi_rules::dmi_entry_length(dh) > w->start + w->len)
		w->past_end = true;
}

} // namespace

// A structure whose strings run to the table's end, or whose formatted
// area claims more than is left, is never handed out, so no reader sizes
// it past the table.
KTEST(dmi_sysfs, truncated_or_overlong_structure_is_refused)
{
	struct Case {
		u8 bytes[24];
		size_t len;
		int handed_out;
	} cases[] = {
		// A whole structure, then one whose string set has no double 0.
		{{1, 4, 1, 0, 0, 0, 2, 4, 2, 0, 'a', 'b', 'c'}, 13, 1},
		// A formatted area longer than the table.
		{{1, 4, 1, 0, 0, 0, 3, 200, 3, 0, 0, 0}, 12, 1},
		// A header cut short.
		{{1, 4, 1, 0, 0, 0, 3, 4}, 8, 1},
		// Two whole structures.
		{{1, 4, 1, 0, 0, 0, 2, 5, 2, 0, 1, 'x', 0, 0}, 14, 2},
	};
	for (auto &c : cases) {
		walk_check w = {c.bytes, c.len, 0, false};
		dmi_table_walk(c.bytes, static_cast<u32>(c.len), 8, check_within, &w);
		KT_EXPECT_EQ(w.handed_out, c.handed_out);
		KT_EXPECT(!w.past_end);
	}
}

KTEST(dmi_sysfs, identification_files_and_alias)
{
	if (!dmi_available)
		KT_SKIP("no SMBIOS tables on this machine");
	KernelAddrLimitGuard ds;
	KtestSysfsMount sysfs(mount_dir);
	KT_ASSERT(sysfs.mounted());
	static char text[4096];
	static char path[96];
	struct {
		const char *name;
		int slot;
	} files[] = {
		{"bios_vendor", DMI_BIOS_VENDOR},     {"bios_version", DMI_BIOS_VERSION},
		{"bios_date", DMI_BIOS_DATE},	      {"sys_vendor", DMI_SYS_VENDOR},
		{"product_name", DMI_PRODUCT_NAME},   {"product_version", DMI_PRODUCT_VERSION},
		{"product_serial", DMI_PRODUCT_SERIAL}, {"product_uuid", DMI_PRODUCT_UUID},
		{"board_vendor", DMI_BOARD_VENDOR},   {"board_name", DMI_BOARD_NAME},
		{"board_version", DMI_BOARD_VERSION}, {"board_serial", DMI_BOARD_SERIAL},
		{"board_asset_tag", DMI_BOARD_ASSET_TAG}, {"chassis_vendor", DMI_CHASSIS_VENDOR},
		{"chassis_type", DMI_CHASSIS_TYPE},   {"chassis_version", DMI_CHASSIS_VERSION},
		{"chassis_serial", DMI_CHASSIS_SERIAL}, {"chassis_asset_tag", DMI_CHASSIS_ASSET_TAG},
	};
	for (const auto &f : files) {
		snprintf(path, sizeof(path), "%s/class/dmi/id/%s", mount_dir, f.name);
		long n = ktest_read_text(path, text, sizeof(text));
		const char *s = dmi_get_system_info(f.slot);
		if (!s) {
			// A slot without a string has no file.
			KT_EXPECT_EQ(n, static_cast<long>(-ENOENT));
			continue;
		}
		KT_EXPECT_EQ(n, static_cast<long>(strlen(s) + 1));
		KT_EXPECT(strncmp(text, s, strlen(s)) == 0 && text[strlen(s)] == '\n');
	}
	snprintf(path, sizeof(path), "%s/class/dmi/id/modalias", mount_dir);
	long n = ktest_read_text(path, text, sizeof(text));
	KT_ASSERT(n > 5);
	KT_EXPECT(strncmp(text, "dmi:", 4) == 0);
	KT_EXPECT(strstr(text, ":svnQEMU:") != nullptr);
	KT_EXPECT(text[n - 1] == '\n' && text[n - 2] == ':');
	KT_EXPECT(strchr(text, ' ') == nullptr);
}

KTEST(dmi_sysfs, exit_removes_the_tree_and_init_rebuilds_it)
{
	if (!dmi_available)
		KT_SKIP("no SMBIOS tables on this machine");
	KernelAddrLimitGuard ds;
	KtestSysfsMount sysfs(mount_dir);
	KT_ASSERT(sysfs.mounted());
	static char path[96];
	snprintf(path, sizeof(path), "%s/firmware/dmi/entries/1-0/type", mount_dir);
	KT_ASSERT_EQ(read_number(path), 1L);
	dmi_sysfs_exit();
	KT_EXPECT_EQ(read_number(path), static_cast<long>(-ENOENT));
	snprintf(path, sizeof(path), "%s/firmware/dmi", mount_dir);
	KT_EXPECT_EQ(read_number(path), static_cast<long>(-ENOENT));
	KT_ASSERT_EQ(dmi_sysfs_init(), 0);
	// Numbered afresh: the first structure of a type is instance 0 again.
	snprintf(path, sizeof(path), "%s/firmware/dmi/entries/1-0/instance", mount_dir);
	KT_EXPECT_EQ(read_number(path), 0L);
	snprintf(path, sizeof(path), "%s/firmware/dmi/entries/0-0/position", mount_dir);
	KT_EXPECT_EQ(read_number(path), 0L);
}
