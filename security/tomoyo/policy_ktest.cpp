// TOMOYO's policy language through the policy-file machinery: each
// directive written as a line and read back in its printed form, the lines
// the language refuses, conditions with every operand kind (and what they
// decide), profiles, statistics, managers, process status and version.
//
// The names used here all live under "/ktest_lang" or begin with
// "ktest_lang", so that reading the whole policy and keeping only the lines
// that carry the marker shows just what these cases wrote.
#include "common.h"

#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/stat.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

constexpr size_t output_size = 65536;

// Without "security=tomoyo" the module's tables were never set up at
// start-up; the language needs the name table, the kernel namespace and
// the kernel domain, so the suite sets them up the way start-up does
// (in-kernel tests run before the start-up sections are freed).
void ensure_tomoyo_tables()
{
	if (!tomoyo_kernel_domain.domainname)
		tomoyo_mm_init();
}

// An open policy file of one kind, built by hand: the writer and reader of
// that kind, both buffers, and the kernel address limit for the copies.
struct PolicyFile {
	struct tomoyo_io_buffer head = {};
	char *out = nullptr; // what the reads delivered, NUL-terminated

	explicit PolicyFile(enum tomoyo_securityfs_interface_index type, bool writable = true)
	{
		mutex_init(&head.io_sem);
		head.type = type;
		head.w.ns = &tomoyo_kernel_namespace;
		switch (type) {
		case TOMOYO_DOMAINPOLICY:
			head.write = tomoyo_write_domain;
			head.read = tomoyo_read_domain;
			break;
		case TOMOYO_EXCEPTIONPOLICY:
			head.write = tomoyo_write_exception;
			head.read = tomoyo_read_exception;
			break;
		case TOMOYO_PROFILE:
			head.write = tomoyo_write_profile;
			head.read = tomoyo_read_profile;
			break;
		case TOMOYO_STAT:
			head.write = tomoyo_write_stat;
			head.read = tomoyo_read_stat;
			break;
		case TOMOYO_MANAGER:
			head.write = tomoyo_write_manager;
			head.read = tomoyo_read_manager;
			break;
		case TOMOYO_PROCESS_STATUS:
			head.write = tomoyo_write_pid;
			head.read = tomoyo_read_pid;
			break;
		default:
			head.read = tomoyo_read_version;
			break;
		}
		head.readbuf_size = 8192;
		head.read_buf = static_cast<char *>(kzalloc(head.readbuf_size, GFP_KERNEL));
		if (writable && head.write) {
			head.writebuf_size = 8192;
			head.write_buf = static_cast<char *>(kzalloc(head.writebuf_size, GFP_KERNEL));
		} else {
			head.write = nullptr;
		}
		out = static_cast<char *>(kzalloc(output_size, GFP_KERNEL));
	}
	~PolicyFile()
	{
		kfree(head.write_buf);
		kfree(head.read_buf);
		kfree(out);
	}
	bool ok() const { return head.read_buf && out && (!head.write || head.write_buf); }

	// One line through line assembly, dispatch and the writer; the
	// machinery reports the whole count, so the line's own result is
	// learnt by calling the dispatch directly.
	int line(const char *text)
	{
		char buf[512];
		strlcpy(buf, text, sizeof(buf));
		tomoyo_normalize_line(reinterpret_cast<unsigned char *>(buf));
		// The dispatch works in the write buffer, as the machinery does.
		strlcpy(head.write_buf, buf, head.writebuf_size);
		TomoyoReadSection section;
		return tomoyo_parse_policy(&head, head.write_buf);
	}
	ssize_t write(const char *text)
	{
		KernelAddrLimitGuard kernel;
		return tomoyo_write_control(&head, text, static_cast<int>(strlen(text)));
	}
	// Reads to end of file in pieces of chunk bytes; the text stays in out.
	const char *read_all(int chunk = 4096)
	{
		KernelAddrLimitGuard kernel;
		size_t used = 0;
		for (;;) {
			const int room = static_cast<int>(output_size - 1 - used);
			const ssize_t n = tomoyo_read_control(&head, out + used, chunk < room ? chunk : room);
			if (n <= 0)
				break;
			used += static_cast<size_t>(n);
		}
		out[used] = '\0';
		return out;
	}
	// Starts reading again from the top.
	void rewind() { memset(&head.r, 0, sizeof(head.r)); }
};

// The lines of text that contain marker, in order, each ending in "\n".
void lines_with(const char *text, const char *marker, char *result, size_t size)
{
	size_t used = 0;
	result[0] = '\0';
	while (*text) {
		const char *end = strchr(text, '\n');
		const size_t len = end ? static_cast<size_t>(end - text) + 1 : strlen(text);
		char line[1024];
		const size_t copy = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
		memcpy(line, text, copy);
		line[copy] = '\0';
		if (strstr(line, marker) && used + copy < size) {
			memcpy(result + used, line, copy + 1);
			used += copy;
		}
		text += len;
	}
}

// A zero-filled text buffer on the heap: the cases' expected and read
// texts are too large for a kernel stack.
struct TextBuffer {
	char *text;
	size_t size;
	explicit TextBuffer(size_t n) : text(static_cast<char *>(kzalloc(n, GFP_KERNEL))), size(n) {}
	~TextBuffer() { kfree(text); }
	TextBuffer(const TextBuffer &) = delete;
	TextBuffer &operator=(const TextBuffer &) = delete;
};

