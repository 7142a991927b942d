// The AppArmor policy tree: the fixed files, the one-write rule of the
// policy files, profile directories that follow loads, replacements and
// removals, and the listing across namespaces. Needs "security=apparmor".
#include <initializer_list>
#include <varno/binfmts.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/mutex.h>
#include <varno/stat.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <uapi/varno/fcntl.h>

#include "apparmor.h"
#include "apparmorfs.h"
#include "crypto.h"
#include "policy.h"
#include "policy_ktest_builder.h"
#include "policy_unpack.h"

namespace {

using policy_ktest_builder::profile_desc;
using policy_ktest_builder::stream;

#define AAFS_MOUNT "/ktest_aafs"
#define AAFS AAFS_MOUNT "/apparmor"

// securityfs mounted on a directory of the start-up root for the test.
struct SecurityfsMount {
	long mounted = -1;
	SecurityfsMount()
	{
		sys_mkdir(AAFS_MOUNT, 0755);
		mounted = sys_mount(const_cast<char *>("securityfs"), const_cast<char *>(AAFS_MOUNT),
				    const_cast<char *>("securityfs"), 0, nullptr);
	}
	~SecurityfsMount()
	{
		flush_delayed_fput();
		if (mounted == 0)
			sys_umount(const_cast<char *>(AAFS_MOUNT), 0);
		sys_rmdir(AAFS_MOUNT);
	}
	SecurityfsMount(const SecurityfsMount &) = delete;
	SecurityfsMount &operator=(const SecurityfsMount &) = delete;
};

// A namespace of the test's own with a directory under
// policy/namespaces; destroyed (directory included) with it.
struct DirNamespace {
	struct aa_namespace *ns = alloc_namespace(nullptr, "ktest_fs");
	int made = -ENOMEM;
	DirNamespace()
	{
		if (!ns)
			return;
		MutexGuard guard(ns->lock);
		made = __aa_fs_namespace_mkdir(ns, root_ns->dents[AAFS_NS_NS], nullptr);
	}
	~DirNamespace()
	{
		if (!ns)
			return;
		destroy_namespace(ns);
		aa_put_namespace(ns);
	}
	DirNamespace(const DirNamespace &) = delete;
	DirNamespace &operator=(const DirNamespace &) = delete;
};

// The text of a file, or "" when it cannot be read.
template <size_t N>
const char *text_of(const char *path, char (&buf)[N])
{
	ktest_read_text(path, buf, N);
	return buf;
}

ssize_t load_into(struct aa_namespace *ns, std::initializer_list<profile_desc> profiles, bool noreplace,
		  const char *ns_name = nullptr)
{
	stream s(4096);
	for (const profile_desc &p : profiles)
		s.profile(p, ns_name);
	if (!s.ok())
		return -ENOMEM;
	const ssize_t ret = aa_replace_profiles_in(ns, s.data(), s.size(), noreplace);
	return ret == static_cast<ssize_t>(s.size()) ? 0 : ret;
}

profile_desc named(const char *name, u32 mode = 0)
{
	profile_desc p = {};
	p.name = name;
	p.mode = mode;
	return p;
}

} // namespace

KTEST(apparmorfs, fixed_files_read_as_published)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the chosen module");
	KtestPrivateFiles files;
	SecurityfsMount mount;
	KT_ASSERT_EQ(mount.mounted, 0L);
	const struct {
		const char *path, *text;
	} cases[] = {
		{AAFS "/features/policy/set_load", "yes\n"},
		{AAFS "/features/domain/change_hat", "yes\n"},
		{AAFS "/features/domain/change_hatv", "yes\n"},
		{AAFS "/features/domain/change_onexec", "yes\n"},
		{AAFS "/features/domain/change_profile", "yes\n"},
		{AAFS "/features/file/mask", "create read write exec append mmap_exec link lock\n"},
		{AAFS "/features/capability", "0xffffff\n"},
	};
	char text[256];
	for (const auto &c : cases)
		KT_EXPECT_STREQ(text_of(c.path, text), c.text);
	struct kstat st;
	KT_ASSERT_EQ(vfs_stat((AAFS "/.load"), &st), 0);
	KT_EXPECT_EQ(st.mode & 07777, 0640);
	KT_ASSERT_EQ(vfs_stat((AAFS "/features/caps/mask"), &st), 0);
	KT_EXPECT_EQ(st.mode & 07777, 0444);
	KT_ASSERT_EQ(vfs_stat((AAFS "/policy/namespaces"), &st), 0);
	KT_EXPECT(S_ISDIR(st.mode));
}

