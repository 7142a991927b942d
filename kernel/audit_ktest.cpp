// Audit record text: quoting and hexadecimal of untrusted text, growth of
// a record past its first room, serial numbers and buffer reuse.
#include "audit.h"

#include <varno/fs_struct.h>
#include <varno/gfp.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_printk.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

namespace {
// A buffer freed when the test leaves, whatever path it takes.
struct BufferGuard {
	struct audit_buffer *ab;
	explicit BufferGuard(struct audit_buffer *b) : ab(b) {}
	BufferGuard(const BufferGuard &) = delete;
	BufferGuard &operator=(const BufferGuard &) = delete;
	~BufferGuard() { audit_buffer_free(ab); }
};
} // namespace

KTEST(audit_record, untrusted_text_is_quoted_or_hex)
{
	const struct {
		const char *in;
		size_t len;
		const char *out;
	} cases[] = {
		{"", 0, "\"\""},
		{"sshd", 4, "\"sshd\""},
		{"a b", 3, "612062"},
		{"a\"b", 3, "612262"},
		{"x\ny", 3, "780A79"},
		{"\x7f", 1, "7F"},
		{"\xc3\xa9", 2, "C3A9"},
		{"a=b~", 4, "\"a=b~\""},
		{"n\0x", 3, "6E0078"},
	};
	for (const auto &c : cases) {
		BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1300));
		KT_ASSERT(b.ab);
		audit_log_n_untrustedstring(b.ab, c.in, c.len);
		KT_EXPECT_STREQ(b.ab->text, c.out);
		KT_EXPECT_EQ(b.ab->len, strlen(c.out));
	}
}

KTEST(audit_record, key_is_untrusted_or_null)
{
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1300));
	KT_ASSERT(b.ab);
	audit_log_key(b.ab, nullptr);
	audit_log_key(b.ab, "k 1");
	audit_log_key(b.ab, "k1");
	KT_EXPECT_STREQ(b.ab->text, " key=(null) key=6B2031 key=\"k1\"");
}

KTEST(audit_record, long_format_grows_once_and_keeps_all)
{
	static char big[5001];
	memset(big, 'x', 5000);
	big[4999] = 'y';
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1300));
	KT_ASSERT(b.ab);
	audit_log_format(b.ab, "%s", big);
	KT_EXPECT_EQ(b.ab->len, 5000U);
	KT_EXPECT_EQ(b.ab->size, 5001U);
	KT_EXPECT_STREQ(b.ab->text, big);
	// Appending after the growth goes on from the end.
	audit_log_format(b.ab, " a=%d", 7);
	KT_EXPECT_EQ(b.ab->len, 5004U);
	KT_EXPECT(memcmp(b.ab->text + 4999, "y a=7", 6) == 0);
}

KTEST(audit_record, long_hex_and_string_grow)
{
	static unsigned char bytes[700];
	for (size_t i = 0; i < sizeof(bytes); i++)
		bytes[i] = static_cast<unsigned char>(i);
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1300));
	KT_ASSERT(b.ab);
	audit_log_n_hex(b.ab, bytes, sizeof(bytes));
	KT_ASSERT_EQ(b.ab->len, 1400U);
	KT_EXPECT(memcmp(b.ab->text, "000102", 6) == 0);
	KT_EXPECT(memcmp(b.ab->text + 1394, "B9BABB", 7) == 0);
	static char text[2000];
	memset(text, 'q', sizeof(text));
	audit_log_n_string(b.ab, text, sizeof(text));
	KT_ASSERT_EQ(b.ab->len, 3402U);
	KT_EXPECT_EQ(b.ab->text[1400], '"');
	KT_EXPECT_EQ(b.ab->text[3401], '"');
	KT_EXPECT_EQ(b.ab->text[3402], '\0');
}

KTEST(audit_record, serial_never_zero_and_wraps_to_one)
{
	const struct {
		unsigned int prev, next;
	} cases[] = {{0, 1}, {1, 2}, {0xfffffffeU, 0xffffffffU}, {0xffffffffU, 1}};
	for (const auto &c : cases)
		KT_EXPECT_EQ(audit_next_serial(c.prev), c.next);
	const unsigned int a = audit_serial();
	const unsigned int b = audit_serial();
	KT_EXPECT(a != 0 && b != 0);
	KT_EXPECT(a != b);
}