struct line_case {
	const char *written;
	int result;
	const char *printed; // null: the line leaves nothing to print
};

// Domain-policy lines, written into the selected test domain.
constexpr line_case domain_cases[] = {
	{"file read/write /ktest_lang/passwd", 0, "file read/write /ktest_lang/passwd\n"},
	{"file read/link /ktest_lang/a", 0, "file read /ktest_lang/a\n"},
	{"file execute/read/write/append/unlink/getattr/rmdir/truncate/symlink/chroot/unmount /ktest_lang/all",
	 0, "file execute/read/write/append/unlink/getattr/rmdir/truncate/symlink/chroot/unmount /ktest_lang/all\n"},
	{"file link/rename/pivot_root /ktest_lang/l1 /ktest_lang/l2", 0,
	 "file link/rename/pivot_root /ktest_lang/l1 /ktest_lang/l2\n"},
	{"file create/chmod /ktest_lang/n 0644", 0, "file create/chmod /ktest_lang/n 0644\n"},
	{"file ioctl /ktest_lang/tty 0x5401-0x54FF", 0, "file ioctl /ktest_lang/tty 0x5401-0x54FF\n"},
	{"file mkblock/mkchar /ktest_lang/dev 0600 8 0", 0, "file mkblock/mkchar /ktest_lang/dev 0600 8 0\n"},
	{"file mount /dev/sda1 /ktest_lang/mnt ext2 0", 0, "file mount /dev/sda1 /ktest_lang/mnt ext2 0\n"},
	{"file chown @ktest_lang_files 10-20", 0, "file chown @ktest_lang_files 10-20\n"},
	{"network inet stream bind/listen 127.0.0.1 80-8080", 0,
	 "network inet stream bind/listen 127.0.0.1 80-8080\n"},
	{"network inet dgram send ::1 53", 0, "network inet dgram send ::1 53\n"},
	{"network inet raw bind @ktest_lang_hosts 1", 0, "network inet raw bind @ktest_lang_hosts 1\n"},
	{"network inet seqpacket connect 10.0.0.1-10.0.0.255 22", 0,
	 "network inet seqpacket connect 10.0.0.1-10.0.0.255 22\n"},
	{"network unix dgram send /ktest_lang/sock", 0, "network unix dgram send /ktest_lang/sock\n"},
	{"misc env LD_\\*", 0, "misc env LD_\\*\n"},
	{"task manual_domain_transition <kernel> /ktest_lang/target", 0,
	 "task manual_domain_transition <kernel> /ktest_lang/target\n"},
	// Refused lines.
	{"file read", -EINVAL, nullptr},
	{"file frobnicate /ktest_lang/x", -EINVAL, nullptr},
	{"file read /ktest_lang/bad\\041", -EINVAL, nullptr},
	{"file mkblock /ktest_lang/dev 0600 8", -EINVAL, nullptr},
	{"network inet stream bind/listen 127.0.0.1 80-65536", -EINVAL, nullptr},
	{"network inet tcp bind 127.0.0.1 80", -EINVAL, nullptr},
	{"network inet stream accept 127.0.0.1 80", -EINVAL, nullptr},
	{"network inet stream bind 10.0.0.1-::1 80", -EINVAL, nullptr},
	{"network unix stream bind", -EINVAL, nullptr},
	{"misc env PATH=x", -EINVAL, nullptr},
	{"misc path /ktest_lang/x", -EINVAL, nullptr},
	{"task other <kernel>", -EINVAL, nullptr},
	{"task manual_domain_transition /ktest_lang/notadomain", -EINVAL, nullptr},
	{"process read /ktest_lang/x", -EINVAL, nullptr},
	// Conditions: every operand kind, printed back after the operands.
	{"file read /ktest_lang/c1 task.uid=0", 0, "file read /ktest_lang/c1 task.uid=0\n"},
	{"file read /ktest_lang/c2 task.uid!=0 task.gid=task.egid", 0,
	 "file read /ktest_lang/c2 task.uid!=0 task.gid=task.egid\n"},
	{"file read /ktest_lang/c3 task.uid=100-200 task.euid=@ktest_lang_admins", 0,
	 "file read /ktest_lang/c3 task.uid=100-200 task.euid=@ktest_lang_admins\n"},
	{"file read /ktest_lang/c4 path1.perm=setuid path1.perm=04755 path1.type=file", 0,
	 "file read /ktest_lang/c4 path1.perm=setuid path1.perm=04755 path1.type=file\n"},
	{"file read /ktest_lang/c5 0x10=path1.uid path1.parent.uid=path2.parent.gid", 0,
	 "file read /ktest_lang/c5 0x10=path1.uid path1.parent.uid=path2.parent.gid\n"},
	{"file execute /ktest_lang/c6 exec.realpath=\"/ktest_lang/c6\" exec.argv[0]=\"ls\" exec.argv[5]!=\"x\"",
	 0, "file execute /ktest_lang/c6 exec.realpath=\"/ktest_lang/c6\" exec.argv[0]=\"ls\" exec.argv[5]!=\"x\"\n"},
	{"file execute /ktest_lang/c7 exec.envp[\"LD_PRELOAD\"]=NULL exec.envp[\"HOME\"]!=\"/\" exec.argc=1-3",
	 0, "file execute /ktest_lang/c7 exec.envp[\"LD_PRELOAD\"]=NULL exec.envp[\"HOME\"]!=\"/\" exec.argc=1-3\n"},
	{"file symlink /ktest_lang/c8 symlink.target=@ktest_lang_files grant_log=no", 0,
	 "file symlink /ktest_lang/c8 symlink.target=@ktest_lang_files grant_log=no\n"},
	{"file execute /ktest_lang/c9 <kernel> /ktest_lang/c9 task.uid=0 grant_log=yes", 0,
	 "file execute /ktest_lang/c9 <kernel> /ktest_lang/c9 task.uid=0 grant_log=yes\n"},
	{"file execute /ktest_lang/c10 keep", 0, "file execute /ktest_lang/c10 keep\n"},
	// Refused conditions.
	{"file read /ktest_lang/r1 task.uid=0 grant_log=yes grant_log=no", -EINVAL, nullptr},
	{"file read /ktest_lang/r2 task.uid==0", -EINVAL, nullptr},
	{"file read /ktest_lang/r3 task.uid", -EINVAL, nullptr},
	{"file read /ktest_lang/r4 =0", -EINVAL, nullptr},
	{"file read /ktest_lang/r5 keep", -ENOMEM, nullptr},
	{"file read /ktest_lang/r6 exec.realpath=/ktest_lang/x", -EINVAL, nullptr},
	{"file read /ktest_lang/r7 task.uid=@", -EINVAL, nullptr},
	{"file read /ktest_lang/r8 @ktest_lang_n=task.uid", -EINVAL, nullptr},
	{"file read /ktest_lang/r9 grant_log!=yes", -EINVAL, nullptr},
	{"file read /ktest_lang/r10 exec.argv[x]=\"a\"", -EINVAL, nullptr},
	{"file read /ktest_lang/r11 exec.envp[\"A=B\"]=\"\\041\"", -EINVAL, nullptr},
};