KTEST(apparmorfs, policy_writes_only_at_offset_zero)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the chosen module");
	KtestPrivateFiles files;
	SecurityfsMount mount;
	KT_ASSERT_EQ(mount.mounted, 0L);
	const char *const writers[] = {AAFS "/.load", AAFS "/.replace", AAFS "/.remove"};
	for (const char *path : writers) {
		struct file *f = filp_open(path, O_WRONLY, 0);
		KT_ASSERT(!IS_ERR(f));
		loff_t pos = 1;
		const char text[] = "x";
		KT_EXPECT_EQ(__kernel_write(f, text, 1, &pos), static_cast<ssize_t>(-ESPIPE));
		filp_close(f, nullptr);
	}
	// A name nobody loaded.
	KT_EXPECT_EQ(ktest_write_text(AAFS "/.remove", "/no/such/profile"), static_cast<long>(-ENOENT));
}

KTEST(apparmorfs, second_creation_is_refused)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the chosen module");
	KT_EXPECT_EQ(aa_create_aafs(), -EEXIST);
}

KTEST(apparmorfs, profile_directories_follow_the_policy)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the chosen module");
	KtestPrivateFiles files;
	SecurityfsMount mount;
	KT_ASSERT_EQ(mount.mounted, 0L);
	DirNamespace t;
	KT_ASSERT_EQ(t.made, 0);
	const char *dir = AAFS "/policy/namespaces/ktest_fs/profiles/usr.bin.foo.0";
	KT_ASSERT_EQ(load_into(t.ns, {named("/usr/bin/foo"), named("/usr/bin/foo//hat")}, true), 0L);
	char path[160];
	const struct {
		const char *file, *text;
	} files_of_foo[] = {
		{"name", "/usr/bin/foo\n"},
		{"mode", "enforce\n"},
		{"attach", "/usr/bin/foo\n"},
		{"profiles/hat.1/name", "hat\n"},
		{"profiles/hat.1/mode", "enforce\n"},
	};
	char text[256];
	for (const auto &c : files_of_foo) {
		snprintf(path, sizeof(path), "%s/%s", dir, c.file);
		KT_EXPECT_STREQ(text_of(path, text), c.text);
	}
	// The digest file is there exactly when the profile has a digest.
	snprintf(path, sizeof(path), "%s/sha1", dir);
	char digest[64];
	const long n = ktest_read_text(path, digest, sizeof(digest));
	if (aa_hash_size()) {
		KT_EXPECT_EQ(n, static_cast<long>(aa_hash_size() * 2 + 1));
	} else {
		KT_EXPECT_EQ(n, static_cast<long>(-ENOENT));
	}

	// A file held open across a replacement shows the new profile.
	snprintf(path, sizeof(path), "%s/mode", dir);
	struct file *mode_file = filp_open(path, O_RDONLY, 0);
	KT_ASSERT(!IS_ERR(mode_file));
	KT_EXPECT_EQ(load_into(t.ns, {named("/usr/bin/foo", 1)}, false), 0L);
	char buf[32] = {};
	const int got = kernel_read(mode_file, 0, buf, sizeof(buf) - 1);
	filp_close(mode_file, nullptr);
	// The last reference goes now, not at the next return to user space.
	flush_delayed_fput();
	KT_EXPECT_EQ(got, 9);
	KT_EXPECT_STREQ(buf, "complain\n");
	// The hat survived the replacement with its directory.
	snprintf(path, sizeof(path), "%s/profiles/hat.1/name", dir);
	KT_EXPECT_STREQ(text_of(path, text), "hat\n");

	// Removing the profile removes its directory (once the files this
	// test read are released).
	flush_delayed_fput();
	char name[] = "/usr/bin/foo";
	const ssize_t name_len = static_cast<ssize_t>(strlen(name));
	KT_EXPECT_EQ(aa_remove_profiles_in(t.ns, name, strlen(name)), name_len);
	snprintf(path, sizeof(path), "%s/name", dir);
	KT_EXPECT_EQ(ktest_read_text(path, buf, sizeof(buf)), static_cast<long>(-ENOENT));

	// Removing the namespace's tree leaves nothing under its name.
	{
		MutexGuard guard(t.ns->lock);
		__aa_fs_namespace_rmdir(t.ns);
	}
	struct kstat st;
	KT_EXPECT_EQ(vfs_stat((AAFS "/policy/namespaces/ktest_fs"), &st), -ENOENT);
}