KTEST(audit_record, freed_buffer_is_reused)
{
	struct audit_buffer *first = audit_buffer_alloc(nullptr, GFP_KERNEL, 1300);
	KT_ASSERT(first);
	audit_buffer_free(first);
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1305));
	KT_ASSERT(b.ab);
	KT_EXPECT(b.ab == first);
	KT_EXPECT_EQ(b.ab->type, 1305);
	KT_EXPECT_EQ(b.ab->len, 0U);
	KT_EXPECT_STREQ(b.ab->text, "");
}

KTEST(audit_record, d_path_of_root_is_quoted)
{
	struct path root;
	get_fs_root(current->fs, &root);
	PathGuard pin(root);
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1302));
	KT_ASSERT(b.ab);
	audit_log_d_path(b.ab, " name=", &root);
	KT_EXPECT_STREQ(b.ab->text, " name=\"/\"");
}

namespace {
// Records are made for the test's length, whatever the boot chose, and
// every one reaches the log.
struct AuditOnGuard {
	KtestPrintkUnlimitedGuard printk_all;
	int was = audit_enabled;
	AuditOnGuard() { audit_enabled = 1; }
	AuditOnGuard(const AuditOnGuard &) = delete;
	AuditOnGuard &operator=(const AuditOnGuard &) = delete;
	~AuditOnGuard() { audit_enabled = was; }
};

kernel_cap_t caps_of(int cap)
{
	kernel_cap_t c = CAP_EMPTY_SET;
	if (cap >= 0)
		cap_raise(c, cap);
	return c;
}
} // namespace

KTEST(audit_fields, capability_set_prints_upper_word_first)
{
	const kernel_cap_t c = caps_of(32);
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1302));
	KT_ASSERT(b.ab);
	audit_log_cap(b.ab, "cap_fp", &c);
	KT_EXPECT_STREQ(b.ab->text, " cap_fp=0000000100000000");
}

KTEST(audit_fields, file_capabilities_only_when_a_set_is_not_empty)
{
	const struct {
		int permitted, inheritable;
		unsigned int fe, ver;
		const char *out;
	} cases[] = {
		{-1, -1, 1, 2, ""},
		{0, -1, 1, 2, " cap_fp=0000000000000001 cap_fe=1 cap_fver=2"},
		{-1, 33, 0, 2, " cap_fi=0000000200000000 cap_fe=0 cap_fver=2"},
		{1, 2, 0, 3, " cap_fp=0000000000000002 cap_fi=0000000000000004 cap_fe=0 cap_fver=3"},
	};
	for (const auto &c : cases) {
		struct audit_names n = {};
		n.fcap.permitted = caps_of(c.permitted);
		n.fcap.inheritable = caps_of(c.inheritable);
		n.fcap.fE = c.fe;
		n.fcap_ver = c.ver;
		BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1302));
		KT_ASSERT(b.ab);
		audit_log_fcaps(b.ab, &n);
		KT_EXPECT_STREQ(b.ab->text, c.out);
	}
}

KTEST(audit_fields, path_record_forms)
{
	AuditOnGuard on;
	struct filename spaced = {"a b", nullptr, nullptr, false};
	struct filename nested = {"ab/c", nullptr, nullptr, false};
	struct filename plain = {"f", nullptr, nullptr, false};
	const struct {
		struct filename *name;
		int name_len;
		unsigned long ino;
		unsigned char type;
		u32 osid;
		int panic;
		const char *out;
	} cases[] = {
		{&spaced, -1, AUDIT_INO_UNSET, 9, 0, 0, "): item=1 name=612062 nametype=UNKNOWN"},
		{&nested, 2, AUDIT_INO_UNSET, AUDIT_TYPE_PARENT, 0, 0, "): item=2 name=\"ab\" nametype=PARENT"},
		{&plain, 0, AUDIT_INO_UNSET, AUDIT_TYPE_CHILD_CREATE, 0, 0, "): item=3 name=\"/\" nametype=CREATE"},
		{nullptr, -1, AUDIT_INO_UNSET, AUDIT_TYPE_CHILD_DELETE, 0, 0, "): item=4 name=(null) nametype=DELETE"},
		{&plain, -1, 12, AUDIT_TYPE_NORMAL, 0, 0,
		 "): item=5 name=\"f\" inode=12 dev=08:01 mode=0100644 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL"},
		{&plain, -1, AUDIT_INO_UNSET, AUDIT_TYPE_NORMAL, 7, 2, "): item=6 name=\"f\" osid=7 nametype=NORMAL"},
	};
	int item = 0;
	for (const auto &c : cases) {
		struct audit_names n = {};
		n.name = c.name;
		n.name_len = c.name_len;
		n.ino = c.ino;
		n.dev = MKDEV(8, 1);
		n.mode = S_IFREG | 0644;
		n.type = c.type;
		n.osid = c.osid;
		int panic = 0;
		const int before = ktest_log_count(c.out);
		audit_log_name(nullptr, &n, nullptr, ++item, &panic);
		KT_EXPECT_EQ(ktest_log_count(c.out), before + 1);
		KT_EXPECT_EQ(panic, c.panic);
	}
}