// The domain whose name is given, selected for writing and for reading.
struct TestDomain {
	PolicyFile file{TOMOYO_DOMAINPOLICY};
	char select[128];
	explicit TestDomain(const char *name)
	{
		snprintf(select, sizeof(select), "select domain=%s\n", name);
		if (file.ok()) {
			char line[128];
			snprintf(line, sizeof(line), "%s\n", name);
			file.write(line);
		}
	}
	const char *read(int chunk = 4096)
	{
		file.rewind();
		file.write(select);
		return file.read_all(chunk);
	}
};

} // namespace

KTEST(tomoyo_policy, every_domain_directive_prints_back_as_written)
{
	ensure_tomoyo_tables();
	TestDomain d("<kernel> /ktest_lang/directives");
	KT_ASSERT(d.file.ok());
	KT_ASSERT(d.file.head.w.domain);
	TextBuffer expected_buf(8192), want_buf(8192);
	KT_ASSERT(expected_buf.text && want_buf.text);
	char *expected = expected_buf.text;
	for (const line_case &c : domain_cases) {
		const int result = d.file.line(c.written);
		if (result != c.result)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "line result", c.written, "");
		KT_EXPECT_EQ(result, c.result);
		if (c.printed)
			strlcat(expected, c.printed, expected_buf.size);
	}
	// Only the selected domain is printed: its header, then every entry.
	char *want = want_buf.text;
	snprintf(want, want_buf.size,
		 "# select domain=<kernel> /ktest_lang/directives\n"
		 "<kernel> /ktest_lang/directives\nuse_profile 0\nuse_group 0\n\n%s\n",
		 expected);
	KT_EXPECT_STREQ(d.read(), want);
}

KTEST(tomoyo_policy, reading_one_byte_at_a_time_gives_the_same_text)
{
	ensure_tomoyo_tables();
	TestDomain d("<kernel> /ktest_lang/bytes");
	KT_ASSERT(d.file.ok());
	KT_ASSERT_EQ(d.file.line("file execute /ktest_lang/b1 <kernel> /ktest_lang/b1 task.uid=0 "
				 "exec.argv[0]=\"a\" exec.envp[\"X\"]=NULL grant_log=yes"),
		     0);
	KT_ASSERT_EQ(d.file.line("network inet stream connect 127.0.0.1 1-2"), 0);
	char whole[2048];
	strlcpy(whole, d.read(), sizeof(whole));
	KT_EXPECT_STREQ(d.read(1), whole);
	KT_EXPECT(strstr(whole, "grant_log=yes\nnetwork inet stream connect 127.0.0.1 1-2\n"));
}