// A profile loaded under a new name in place of an old one keeps its own
// directory; the old name's goes, and the hat it took over moves into it.
KTEST(apparmorfs, renamed_profile_keeps_one_directory)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the chosen module");
	KtestPrivateFiles files;
	SecurityfsMount mount;
	KT_ASSERT_EQ(mount.mounted, 0L);
	DirNamespace t;
	KT_ASSERT_EQ(t.made, 0);
	KT_ASSERT_EQ(load_into(t.ns, {named("/bin/old"), named("/bin/old//hat")}, true), 0L);
	profile_desc renamed = named("/bin/new", 1);
	renamed.rename = "/bin/old";
	KT_ASSERT_EQ(load_into(t.ns, {renamed}, false), 0L);
#define PROFS AAFS "/policy/namespaces/ktest_fs/profiles"
	struct kstat st;
	KT_EXPECT_EQ(vfs_stat(PROFS "/bin.old.0", &st), -ENOENT);
	char text[64];
	KT_EXPECT_STREQ(text_of(PROFS "/bin.new.2/name", text), "/bin/new\n");
	KT_EXPECT_STREQ(text_of(PROFS "/bin.new.2/mode", text), "complain\n");
	KT_EXPECT_STREQ(text_of(PROFS "/bin.new.2/profiles/hat.1/name", text), "hat\n");
	flush_delayed_fput();
	char name[] = "/bin/new";
	KT_EXPECT_EQ(aa_remove_profiles_in(t.ns, name, strlen(name)), static_cast<ssize_t>(strlen("/bin/new")));
	KT_EXPECT_EQ(vfs_stat(PROFS "/bin.new.2", &st), -ENOENT);
#undef PROFS
	{
		MutexGuard guard(t.ns->lock);
		__aa_fs_namespace_rmdir(t.ns);
	}
	KT_EXPECT_EQ(vfs_stat((AAFS "/policy/namespaces/ktest_fs"), &st), -ENOENT);
}

KTEST(apparmorfs, listing_walks_profiles_and_namespaces)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the chosen module");
	KtestPrivateFiles files;
	SecurityfsMount mount;
	KT_ASSERT_EQ(mount.mounted, 0L);
	KT_ASSERT_EQ(load_into(root_ns, {named("/ktest/listed"), named("/ktest/listed//hat", 1)}, true), 0L);
	KT_ASSERT_EQ(load_into(root_ns, {named("/ktest/inner", 1)}, true, "ktest_sub"), 0L);
	char buf[2048];
	KT_EXPECT(ktest_read_text(AAFS "/profiles", buf, sizeof(buf)) > 0);
	KT_EXPECT(strstr(buf, "/ktest/listed (enforce)\n/ktest/listed//hat (complain)\n") != nullptr);
	KT_EXPECT(strstr(buf, ":ktest_sub:///ktest/inner (complain)\n") != nullptr);
	// A second read walks again: the first released every namespace lock.
	KT_EXPECT(ktest_read_text(AAFS "/profiles", buf, sizeof(buf)) > 0);
	KT_EXPECT(strstr(buf, ":ktest_sub:///ktest/inner (complain)\n") != nullptr);

	// The name is split in place: its length is taken first.
	char sub[] = ":ktest_sub:";
	const ssize_t sub_len = static_cast<ssize_t>(strlen(sub));
	KT_EXPECT_EQ(aa_remove_profiles_in(root_ns, sub, strlen(sub)), sub_len);
	char listed[] = "/ktest/listed";
	const ssize_t listed_len = static_cast<ssize_t>(strlen(listed));
	KT_EXPECT_EQ(aa_remove_profiles_in(root_ns, listed, strlen(listed)), listed_len);
	KT_EXPECT(ktest_read_text(AAFS "/profiles", buf, sizeof(buf)) >= 0);
	KT_EXPECT(strstr(buf, "/ktest/") == nullptr);
	struct kstat st;
	KT_EXPECT_EQ(vfs_stat((AAFS "/policy/namespaces/ktest_sub"), &st), -ENOENT);
}
