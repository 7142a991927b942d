// The firmware loader on files of the root file system: unsafe names are
// refused before any lookup, the search order and its fall-through,
// shared buffers and asynchronous requests; and the user-helper fallback
// driven through its files in a mount of sysfs.
#include "base.h"
#include "sysfs_mount_ktest.h"

#include <varno/capability.h>
#include <varno/completion.h>
#include <varno/cred.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kobject.h>
#include <varno/kthread.h>
#include <varno/mount.h>
#include <varno/sprintf.h>
#include <varno/firmware.h>
#include <varno/fs_struct.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>

namespace {

bool have_root()
{
	return current->fs && current->fs->root.mnt && current->fs->root.dentry;
}

// Files made under /lib/firmware for one test and removed with it.
class FirmwareFiles {
public:
	FirmwareFiles()
	{
		KernelAddrLimitGuard kernel_strings;
		sys_mkdir("/lib", 0755);
		sys_mkdir("/lib/firmware", 0755);
		sys_mkdir("/lib/firmware/updates", 0755);
	}
	~FirmwareFiles()
	{
		KernelAddrLimitGuard kernel_strings;
		for (int i = 0; i < count_; i++) {
			if (sys_unlink(paths_[i]))
				sys_rmdir(paths_[i]);
		}
	}
	FirmwareFiles(const FirmwareFiles &) = delete;
	FirmwareFiles &operator=(const FirmwareFiles &) = delete;

	bool put(const char *path, const char *text)
	{
		KernelAddrLimitGuard kernel_strings;
		long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd < 0)
			return false;
		const size_t len = strlen(text);
		const bool ok = sys_write(static_cast<unsigned int>(fd), text, len) == static_cast<long>(len);
		sys_close(static_cast<unsigned int>(fd));
		remember(path);
		return ok;
	}

	bool mkdir(const char *path)
	{
		KernelAddrLimitGuard kernel_strings;
		if (sys_mkdir(path, 0755))
			return false;
		remember(path);
		return true;
	}

private:
	void remember(const char *path)
	{
		if (count_ < max_files)
			strlcpy(paths_[count_++], path, sizeof(paths_[0]));
	}

	static constexpr int max_files = 8;
	char paths_[max_files][64];
	int count_ = 0;
};

bool has_data(const struct firmware *fw, const char *text)
{
	return fw && fw->size == strlen(text) && !memcmp(fw->data, text, fw->size);
}

} // namespace

KTEST(firmware, unsafe_names_are_refused_before_any_lookup)
{
	if (!have_root())
		KT_SKIP("no root file system");
	FirmwareFiles files;
	KT_ASSERT(files.put("/lib/firmware/ktfw-safe.bin", "safe"));
	KT_ASSERT(files.put("/lib/ktfw-outside.bin", "outside"));
	static char too_long[300];
	memset(too_long, 'a', sizeof(too_long) - 1);
	const char *bad[] = {
		"", "/lib/firmware/ktfw-safe.bin", "../ktfw-outside.bin", "updates/../../ktfw-outside.bin",
		"./ktfw-safe.bin", ".", "..", "updates//ktfw-safe.bin", "ktfw-safe.bin/", too_long,
	};
	for (const char *name : bad) {
		const struct firmware *fw = reinterpret_cast<const struct firmware *>(1);
		KT_EXPECT_EQ(request_firmware(&fw, name, nullptr), -EINVAL);
		KT_EXPECT(fw == nullptr);
		KT_EXPECT_EQ(request_firmware_direct(&fw, name, nullptr), -EINVAL);
	}
	const struct firmware *fw = nullptr;
	KT_EXPECT_EQ(request_firmware(&fw, nullptr, nullptr), -EINVAL);
	KT_EXPECT_EQ(request_firmware(nullptr, "ktfw-safe.bin", nullptr), -EINVAL);
	// The plain name is found.
	KT_ASSERT_EQ(request_firmware(&fw, "ktfw-safe.bin", nullptr), 0);
	KT_EXPECT(has_data(fw, "safe"));
	release_firmware(fw);
	// 255 bytes are a valid (missing) name.
	too_long[255] = '\0';
	KT_EXPECT_EQ(request_firmware_direct(&fw, too_long, nullptr), -ENOENT);
}