KTEST(tomoyo_policy, lines_merge_split_and_revive_one_entry)
{
	ensure_tomoyo_tables();
	TestDomain d("<kernel> /ktest_lang/merge");
	KT_ASSERT(d.file.ok());
	KT_EXPECT_EQ(d.file.line("file read /ktest_lang/m"), 0);
	KT_EXPECT_EQ(d.file.line("file write /ktest_lang/m"), 0);
	char got[1024];
	lines_with(d.read(), "/ktest_lang/m\n", got, sizeof(got));
	KT_EXPECT_STREQ(got, "file read/write /ktest_lang/m\n");
	KT_EXPECT_EQ(d.file.line("delete file read /ktest_lang/m"), 0);
	lines_with(d.read(), "/ktest_lang/m\n", got, sizeof(got));
	KT_EXPECT_STREQ(got, "file write /ktest_lang/m\n");
	KT_EXPECT_EQ(d.file.line("delete file write /ktest_lang/m"), 0);
	lines_with(d.read(), "/ktest_lang/m\n", got, sizeof(got));
	KT_EXPECT_STREQ(got, "");
	KT_EXPECT_EQ(d.file.line("file read /ktest_lang/m"), 0);
	lines_with(d.read(), "/ktest_lang/m\n", got, sizeof(got));
	KT_EXPECT_STREQ(got, "file read /ktest_lang/m\n");
	// One record throughout: the entry was revived, not added again.
	int entries = 0;
	auto *domain = d.file.head.w.domain;
	KT_ASSERT(domain);
	struct tomoyo_acl_info *acl;
	list_for_each_entry(acl, &domain->acl_info_list, list)
		entries++;
	KT_EXPECT_EQ(entries, 1);
}

KTEST(tomoyo_policy, equal_conditions_share_one_record)
{
	ensure_tomoyo_tables();
	TestDomain d("<kernel> /ktest_lang/shared");
	KT_ASSERT(d.file.ok());
	KT_ASSERT_EQ(d.file.line("file read /ktest_lang/s1 task.uid=0 path1.uid=0"), 0);
	KT_ASSERT_EQ(d.file.line("file write /ktest_lang/s2 task.uid=0 path1.uid=0"), 0);
	KT_ASSERT_EQ(d.file.line("file write /ktest_lang/s1 task.uid=0 path1.uid=0"), 0);
	KT_ASSERT_EQ(d.file.line("file write /ktest_lang/s1 task.uid=1"), 0);
	auto *domain = d.file.head.w.domain;
	KT_ASSERT(domain);
	const struct tomoyo_condition *conds[4] = {};
	int n = 0;
	struct tomoyo_acl_info *acl;
	list_for_each_entry(acl, &domain->acl_info_list, list)
		if (n < 4)
			conds[n++] = acl->cond;
	// s1 with the shared condition merged read and write; s1 with another
	// condition is an entry of its own.
	KT_ASSERT_EQ(n, 3);
	KT_EXPECT(conds[0] && conds[0] == conds[1]);
	KT_EXPECT(conds[2] && conds[2] != conds[0]);
	char got[1024];
	lines_with(d.read(), "/ktest_lang/s", got, sizeof(got));
	KT_EXPECT_STREQ(got, "# select domain=<kernel> /ktest_lang/shared\n"
			     "<kernel> /ktest_lang/shared\n"
			     "file read/write /ktest_lang/s1 task.uid=0 path1.uid=0\n"
			     "file write /ktest_lang/s2 task.uid=0 path1.uid=0\n"
			     "file write /ktest_lang/s1 task.uid=1\n");
}

KTEST(tomoyo_policy, domain_lines_select_profile_group_and_flags)
{
	ensure_tomoyo_tables();
	TestDomain d("<kernel> /ktest_lang/flags");
	KT_ASSERT(d.file.ok());
	auto *domain = d.file.head.w.domain;
	KT_ASSERT(domain);
	KT_EXPECT_EQ(d.file.line("use_profile 3"), 0);
	KT_EXPECT_EQ(d.file.line("use_group 7"), 0);
	KT_EXPECT_EQ(d.file.line("use_group 256"), 0);
	KT_EXPECT_EQ(d.file.line("quota_exceeded"), 0);
	KT_EXPECT_EQ(d.file.line("transition_failed"), 0);
	KT_EXPECT(strstr(d.read(), "<kernel> /ktest_lang/flags\nuse_profile 3\nuse_group 7\n"
				   "quota_exceeded\ntransition_failed\n\n"));
	KT_EXPECT_EQ(d.file.line("delete transition_failed"), 0);
	KT_EXPECT_EQ(d.file.line("delete use_group 0"), 0);
	KT_EXPECT(strstr(d.read(), "use_group 7\nquota_exceeded\n\n"));
	// Once the policy is loaded a missing profile is not taken, yet the
	// line succeeds.
	const bool loaded = tomoyo_policy_loaded;
	tomoyo_policy_loaded = true;
	KT_EXPECT_EQ(d.file.line("use_profile 254"), 0);
	tomoyo_policy_loaded = loaded;
	KT_EXPECT_EQ(domain->profile, 3);
	// Without a selected domain an ACL line is refused.
	KT_EXPECT_EQ(d.file.line("select <kernel> /ktest_lang/none"), 0);
	KT_EXPECT(!d.file.head.w.domain);
	KT_EXPECT_EQ(d.file.line("file read /ktest_lang/x"), -EINVAL);
}

KTEST(tomoyo_policy, deleting_a_domain_flags_it_and_spares_the_kernel_domain)
{
	ensure_tomoyo_tables();
	TestDomain d("<kernel> /ktest_lang/doomed");
	KT_ASSERT(d.file.ok());
	auto *domain = d.file.head.w.domain;
	KT_ASSERT(domain);
	KT_EXPECT_EQ(d.file.line("delete <kernel> /ktest_lang/doomed"), 0);
	KT_EXPECT(domain->is_deleted);
	KT_EXPECT(!d.file.head.w.domain);
	KT_EXPECT_EQ(d.file.line("delete <kernel>"), 0);
	KT_EXPECT(!tomoyo_kernel_domain.is_deleted);
	// A deleted domain is left out of a full read.
	PolicyFile all(TOMOYO_DOMAINPOLICY, false);
	KT_ASSERT(all.ok());
	KT_EXPECT(!strstr(all.read_all(), "/ktest_lang/doomed\n"));
}