KTEST(audit_fields, task_group_of_a_kernel_thread)
{
	if (current->mm)
		KT_SKIP("the test runs in a task with an address space");
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1702));
	KT_ASSERT(b.ab);
	audit_log_task_info(b.ab, current);
	KT_EXPECT(strncmp(b.ab->text, " ppid=", 6) == 0);
	KT_EXPECT(strstr(b.ab->text, " tty=(none) ses=") != nullptr);
	KT_EXPECT(strstr(b.ab->text, " comm=") != nullptr);
	const size_t len = strlen(b.ab->text);
	KT_ASSERT(len > 11);
	KT_EXPECT_STREQ(b.ab->text + len - 11, " exe=(null)");
}

KTEST(audit_fields, link_denial_writes_the_denial_and_the_path)
{
	AuditOnGuard on;
	struct path root;
	get_fs_root(current->fs, &root);
	PathGuard pin(root);
	const char *denial = "): op=follow_link ppid=";
	const char *named = "): item=0 name=\"/\" inode=";
	const int denials = ktest_log_count(denial), names = ktest_log_count(named);
	const int typed = ktest_log_count("audit: type=1702 ");
	audit_log_link_denied("follow_link", &root);
	KT_EXPECT_EQ(ktest_log_count(denial), denials + 1);
	KT_EXPECT_EQ(ktest_log_count(named), names + 1);
	KT_EXPECT_EQ(ktest_log_count("audit: type=1702 "), typed + 1);
	KT_EXPECT(ktest_log_count(" res=0") > 0);
}

KTEST(audit_record, end_of_event_is_not_printed)
{
	AuditOnGuard on;
	const int printed = ktest_log_count("audit: type=1320 ");
	const int others = ktest_log_count("): eoe_test_marker");
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_EOE);
	KT_ASSERT(ab);
	audit_log_format(ab, "eoe_test_marker");
	audit_log_end(ab);
	audit_log(nullptr, GFP_KERNEL, AUDIT_PATH, "eoe_test_marker");
	KT_EXPECT_EQ(ktest_log_count("audit: type=1320 "), printed);
	KT_EXPECT_EQ(ktest_log_count("): eoe_test_marker"), others + 1);
}

KTEST(audit_record, path_too_long_to_resolve_is_a_placeholder)
{
	if (!current->fs || !current->fs->root.mnt)
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	struct path saved;
	get_fs_pwd(current->fs, &saved);
	PathGuard pin_saved(saved);
	// Seventeen names of 250 bytes: deeper than the room for one path.
	static char component[251];
	memset(component, 'd', 250);
	bool made = sys_mkdir("/akt_deep", 0755) == 0 && sys_chdir("/akt_deep") == 0;
	for (int level = 0; made && level < 17; level++)
		made = sys_mkdir(component, 0755) == 0 && sys_chdir(component) == 0;
	struct path deep;
	get_fs_pwd(current->fs, &deep);
	set_fs_pwd(current->fs, &saved);
	PathGuard pin_deep(deep);
	if (!made)
		KT_SKIP("the root file system cannot hold the fixtures");
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1302));
	KT_ASSERT(b.ab);
	audit_log_d_path(b.ab, " name=", &deep);
	KT_EXPECT_STREQ(b.ab->text, " name=\"<too_long>\"");
}
