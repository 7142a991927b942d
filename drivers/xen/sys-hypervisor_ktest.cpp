// The hypervisor files below /sys/hypervisor, read through a sysfs mount:
// absent outside Xen; over the stand-in hypervisor each file shows its
// answer in its format, and the hypervisor's refusals and odd answers
// give the errors and texts the files promise.
#include <asm/xen/hypercall.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/interface/version.h>
#include <varno/xen/xenbus.h>
#include <varno/xen_standin.h>
#include <varno/xen_test.h>

#include "../../arch/x86/xen/standin/standin_scopes.h"

extern "C" {
int hypervisor_subsys_init(void);
int hyper_sysfs_init(void);
void hyper_sysfs_exit(void);
}

namespace {

constexpr char MOUNT[] = "/ktest_xen_sysfs";

// The text of /sys/hypervisor/<file> under the test's mount, or its error.
long read_hyp(const char *file, char *buf, size_t size)
{
	char path[96];
	snprintf(path, sizeof(path), "%s/hypervisor/%s", MOUNT, file);
	return ktest_sysfs_read(path, buf, size);
}

bool file_is(const char *file, const char *expected)
{
	char buf[128];
	const long n = read_hyp(file, buf, sizeof(buf));
	if (n >= 0 && !strcmp(buf, expected))
		return true;
	printk(KERN_INFO "sys_hypervisor ktest: %s reads \"%s\" (%ld), not \"%s\"\n", file, n >= 0 ? buf : "",
	       n, expected);
	return false;
}

// The files over the stand-in for a test's scope: on a boot over it they
// exist already; otherwise the test mode makes this a Xen guest and the
// files are made for the test and removed afterwards.
class HypervisorFiles {
public:
	[[nodiscard]] HypervisorFiles()
	{
		if (xen_domain() && xen_standin_booted()) {
			ok_ = true;
			return;
		}
		const struct xen_test_config hvm = {xen_domain::hvm, false, false};
		xen_test_enter(&hvm);
		in_test_mode_ = true;
		saved_type_ = hypervisor_kobj->ktype;
		made_ = hypervisor_subsys_init() == 0 && hyper_sysfs_init() == 0;
		ok_ = made_;
	}
	~HypervisorFiles()
	{
		if (made_)
			hyper_sysfs_exit();
		if (in_test_mode_) {
			hypervisor_kobj->ktype = saved_type_;
			xen_test_leave();
		}
	}
	HypervisorFiles(const HypervisorFiles &) = delete;
	HypervisorFiles &operator=(const HypervisorFiles &) = delete;
	bool ok() const { return ok_; }

private:
	bool ok_ = false;
	bool made_ = false;
	bool in_test_mode_ = false;
	const struct kobj_type *saved_type_ = nullptr;
};

long version_4_1(unsigned long cmd, unsigned long, unsigned long, unsigned long, unsigned long)
{
	return static_cast<int>(cmd) == XENVER_version ? 0x00040001 : -ENOSYS;
}

long version_0(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long) { return 0; }

long features_2705(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *fi = reinterpret_cast<struct xen_feature_info *>(arg);
	fi->submap = 0x2705;
	return 0;
}

long no_handle(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long) { return -ENOSYS; }

} // namespace

KTEST(sys_hypervisor, outside_xen_there_are_no_hypervisor_files)
{
	if (xen_domain())
		KT_SKIP("running as a Xen guest");
	KtestSysfsMount sysfs(MOUNT);
	KT_ASSERT(sysfs.mounted());
	char buf[16];
	KT_EXPECT_EQ(read_hyp("type", buf, sizeof(buf)), -ENOENT);
	KT_EXPECT_EQ(read_hyp("version/major", buf, sizeof(buf)), -ENOENT);
	KT_EXPECT_EQ(hyper_sysfs_init(), -ENODEV);
}