namespace {

constexpr line_case exception_cases[] = {
	{"aggregator /ktest_lang/\\*-sh /ktest_lang/sh", 0, "aggregator /ktest_lang/\\*-sh /ktest_lang/sh\n"},
	{"aggregator /ktest_lang/a /ktest_lang/\\*", -EINVAL, nullptr},
	{"aggregator /ktest_lang/a", -EINVAL, nullptr},
	{"keep_domain <kernel> /ktest_lang/init", 0, "keep_domain any from <kernel> /ktest_lang/init\n"},
	{"keep_domain any from <kernel> /ktest_lang/init", 0, nullptr},
	{"initialize_domain /ktest_lang/x from any", 0, "initialize_domain /ktest_lang/x from any\n"},
	{"initialize_domain /ktest_lang/x", 0, nullptr},
	{"no_initialize_domain /ktest_lang/y from /ktest_lang/last", 0,
	 "no_initialize_domain /ktest_lang/y from /ktest_lang/last\n"},
	{"reset_domain /ktest_lang/r from <kernel> /ktest_lang/p", 0,
	 "reset_domain /ktest_lang/r from <kernel> /ktest_lang/p\n"},
	{"no_reset_domain any from <kernel> /ktest_lang/q", 0, "no_reset_domain any from <kernel> /ktest_lang/q\n"},
	{"no_keep_domain /ktest_lang/k from any", 0, "no_keep_domain /ktest_lang/k from any\n"},
	{"initialize_domain ktest_lang_relative", -EINVAL, nullptr},
	{"keep_domain <kernel> /ktest_lang/i from nonsense", -EINVAL, nullptr},
	{"path_group ktest_lang_files /ktest_lang/f1", 0, "path_group ktest_lang_files /ktest_lang/f1\n"},
	{"path_group ktest_lang_files /ktest_lang/\\*.conf", 0, "path_group ktest_lang_files /ktest_lang/\\*.conf\n"},
	{"number_group ktest_lang_admins 0", 0, "number_group ktest_lang_admins 0\n"},
	{"number_group ktest_lang_admins 0x10-0x1F", 0, "number_group ktest_lang_admins 0x10-0x1F\n"},
	{"number_group ktest_lang_admins @ktest_lang_other", -EINVAL, nullptr},
	{"number_group ktest_lang_admins 10-5", -EINVAL, nullptr},
	{"address_group ktest_lang_hosts 10.0.0.1-10.0.0.9", 0, "address_group ktest_lang_hosts 10.0.0.1-10.0.0.9\n"},
	{"address_group ktest_lang_hosts ::1", 0, "address_group ktest_lang_hosts ::1\n"},
	{"address_group ktest_lang_hosts @ktest_lang_hosts", -EINVAL, nullptr},
	{"acl_group 3 file read /ktest_lang/g", 0, "acl_group 3 file read /ktest_lang/g\n"},
	{"acl_group 255 misc env ktest_lang_VAR", 0, "acl_group 255 misc env ktest_lang_VAR\n"},
	{"acl_group 256 file read /ktest_lang/g", -EINVAL, nullptr},
	{"acl_group 3file read /ktest_lang/g", -EINVAL, nullptr},
	{"ktest_lang_unknown directive", -EINVAL, nullptr},
};

} // namespace

KTEST(tomoyo_policy, every_exception_directive_prints_back_in_order)
{
	ensure_tomoyo_tables();
	PolicyFile f(TOMOYO_EXCEPTIONPOLICY);
	KT_ASSERT(f.ok());
	TextBuffer expected_buf(4096), got_buf(4096);
	KT_ASSERT(expected_buf.text && got_buf.text);
	char *expected = expected_buf.text;
	char *got = got_buf.text;
	for (const line_case &c : exception_cases) {
		const int result = f.line(c.written);
		if (result != c.result)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "line result", c.written, "");
		KT_EXPECT_EQ(result, c.result);
	}
	// Printed in the reader's order: transition controls, aggregators,
	// path, number and address groups, then the ACL groups.
	static constexpr const char *order[] = {"_domain ", "aggregator ", "path_group ",
						"number_group ", "address_group ", "acl_group "};
	for (const char *kind : order)
		for (const line_case &c : exception_cases)
			if (c.printed && strstr(c.printed, kind))
				strlcat(expected, c.printed, expected_buf.size);
	lines_with(f.read_all(), "ktest_lang", got, got_buf.size);
	KT_EXPECT_STREQ(got, expected);
	// A path-group line without a member adds an empty member.
	KT_EXPECT_EQ(f.line("path_group ktest_lang_empty"), 0);
	f.rewind();
	lines_with(f.read_all(), "ktest_lang_empty", got, got_buf.size);
	KT_EXPECT_STREQ(got, "path_group ktest_lang_empty \n");
}