KTEST(firmware, the_search_order_and_its_fall_through)
{
	if (!have_root())
		KT_SKIP("no root file system");
	FirmwareFiles files;
	KT_ASSERT(files.put("/lib/firmware/updates/ktfw-a.bin", "updated"));
	KT_ASSERT(files.put("/lib/firmware/ktfw-a.bin", "original"));
	// An empty file and a directory fail their place; the search goes on.
	KT_ASSERT(files.put("/lib/firmware/updates/ktfw-b.bin", ""));
	KT_ASSERT(files.put("/lib/firmware/ktfw-b.bin", "fallen through"));
	KT_ASSERT(files.mkdir("/lib/firmware/updates/ktfw-c.bin"));
	KT_ASSERT(files.put("/lib/firmware/ktfw-c.bin", "not a directory"));
	KT_ASSERT(files.put("/lib/firmware/updates/ktfw-d.bin", ""));

	struct Case {
		const char *name;
		int result;
		const char *data;
	};
	const Case cases[] = {
		{"ktfw-a.bin", 0, "updated"},
		{"ktfw-b.bin", 0, "fallen through"},
		{"ktfw-c.bin", 0, "not a directory"},
		{"ktfw-d.bin", -ENOENT, nullptr}, // the last place tried has nothing
		{"ktfw-missing.bin", -ENOENT, nullptr},
	};
	for (const Case &c : cases) {
		const struct firmware *fw = nullptr;
		KT_EXPECT_EQ(request_firmware_direct(&fw, c.name, nullptr), c.result);
		if (c.data)
			KT_EXPECT(has_data(fw, c.data));
		else
			KT_EXPECT(fw == nullptr);
		release_firmware(fw);
	}
}

namespace {

struct async_result {
	struct completion done;
	const struct firmware *fw;
};

void async_cont(const struct firmware *fw, void *context)
{
	auto *r = static_cast<async_result *>(context);
	r->fw = fw;
	complete(&r->done);
}

} // namespace

KTEST(firmware, one_name_one_buffer_and_asynchronous_requests)
{
	if (!have_root())
		KT_SKIP("no root file system");
	FirmwareFiles files;
	KT_ASSERT(files.put("/lib/firmware/ktfw-shared.bin", "shared image"));
	const struct firmware *a = nullptr, *b = nullptr;
	KT_ASSERT_EQ(request_firmware(&a, "ktfw-shared.bin", nullptr), 0);
	KT_ASSERT_EQ(request_firmware(&b, "ktfw-shared.bin", nullptr), 0);
	KT_EXPECT(a->priv == b->priv);
	KT_EXPECT(a->data == b->data);
	KT_EXPECT(has_data(b, "shared image"));
	release_firmware(a);
	KT_EXPECT(has_data(b, "shared image"));
	release_firmware(b);
	release_firmware(nullptr);

	static async_result r;
	init_completion(&r.done);
	r.fw = nullptr;
	KT_ASSERT_EQ(request_firmware_nowait(nullptr, true, "ktfw-shared.bin", nullptr, GFP_KERNEL, &r, async_cont), 0);
	wait_for_completion(&r.done);
	KT_EXPECT(has_data(r.fw, "shared image"));
	release_firmware(r.fw);

	init_completion(&r.done);
	r.fw = reinterpret_cast<const struct firmware *>(1);
	KT_ASSERT_EQ(request_firmware_nowait(nullptr, false, "../ktfw-shared.bin", nullptr, GFP_KERNEL, &r,
					     async_cont),
		     0);
	wait_for_completion(&r.done);
	KT_EXPECT(r.fw == nullptr);
}

// ---- The user-helper fallback ----

