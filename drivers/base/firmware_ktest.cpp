// The firmware loader on files of the root file system: unsafe names are
// refused before any lookup, the search order and its fall-through,
// shared buffers and asynchronous requests.
#include "base.h"

#include <varno/completion.h>
#include <varno/firmware.h>
#include <varno/fs_struct.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>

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
	KT_EXPECT_EQ(request_firmware(&fw, too_long, nullptr), -ENOENT);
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