KTEST(tomoyo_policy, transition_only_reads_print_execute_and_task_entries)
{
	ensure_tomoyo_tables();
	TestDomain d("<kernel> /ktest_lang/transit");
	KT_ASSERT(d.file.ok());
	KT_ASSERT_EQ(d.file.line("file execute/read /ktest_lang/t1"), 0);
	KT_ASSERT_EQ(d.file.line("file read /ktest_lang/t2"), 0);
	KT_ASSERT_EQ(d.file.line("misc env ktest_lang_T"), 0);
	KT_ASSERT_EQ(d.file.line("task manual_domain_transition <kernel> /ktest_lang/t3"), 0);
	d.file.head.r.print_transition_related_only = true;
	d.file.head.r.print_this_domain_only = true;
	d.file.head.r.domain = &d.file.head.w.domain->list;
	char got[1024];
	lines_with(d.file.read_all(), "ktest_lang", got, sizeof(got));
	KT_EXPECT_STREQ(got, "<kernel> /ktest_lang/transit\nfile execute /ktest_lang/t1\n"
			     "task manual_domain_transition <kernel> /ktest_lang/t3\n");
}

KTEST(tomoyo_policy, conditions_decide_on_ids_ranges_and_attributes)
{
	ensure_tomoyo_tables();
	struct cond_case {
		const char *text;
		bool with_object;
		bool holds;
	};
	// The tests run as root (user 0); the object has mode 04755, a
	// regular file owned by user 16.
	static constexpr cond_case cases[] = {
		{"task.uid=0", false, true},
		{"task.uid!=0", false, false},
		{"task.uid=100-200", false, false},
		{"task.uid!=100-200", false, true},
		{"task.uid=task.euid", false, true},
		{"0=task.fsuid", false, true},
		{"exec.argc=0", false, false},
		{"path1.uid=16", false, false},
		{"path1.uid=16", true, true},
		{"path1.uid=0x10", true, true},
		{"path1.perm=setuid", true, true},
		{"path1.perm=setgid", true, false},
		{"setuid=path1.perm", true, true},
		{"path1.perm!=sticky", true, true},
		{"path1.perm=04755", true, true},
		{"path1.perm=0755", true, false},
		{"path1.type=file", true, true},
		{"path1.type=directory", true, false},
		{"path1.uid=setuid", true, false},
		{"path2.uid=0", true, false},
		{"exec.argv[0]=\"ls\"", false, false},
	};
	struct tomoyo_obj_info obj = {};
	obj.validate_done = true;
	obj.stat_valid[TOMOYO_PATH1] = true;
	obj.stat[TOMOYO_PATH1].uid = KUIDT_INIT(16);
	obj.stat[TOMOYO_PATH1].mode = 0104755;
	for (const cond_case &c : cases) {
		char text[128];
		strlcpy(text, c.text, sizeof(text));
		struct tomoyo_acl_param param = {};
		param.data = text;
		param.ns = &tomoyo_kernel_namespace;
		struct tomoyo_condition *cond = tomoyo_get_condition(&param);
		if (!cond) {
			ktest_fail_strings(__kt, __FILE__, __LINE__, "condition refused", c.text, "");
			continue;
		}
		struct tomoyo_request_info r = {};
		r.obj = c.with_object ? &obj : nullptr;
		const bool holds = tomoyo_condition(&r, cond);
		if (holds != c.holds)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "condition decided wrongly", c.text,
					   c.holds ? "should hold" : "should not hold");
		tomoyo_put_condition(cond);
	}
	struct tomoyo_request_info r = {};
	KT_EXPECT(tomoyo_condition(&r, nullptr));
}

KTEST(tomoyo_policy, condition_keywords_and_quoted_words)
{
	ensure_tomoyo_tables();
	KT_EXPECT_EQ(tomoyo_condition_type("task.uid"), TOMOYO_TASK_UID);
	KT_EXPECT_EQ(tomoyo_condition_type("path2.parent.perm"), TOMOYO_PATH2_PARENT_PERM);
	KT_EXPECT_EQ(tomoyo_condition_type("symlink.target"), TOMOYO_SYMLINK_TARGET);
	KT_EXPECT_EQ(tomoyo_condition_type("task.nothing"), TOMOYO_MAX_CONDITION_KEYWORD);
	char ok[] = "\"/ktest_lang/q\"";
	const struct tomoyo_path_info *name = tomoyo_get_dqword(ok);
	KT_ASSERT(name);
	KT_EXPECT_STREQ(name->name, "/ktest_lang/q");
	KT_EXPECT_STREQ(ok, "\"/ktest_lang/q\"");
	tomoyo_put_name(name);
	char empty[] = "\"\"";
	name = tomoyo_get_dqword(empty);
	KT_ASSERT(name);
	KT_EXPECT_STREQ(name->name, "");
	tomoyo_put_name(name);
	char unquoted[] = "\"abc";
	KT_EXPECT(!tomoyo_get_dqword(unquoted));
	char invalid[] = "\"a\\041\"";
	KT_EXPECT(!tomoyo_get_dqword(invalid));
}

namespace {

// The profile lines of one profile number, as read back.
void profile_lines(PolicyFile &f, const char *prefix, char *got, size_t size)
{
	f.rewind();
	lines_with(f.read_all(), prefix, got, size);
}

} // namespace