namespace {

using ktest_sysfs::SysfsMount;

constexpr const char helper_fw[] = "ktfw-helper.bin";
constexpr const char helper_dir[] = "class/firmware/ktfw-helper.bin";

// A request for helper_fw made in its own thread, as a driver would.
struct HelperRequest {
	struct completion done;
	const struct firmware *fw;
	int result;
	bool nowait;
};

int helper_request_thread(void *data)
{
	auto *r = static_cast<HelperRequest *>(data);
	r->result = request_firmware(&r->fw, helper_fw, nullptr);
	complete(&r->done);
	return 0;
}

void helper_async_cont(const struct firmware *fw, void *context)
{
	auto *r = static_cast<HelperRequest *>(context);
	r->fw = fw;
	r->result = fw ? 0 : -ENOMEM;
	complete(&r->done);
}

bool start_request(HelperRequest &r, bool nowait)
{
	init_completion(&r.done);
	r.fw = nullptr;
	r.result = 1;
	r.nowait = nowait;
	if (nowait)
		return request_firmware_nowait(nullptr, true, helper_fw, nullptr, GFP_KERNEL, &r, helper_async_cont) == 0;
	return !IS_ERR(kthread_run(helper_request_thread, &r, "ktfw-request"));
}

// Waits for the request's device to offer its files.
bool wait_for_device(const SysfsMount &sysfs, HelperRequest &r)
{
	char path[96];
	snprintf(path, sizeof(path), "%s/loading", helper_dir);
	while (!sysfs.exists(path)) {
		if (completion_done(&r.done))
			return false;
		msleep(1);
	}
	return true;
}

bool file_is(const SysfsMount &sysfs, const char *name, const char *text)
{
	char path[96];
	static char got[PAGE_SIZE];
	snprintf(path, sizeof(path), "%s/%s", helper_dir, name);
	long n = sysfs.read(path, got, sizeof(got) - 1);
	if (n < 0)
		return false;
	got[n] = '\0';
	return strstr(got, text) != nullptr;
}

long put(const SysfsMount &sysfs, const char *name, const char *text)
{
	char path[96];
	snprintf(path, sizeof(path), "%s/%s", helper_dir, name);
	return sysfs.write(path, text);
}

long put_data(const SysfsMount &sysfs, const char *data, size_t len, loff_t pos)
{
	char path[96];
	snprintf(path, sizeof(path), "%s/data", helper_dir);
	return sysfs.write(path, data, len, pos);
}

} // namespace

KTEST(firmware, the_user_helper_writes_the_image)
{
	if (!have_root())
		KT_SKIP("no root file system");
	SysfsMount sysfs;
	KT_ASSERT(sysfs.ready());
	// Two writes that cross a page boundary, the second first.
	static char image[PAGE_SIZE + 904];
	for (size_t i = 0; i < sizeof(image); i++)
		image[i] = static_cast<char>(i * 7 + 3);
	const size_t split = PAGE_SIZE - 100;

	const bool ways[] = {false, true}; // a synchronous and an asynchronous request
	for (const bool nowait : ways) {
		static HelperRequest r;
		const u64 seqnum = READ_ONCE(uevent_seqnum);
		KT_ASSERT(start_request(r, nowait));
		KT_ASSERT(wait_for_device(sysfs, r));
		// The announcement may follow the directory; a request that is
		// never announced ends at its time-out.
		ktest_wait_until([&] { return READ_ONCE(uevent_seqnum) > seqnum || completion_done(&r.done); });
		KT_EXPECT(READ_ONCE(uevent_seqnum) > seqnum); // announced
		KT_EXPECT(file_is(sysfs, "uevent", "FIRMWARE=ktfw-helper.bin\n"));
		KT_EXPECT(file_is(sysfs, "uevent", "TIMEOUT=60\n"));
		KT_EXPECT(file_is(sysfs, "uevent", nowait ? "ASYNC=1\n" : "ASYNC=0\n"));
		KT_EXPECT(file_is(sysfs, "loading", "0\n"));

		KT_EXPECT_EQ(put(sysfs, "loading", "1\n"), 2);
		KT_EXPECT(file_is(sysfs, "loading", "1\n"));
		KT_EXPECT_EQ(put_data(sysfs, image + split, sizeof(image) - split, split),
			     static_cast<long>(sizeof(image) - split));
		KT_EXPECT_EQ(put_data(sysfs, image, split, 0), static_cast<long>(split));
		// What was written reads back; past the end reads nothing.
		static char back[sizeof(image)];
		char path[96];
		snprintf(path, sizeof(path), "%s/data", helper_dir);
		size_t got = 0; // a read gives at most a page
		for (long n = 1; n > 0 && got < sizeof(back); got += static_cast<size_t>(n))
			n = sysfs.read(path, back + got, sizeof(back) - got, static_cast<loff_t>(got));
		KT_EXPECT_EQ(got, sizeof(image));
		KT_EXPECT(!memcmp(back, image, sizeof(image)));
		KT_EXPECT_EQ(sysfs.read(path, back, 10, sizeof(image)), 0L);
		KT_EXPECT_EQ(put(sysfs, "loading", "0"), 1);

		wait_for_completion(&r.done);
		KT_ASSERT_EQ(r.result, 0);
		KT_EXPECT(r.fw->size == sizeof(image) && !memcmp(r.fw->data, image, sizeof(image)));
		release_firmware(r.fw);
		KT_EXPECT(!sysfs.exists(helper_dir)); // the device went with the request
	}
}