KTEST(sys_hypervisor, each_file_shows_the_hypervisors_answer)
{
	HypervisorFiles files;
	KT_ASSERT(files.ok());
	KtestSysfsMount sysfs(MOUNT);
	KT_ASSERT(sysfs.mounted());
	KT_EXPECT(file_is("type", "xen\n"));
	char expected[32];
	snprintf(expected, sizeof(expected), "%u\n", XEN_STANDIN_VERSION >> 16);
	KT_EXPECT(file_is("version/major", expected));
	snprintf(expected, sizeof(expected), "%u\n", XEN_STANDIN_VERSION & 0xff);
	KT_EXPECT(file_is("version/minor", expected));
	KT_EXPECT(file_is("version/extra", ".0-standin\n"));
	KT_EXPECT(file_is("compilation/compiler", "gcc (varno stand-in)\n"));
	KT_EXPECT(file_is("compilation/compiled_by", "varno\n"));
	KT_EXPECT(file_is("compilation/compile_date", "Fri Jan  1 00:00:00 UTC 2027\n"));
	KT_EXPECT(file_is("properties/changeset", "varno stand-in\n"));
	KT_EXPECT(file_is("properties/capabilities", "hvm-3.0-x86_64 hvm-3.0-x86_32 hvm-3.0-x86_32p\n"));
	KT_EXPECT(file_is("properties/virtual_start", "ffff800000000000\n"));
	KT_EXPECT(file_is("properties/pagesize", "1000\n"));
	snprintf(expected, sizeof(expected), "%08x\n", xen_standin_features);
	KT_EXPECT(file_is("properties/features", expected));
	char uuid[64];
	KT_ASSERT_EQ(read_hyp("uuid", uuid, sizeof(uuid)), 37L);
	KT_EXPECT_STREQ(uuid, "5a3d1c8e-274b-4690-9f21-6b0c53e87a14\n");
}

KTEST(sys_hypervisor, odd_answers_give_the_promised_texts_and_errors)
{
	HypervisorFiles files;
	KT_ASSERT(files.ok());
	KtestSysfsMount sysfs(MOUNT);
	KT_ASSERT(sysfs.mounted());
	char buf[32];
	{
		XenStandinOverride v(__HYPERVISOR_xen_version, XENVER_version, version_4_1);
		KT_EXPECT(file_is("version/major", "4\n"));
		KT_EXPECT(file_is("version/minor", "1\n"));
	}
	{
		XenStandinOverride v(__HYPERVISOR_xen_version, XENVER_version, version_0);
		KT_EXPECT_EQ(read_hyp("version/major", buf, sizeof(buf)), -ENODEV);
		KT_EXPECT_EQ(read_hyp("version/minor", buf, sizeof(buf)), -ENODEV);
	}
	{
		XenStandinOverride f(__HYPERVISOR_xen_version, XENVER_get_features, features_2705);
		KT_EXPECT(file_is("properties/features", "00002705\n"));
	}
	xen_standin_fail(__HYPERVISOR_xen_version, XENVER_changeset, -EPERM);
	KT_EXPECT_EQ(read_hyp("properties/changeset", buf, sizeof(buf)), -EPERM);
	xen_standin_fail(__HYPERVISOR_xen_version, XENVER_changeset, 0);
}

KTEST(sys_hypervisor, without_domain_handles_the_uuid_comes_from_the_store)
{
	HypervisorFiles files;
	KT_ASSERT(files.ok());
	KtestSysfsMount sysfs(MOUNT);
	KT_ASSERT(sysfs.mounted());
	XenStandinOverride h(__HYPERVISOR_xen_version, XENVER_guest_handle, no_handle);
	char buf[64];
	if (!xenstored_ready) {
		KT_EXPECT_EQ(read_hyp("uuid", buf, sizeof(buf)), -EBUSY);
		KT_SKIP("the store is not ready");
	}
	if (xen_test_store_write("vm", "/vm/ktest") || xen_test_store_write("/vm/ktest/uuid", "00000000-1111-2222-3333-444444444444"))
		KT_SKIP("the stand-in store takes no writes");
	KT_EXPECT(file_is("uuid", "00000000-1111-2222-3333-444444444444\n"));
	const int ready = xenstored_ready;
	xenstored_ready = 0;
	KT_EXPECT_EQ(read_hyp("uuid", buf, sizeof(buf)), -EBUSY);
	xenstored_ready = ready;
}