KTEST(tomoyo_policy, profiles_are_written_and_printed_back)
{
	ensure_tomoyo_tables();
	PolicyFile f(TOMOYO_PROFILE);
	KT_ASSERT(f.ok());
	TextBuffer got_buf(4096);
	KT_ASSERT(got_buf.text);
	char *got = got_buf.text;
	KT_EXPECT_EQ(f.line("PROFILE_VERSION=20110903"), 0);
	KT_EXPECT_EQ(tomoyo_kernel_namespace.profile_version, 20110903u);
	KT_EXPECT_EQ(f.line("201-COMMENT=ktest lang"), 0);
	struct tomoyo_profile *p = tomoyo_kernel_namespace.profile_ptr[201];
	KT_ASSERT(p);
	KT_EXPECT_EQ(p->default_config, 192);
	profile_lines(f, "201-", got, got_buf.size);
	KT_EXPECT_STREQ(got, "201-COMMENT=ktest lang\n"
			     "201-PREFERENCE={ max_audit_log=1024 max_learning_entry=2048 }\n"
			     "201-CONFIG={ mode=disabled grant_log=yes reject_log=yes }\n");
	KT_EXPECT(strstr(f.out, "PROFILE_VERSION=20110903\n"));
	KT_EXPECT_EQ(f.line("201-CONFIG={ mode=learning }"), 0);
	KT_EXPECT_EQ(p->default_config, 193);
	KT_EXPECT_EQ(f.line("201-CONFIG={ use_default }"), 0);
	KT_EXPECT_EQ(p->default_config, 193);
	KT_EXPECT_EQ(f.line("201-CONFIG::file::open={ mode=enforcing grant_log=yes }"), 0);
	KT_EXPECT_EQ(f.line("201-CONFIG::network={ mode=permissive grant_log=no reject_log=no }"), 0);
	KT_EXPECT_EQ(f.line("201-CONFIG::misc::env={ mode=disabled }"), 0);
	KT_EXPECT_EQ(f.line("201-CONFIG::file={ mode=enforcing }"), 0);
	KT_EXPECT_EQ(f.line("201-CONFIG::file={ use_default }"), 0);
	KT_EXPECT_EQ(p->config[39], TOMOYO_CONFIG_USE_DEFAULT);
	KT_EXPECT_EQ(f.line("201-PREFERENCE={ max_audit_log=0 }"), 0);
	KT_EXPECT_EQ(p->pref[TOMOYO_PREF_MAX_AUDIT_LOG], 0u);
	KT_EXPECT_EQ(p->pref[TOMOYO_PREF_MAX_LEARNING_ENTRY], 2048u);
	KT_EXPECT_EQ(f.line("201-COMMENT=second"), 0);
	profile_lines(f, "201-", got, got_buf.size);
	KT_EXPECT_STREQ(got, "201-COMMENT=second\n"
			     "201-PREFERENCE={ max_audit_log=0 max_learning_entry=2048 }\n"
			     "201-CONFIG={ mode=learning grant_log=yes reject_log=yes }\n"
			     "201-CONFIG::file::open={ mode=enforcing grant_log=yes reject_log=yes }\n"
			     "201-CONFIG::misc::env={ mode=disabled grant_log=yes reject_log=yes }\n"
			     "201-CONFIG::network={ mode=permissive grant_log=no reject_log=no }\n");
	// Refused lines.
	static constexpr line_case refused[] = {
		{"201-CONFIG::network::open={ mode=learning }", -EINVAL, nullptr},
		{"256-COMMENT=x", -EINVAL, nullptr},
		{"5COMMENT=x", -EINVAL, nullptr},
		{"COMMENT=x", -EINVAL, nullptr},
		{"201-COMMENT", -EINVAL, nullptr},
		{"201-FROB=x", -EINVAL, nullptr},
		{"201-CONFIG::file::nothing={ mode=learning }", -EINVAL, nullptr},
	};
	for (const line_case &c : refused) {
		const int result = f.line(c.written);
		if (result != c.result)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "line result", c.written, "");
	}
	KT_EXPECT(!tomoyo_kernel_namespace.profile_ptr[5]);
	KT_EXPECT_EQ(tomoyo_find_yesno("a grant_log=yes", "grant_log"), 1);
	KT_EXPECT_EQ(tomoyo_find_yesno("grant_log=no", "grant_log"), 0);
	KT_EXPECT_EQ(tomoyo_find_yesno("grant_log=maybe", "grant_log"), -1);
	KT_EXPECT_EQ(tomoyo_find_yesno("", "grant_log"), -1);
}

KTEST(tomoyo_policy, statistics_show_counters_and_quotas)
{
	ensure_tomoyo_tables();
	PolicyFile f(TOMOYO_STAT);
	KT_ASSERT(f.ok());
	const unsigned int old_quota = tomoyo_memory_quota[TOMOYO_MEMORY_AUDIT];
	const unsigned int updates = tomoyo_stat_updated[TOMOYO_STAT_POLICY_UPDATES];
	tomoyo_update_stat(TOMOYO_STAT_POLICY_UPDATES);
	KT_EXPECT_EQ(tomoyo_stat_updated[TOMOYO_STAT_POLICY_UPDATES], updates + 1);
	KT_EXPECT(tomoyo_stat_modified[TOMOYO_STAT_POLICY_UPDATES] != 0);
	KT_EXPECT_EQ(f.line("Memory used by audit log: 65536"), 0);
	KT_EXPECT_EQ(f.line("something else"), 0);
	KT_EXPECT_EQ(tomoyo_memory_quota[TOMOYO_MEMORY_AUDIT], 65536u);
	const char *text = f.read_all();
	char line[128];
	snprintf(line, sizeof(line), "Memory used by %-22s %10u (Quota:      65536)\n", "audit log:",
		 tomoyo_memory_used[TOMOYO_MEMORY_AUDIT]);
	KT_EXPECT(strstr(text, line));
	snprintf(line, sizeof(line), "Policy %-30s ", "violation in enforcing mode:");
	KT_EXPECT(strstr(text, line));
	snprintf(line, sizeof(line), "Policy %-30s %10u (Last: ", "update:", updates + 1);
	KT_EXPECT(strstr(text, line));
	KT_EXPECT(strstr(text, " (Last: "));
	KT_EXPECT(strstr(text, "Total memory used:                    "));
	tomoyo_memory_quota[TOMOYO_MEMORY_AUDIT] = old_quota;
}