KTEST(firmware, the_user_helper_aborts_and_times_out)
{
	if (!have_root())
		KT_SKIP("no root file system");
	SysfsMount sysfs;
	KT_ASSERT(sysfs.ready());
	struct Case {
		const char *first;  // written to "loading" first (or null)
		loff_t data_pos;    // then one byte to "data" there (or -1)
		long data_result;
		const char *second; // then this to "loading" (or null)
	};
	const Case cases[] = {
		{"1", 0, 1, "-1"},           // the helper gives up
		{nullptr, -1, 0, "-1"},      // before it starts
		{"1", -1, 0, "0"},           // loaded nothing
		{nullptr, 0, 1, "0"},        // 0 while not loading
		{"1", 0, 1, "7"},            // a value that means nothing
		// No image that large: aborted at once, and the device may be gone
		// before anything more is written.
		{"1", 1LL << 40, -ENOMEM, nullptr},
	};
	for (const Case &c : cases) {
		static HelperRequest r;
		KT_ASSERT(start_request(r, false));
		KT_ASSERT(wait_for_device(sysfs, r));
		if (c.first)
			KT_EXPECT_EQ(put(sysfs, "loading", c.first), static_cast<long>(strlen(c.first)));
		if (c.data_pos >= 0)
			KT_EXPECT_EQ(put_data(sysfs, "x", 1, c.data_pos), c.data_result);
		if (c.second)
			KT_EXPECT_EQ(put(sysfs, "loading", c.second), static_cast<long>(strlen(c.second)));
		wait_for_completion(&r.done);
		KT_EXPECT_EQ(r.result, -ENOMEM);
		KT_EXPECT(r.fw == nullptr);
	}

	// Writing the image takes the raw-I/O capability; a refusal leaves the
	// load as it was.
	{
		static HelperRequest r;
		KT_ASSERT(start_request(r, false));
		KT_ASSERT(wait_for_device(sysfs, r));
		KT_EXPECT_EQ(put(sysfs, "loading", "1"), 1L);
		struct cred *c = prepare_creds();
		KT_ASSERT(c);
		cap_lower(c->cap_effective, CAP_SYS_RAWIO);
		const struct cred *old = override_creds(c);
		KT_EXPECT_EQ(put_data(sysfs, "x", 1, 0), static_cast<long>(-EPERM));
		revert_creds(old);
		put_cred(c);
		KT_EXPECT(file_is(sysfs, "loading", "1\n"));
		KT_EXPECT_EQ(put(sysfs, "loading", "-1"), 2L);
		wait_for_completion(&r.done);
		KT_EXPECT_EQ(r.result, -ENOMEM);
	}

	// No helper answers: the class timeout ends the request.
	KT_ASSERT_EQ(sysfs.write("class/firmware/timeout", "1\n"), 2L);
	static HelperRequest r;
	KT_ASSERT(start_request(r, false));
	wait_for_completion(&r.done);
	KT_EXPECT_EQ(r.result, -ENOMEM);
	KT_EXPECT(r.fw == nullptr);
	KT_EXPECT(!sysfs.exists(helper_dir));
	KT_EXPECT_EQ(sysfs.write("class/firmware/timeout", "60\n"), 3L);

	// The direct request never falls back.
	const struct firmware *fw = nullptr;
	KT_EXPECT_EQ(request_firmware_direct(&fw, helper_fw, nullptr), -ENOENT);
	KT_EXPECT(!sysfs.exists(helper_dir));
}