KTEST(tomoyo_policy, managers_are_listed_and_flagged)
{
	ensure_tomoyo_tables();
	PolicyFile f(TOMOYO_MANAGER);
	KT_ASSERT(f.ok());
	KT_EXPECT_EQ(f.line("/ktest_lang/manager"), 0);
	KT_EXPECT_EQ(f.line("<kernel> /ktest_lang/managing"), 0);
	KT_EXPECT_EQ(f.line("/ktest_lang/bad\\041"), -EINVAL);
	KT_EXPECT_EQ(f.line("delete /ktest_lang/absent"), -ENOENT);
	char got[512];
	lines_with(f.read_all(), "ktest_lang", got, sizeof(got));
	KT_EXPECT_STREQ(got, "/ktest_lang/manager\n<kernel> /ktest_lang/managing\n");
	KT_EXPECT_EQ(f.line("delete /ktest_lang/manager"), 0);
	f.rewind();
	lines_with(f.read_all(), "ktest_lang", got, sizeof(got));
	KT_EXPECT_STREQ(got, "<kernel> /ktest_lang/managing\n");
	const bool old = tomoyo_manage_by_non_root;
	KT_EXPECT_EQ(f.line("manage_by_non_root"), 0);
	KT_EXPECT(tomoyo_manage_by_non_root);
	KT_EXPECT_EQ(f.line("delete manage_by_non_root"), 0);
	KT_EXPECT(!tomoyo_manage_by_non_root);
	tomoyo_manage_by_non_root = old;
}

KTEST(tomoyo_policy, process_status_and_version)
{
	ensure_tomoyo_tables();
	PolicyFile status(TOMOYO_PROCESS_STATUS);
	KT_ASSERT(status.ok());
	// No such process: the reply is empty.
	KT_EXPECT_EQ(status.write("999999\n"), 7);
	KT_EXPECT_STREQ(status.read_all(), "");
	KT_EXPECT_EQ(status.write("global-pid 999999\n"), 18);
	status.rewind();
	KT_EXPECT_STREQ(status.read_all(), "");
	PolicyFile readonly(TOMOYO_PROCESS_STATUS, false);
	KT_ASSERT(readonly.ok());
	KT_EXPECT_STREQ(readonly.read_all(), "");
	PolicyFile version(TOMOYO_VERSION, false);
	KT_ASSERT(version.ok());
	KT_EXPECT_STREQ(version.read_all(), "2.5.0");
}

KTEST(tomoyo_policy, path_conditions_read_the_objects_attributes)
{
	ensure_tomoyo_tables();
	struct path root;
	KT_ASSERT_EQ(kern_path("/", 0, &root), 0);
	struct tomoyo_obj_info obj = {};
	obj.path1 = &root;
	tomoyo_get_attributes(&obj);
	// The root directory is its own parent; there is no second object.
	KT_EXPECT(obj.stat_valid[TOMOYO_PATH1] && obj.stat_valid[TOMOYO_PATH1_PARENT]);
	KT_EXPECT(!obj.stat_valid[TOMOYO_PATH2] && !obj.stat_valid[TOMOYO_PATH2_PARENT]);
	KT_EXPECT(S_ISDIR(obj.stat[TOMOYO_PATH1].mode));
	KT_EXPECT_EQ(obj.stat[TOMOYO_PATH1].ino, obj.stat[TOMOYO_PATH1_PARENT].ino);
	static constexpr struct {
		const char *text;
		bool holds;
	} cases[] = {
		{"path1.type=directory", true},
		{"path1.type=file", false},
		{"path1.parent.ino=path1.ino", true},
		{"path1.uid=0", true},
		{"path2.uid=0", false},
	};
	for (const auto &c : cases) {
		char text[64];
		strlcpy(text, c.text, sizeof(text));
		struct tomoyo_acl_param param = {};
		param.data = text;
		param.ns = &tomoyo_kernel_namespace;
		struct tomoyo_condition *cond = tomoyo_get_condition(&param);
		if (!cond) {
			ktest_fail_strings(__kt, __FILE__, __LINE__, "condition refused", c.text, "");
			continue;
		}
		// Attributes are read once per request, on first use.
		struct tomoyo_obj_info fresh = {};
		fresh.path1 = &root;
		struct tomoyo_request_info r = {};
		r.obj = &fresh;
		if (tomoyo_condition(&r, cond) != c.holds)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "condition decided wrongly", c.text,
					   c.holds ? "should hold" : "should not hold");
		KT_EXPECT(fresh.validate_done);
		tomoyo_put_condition(cond);
	}
	path_put(&root);
}
