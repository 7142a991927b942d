// The microcode loader on the processor the tests run on: what its
// revision register does with an update trigger, the driver the boot
// processor's vendor and family choose (and the files that exist only
// with one), and updates built here loaded through the firmware files the
// drivers name, chosen, cached and then refused by the processor.
#include "../../../../../drivers/base/sysfs_mount_ktest.h"

#include <asm/microcode.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/fs_struct.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

#include <uapi/varno/fcntl.h>

using namespace ucode_rules;

namespace {

bool have_root() { return current->fs && current->fs->root.mnt && current->fs->root.dentry; }

// Whether this boot's initial RAM disk held the early file at path: the
// disk was unpacked into the root file system, which keeps it after the
// disk's memory is freed.
bool early_file_in_root(const char *path)
{
	if (!have_root())
		return false;
	KernelAddrLimitGuard kernel_strings;
	return sys_access(path, 0) == 0;
}

// One firmware file under /lib/firmware for a test, removed with it.
class FirmwareFile {
public:
	FirmwareFile(const char *name, const u8 *data, size_t len)
	{
		KernelAddrLimitGuard kernel_strings;
		sys_mkdir("/lib", 0755);
		sys_mkdir("/lib/firmware", 0755);
		// The name's directory first: "vendor-ucode/file".
		snprintf(dir_, sizeof(dir_), "/lib/firmware/%s", name);
		*strrchr(dir_, '/') = '\0';
		made_dir_ = !sys_mkdir(dir_, 0755);
		snprintf(path_, sizeof(path_), "/lib/firmware/%s", name);
		ok_ = write(data, len);
	}
	~FirmwareFile()
	{
		KernelAddrLimitGuard kernel_strings;
		sys_unlink(path_);
		if (made_dir_)
			sys_rmdir(dir_);
	}
	FirmwareFile(const FirmwareFile &) = delete;
	FirmwareFile &operator=(const FirmwareFile &) = delete;

	bool ok() const { return ok_; }
	bool write(const u8 *data, size_t len)
	{
		KernelAddrLimitGuard kernel_strings;
		const long fd = sys_open(path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd < 0)
			return false;
		const bool ok = sys_write(static_cast<unsigned int>(fd), reinterpret_cast<const char *>(data), len) ==
				static_cast<long>(len);
		sys_close(static_cast<unsigned int>(fd));
		return ok;
	}
	void remove()
	{
		KernelAddrLimitGuard kernel_strings;
		sys_unlink(path_);
	}

private:
	char dir_[96];
	char path_[96];
	bool made_dir_ = false;
	bool ok_ = false;
};

// A blob built in kernel memory.
class Blob {
public:
	explicit Blob(size_t cap) : data_(static_cast<u8 *>(kzalloc(cap, GFP_KERNEL))), cap_(cap) {}
	~Blob() { kfree(data_); }
	Blob(const Blob &) = delete;
	Blob &operator=(const Blob &) = delete;
	bool ok() const { return data_; }
	u8 *data() { return data_; }
	size_t size() const { return len_; }
	u8 *grow(size_t n)
	{
		if (!data_ || len_ + n > cap_)
			return nullptr;
		u8 *p = data_ + len_;
		len_ += n;
		return p;
	}
	void put32(size_t off, u32 v) { memcpy(data_ + off, &v, 4); }

private:
	u8 *data_;
	size_t cap_;
	size_t len_ = 0;
};

// An Intel update of 64 data bytes with a correct checksum.
bool add_intel_update(Blob &b, u32 sig, u32 pf, u32 rev)
{
	constexpr u32 data = 64;
	const size_t off = b.size();
	u8 *p = b.grow(MC_HEADER_SIZE + data);
	if (!p)
		return false;
	microcode_header_intel h = {};
	h.hdrver = 1;
	h.rev = rev;
	h.date = 0x12312020;
	h.sig = sig;
	h.ldrver = 1;
	h.pf = pf;
	h.datasize = data;
	h.totalsize = MC_HEADER_SIZE + data;
	memcpy(p, &h, sizeof(h));
	for (u32 i = 0; i < data; i++)
		p[MC_HEADER_SIZE + i] = static_cast<u8>(i + 3);
	b.put32(off + 16, 0U - word_sum(p, MC_HEADER_SIZE + data));
	return true;
}

struct AmdPatch {
	u16 equiv;
	u32 patch_id;
	u32 nb_dev_id;
};

// A container with one equivalence entry and 128-byte patches.
bool build_container(Blob &b, u32 sig, u16 equiv, const AmdPatch *patches, int n)
{
	u8 *p = b.grow(CONTAINER_HDR_SZ + 2 * sizeof(equiv_cpu_entry));
	if (!p)
		return false;
	b.put32(0, UCODE_MAGIC);
	b.put32(4, UCODE_EQUIV_CPU_TABLE_TYPE);
	b.put32(8, 2 * sizeof(equiv_cpu_entry));
	equiv_cpu_entry e = {};
	e.installed_cpu = sig;
	e.equiv_cpu = equiv;
	memcpy(p + CONTAINER_HDR_SZ, &e, sizeof(e));
	constexpr u32 patch_size = 128;
	for (int i = 0; i < n; i++) {
		const size_t off = b.size();
		u8 *s = b.grow(SECTION_HDR_SIZE + patch_size);
		if (!s)
			return false;
		b.put32(off, UCODE_UCODE_TYPE);
		b.put32(off + 4, patch_size);
		microcode_header_amd h = {};
		h.patch_id = patches[i].patch_id;
		h.processor_rev_id = patches[i].equiv;
		h.nb_dev_id = patches[i].nb_dev_id;
		memcpy(s + SECTION_HDR_SIZE, &h, sizeof(h));
	}
	return true;
}

struct OnCpuCall {
	const struct microcode_ops *ops;
	struct cpu_signature *csig;
	int result;
};

// The driver's processor steps on CPU 0, as the loader runs them.
int collect_on_cpu0(const struct microcode_ops &ops, struct cpu_signature *csig)
{
	OnCpuCall call = {&ops, csig, -1};
	smp_call_function_single(
		0, [](void *arg) {
			auto *c = static_cast<OnCpuCall *>(arg);
			c->result = c->ops->collect_cpu_info(smp_processor_id(), c->csig);
		},
		&call, 1);
	return call.result;
}

int apply_on_cpu0(const struct microcode_ops &ops)
{
	OnCpuCall call = {&ops, nullptr, -2};
	smp_call_function_single(
		0, [](void *arg) {
			auto *c = static_cast<OnCpuCall *>(arg);
			c->result = c->ops->apply_microcode(smp_processor_id());
		},
		&call, 1);
	return call.result;
}

// Holds what a late load holds, and puts CPU 0's loader state back.
class LateLoadScope {
public:
	LateLoadScope() : saved_(ucode_cpu_info[0]), rev_(cpu_data(0).microcode) {}
	~LateLoadScope()
	{
		ucode_cpu_info[0] = saved_;
		cpu_data(0).microcode = rev_;
	}
	LateLoadScope(const LateLoadScope &) = delete;
	LateLoadScope &operator=(const LateLoadScope &) = delete;

private:
	OnlineCpusGuard online_;
	MutexGuard guard_{microcode_mutex};
	struct ucode_cpu_info saved_;
	u32 rev_;
};

} // namespace

KTEST(microcode, revision_register_ignores_an_update_trigger)
{
	PreemptDisableGuard pinned;
	static u8 update[256] __aligned(16);
	u64 before = 0, after = 0;
	KT_ASSERT_EQ(wrmsrl_safe(MSR_IA32_UCODE_REV, 0), 0);
	cpuid_eax(1);
	KT_ASSERT_EQ(rdmsrl_safe(MSR_IA32_UCODE_REV, &before), 0);
	const u32 trigger = boot_cpu_data.x86_vendor == X86_VENDOR_AMD ? MSR_AMD64_PATCH_LOADER : MSR_IA32_UCODE_WRITE;
	const int write_err = wrmsrl_safe(trigger, reinterpret_cast<u64>(update));
	KT_ASSERT_EQ(wrmsrl_safe(MSR_IA32_UCODE_REV, 0), 0);
	cpuid_eax(1);
	KT_ASSERT_EQ(rdmsrl_safe(MSR_IA32_UCODE_REV, &after), 0);
	pr_info("microcode ktest: revision register %#llx, trigger %#x write %d, then %#llx\n",
		static_cast<unsigned long long>(before), trigger, write_err, static_cast<unsigned long long>(after));
	KT_EXPECT_EQ(before, after);
}

KTEST(microcode, per_cpu_info_and_early_keeping_are_exported_to_modules)
{
	const struct {
		const char *name;
		const void *address;
	} exported[] = {
		{"ucode_cpu_info", ucode_cpu_info},
		{"save_mc_for_early", reinterpret_cast<const void *>(&save_mc_for_early)},
	};
	for (const auto &e : exported) {
		void *found = __symbol_get(e.name);
		KT_EXPECT(found == e.address);
		if (found)
			__symbol_put(e.name);
	}
}

KTEST(microcode, driver_follows_the_boot_processor)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	KT_EXPECT_EQ(x86_vendor(), static_cast<int>(c->x86_vendor == X86_VENDOR_INTEL || c->x86_vendor == X86_VENDOR_AMD
							     ? c->x86_vendor
							     : X86_VENDOR_UNKNOWN));
	KT_EXPECT_EQ(x86_family(), static_cast<unsigned int>(c->x86));
	const bool intel = c->x86_vendor == X86_VENDOR_INTEL && c->x86 >= 6;
	const bool amd = c->x86_vendor == X86_VENDOR_AMD && c->x86 >= 0x10;
	KT_EXPECT_EQ(init_intel_microcode() != nullptr, intel);
	KT_EXPECT_EQ(init_amd_microcode() != nullptr, amd);
	const bool loaded = !dis_ucode_ldr && (intel || amd);
	KT_EXPECT_EQ(microcode_ops != nullptr, loaded);
	if (!loaded)
		KT_EXPECT_EQ(microcode_init(), dis_ucode_ldr ? 0 : -ENODEV);

	ktest_sysfs::SysfsMount sysfs;
	if (!sysfs.ready())
		KT_SKIP("no sysfs to look at");
	constexpr const char *reload = "devices/system/cpu/microcode/reload";
	KT_EXPECT_EQ(sysfs.exists("devices/system/cpu/cpu0/microcode/version"), loaded);
	KT_EXPECT_EQ(sysfs.exists("devices/system/cpu/cpu0/microcode/processor_flags"), loaded);
	if (!loaded) {
		KT_EXPECT(sysfs.write(reload, "0") < 0);
		return;
	}
	// Any number but 1 is accepted and ignored; 1 with no firmware file
	// finds nothing, which is no error.
	KT_EXPECT_EQ(sysfs.write(reload, "0"), 1);
	KT_EXPECT_EQ(sysfs.write(reload, "2\n"), 2);
	KT_EXPECT_EQ(sysfs.write(reload, "zero"), -EINVAL);
	KT_EXPECT_EQ(sysfs.write(reload, "0x1"), 3);
	char buf[32] = {}, want[32];
	KT_ASSERT(sysfs.read("devices/system/cpu/cpu0/microcode/version", buf, sizeof(buf) - 1) > 0);
	snprintf(want, sizeof(want), "0x%x\n", ucode_cpu_info[0].cpu_sig.rev);
	KT_EXPECT_STREQ(buf, want);

	// A firmware file the driver cannot parse fails the reload.
	if (!have_root())
		KT_SKIP("no root file system for a firmware file");
	const struct cpuinfo_x86 *cpu0 = &cpu_data(0);
	char amd_name[AMD_FW_NAME_LEN], intel_name[INTEL_FW_NAME_LEN];
	amd_firmware_name(amd_name, cpu0->x86);
	intel_firmware_name(intel_name, cpu0->x86, cpu0->x86_model, cpu0->x86_mask);
	static const u8 garbage[20] = {0x44, 0x4d, 0x42};
	FirmwareFile file(c->x86_vendor == X86_VENDOR_AMD ? amd_name : intel_name, garbage, sizeof(garbage));
	KT_ASSERT(file.ok());
	KT_EXPECT_EQ(sysfs.write(reload, "1"), -EINVAL);
	KT_EXPECT_EQ(sysfs.write(reload, "0"), 1);
}

// A processor whose driver fails while its "microcode" group is added
// keeps the group, so that the next remove finds the group it removes.
KTEST(microcode, failed_add_keeps_the_group_the_remove_takes)
{
	if (!microcode_ops)
		KT_SKIP("no microcode driver for this processor");
	if (!have_root())
		KT_SKIP("no root file system for a firmware file");
	ktest_sysfs::SysfsMount sysfs;
	KT_ASSERT(sysfs.ready());
	constexpr const char *version = "devices/system/cpu/cpu0/microcode/version";
	KT_ASSERT(sysfs.exists(version));
	struct device *dev = get_cpu_device(0);
	KT_ASSERT(dev != nullptr);

	// A file the driver cannot parse makes the add's firmware request
	// fail (the AMD driver reads files on the boot processor only).
	const struct cpuinfo_x86 *cpu0 = &cpu_data(0);
	char amd_name[AMD_FW_NAME_LEN], intel_name[INTEL_FW_NAME_LEN];
	amd_firmware_name(amd_name, cpu0->x86);
	intel_firmware_name(intel_name, cpu0->x86, cpu0->x86_model, cpu0->x86_mask);
	static const u8 garbage[20] = {0x44, 0x4d, 0x42};
	FirmwareFile file(boot_cpu_data.x86_vendor == X86_VENDOR_AMD ? amd_name : intel_name, garbage,
			  sizeof(garbage));
	KT_ASSERT(file.ok());

	// The tests run before start-up ends, when an add reads no firmware
	// file: the add here is one of a fully running system.
	class RunningState {
	public:
		RunningState() : saved_(system_state) { system_state = SYSTEM_RUNNING; }
		~RunningState() { system_state = saved_; }
		RunningState(const RunningState &) = delete;
		RunningState &operator=(const RunningState &) = delete;

	private:
		enum system_states saved_;
	};
	RunningState running;
	OnlineCpusGuard online;
	MutexGuard guard(microcode_mutex);
	mc_cpu_interface.remove_dev(dev, &mc_cpu_interface);
	KT_EXPECT(!sysfs.exists(version));
	// An invalid processor is collected again and asks for the file.
	ucode_cpu_info[0].valid = 0;
	KT_EXPECT_EQ(mc_cpu_interface.add_dev(dev, &mc_cpu_interface), -EINVAL);
	KT_EXPECT(sysfs.exists(version));
	mc_cpu_interface.remove_dev(dev, &mc_cpu_interface);
	KT_EXPECT(!sysfs.exists(version));

	// Without the file the add finds nothing, which is no error.
	file.remove();
	ucode_cpu_info[0].valid = 0;
	KT_EXPECT_EQ(mc_cpu_interface.add_dev(dev, &mc_cpu_interface), 0);
	KT_EXPECT(sysfs.exists(version));
	KT_EXPECT(ucode_cpu_info[0].valid);
}

KTEST(microcode, amd_container_from_the_firmware_file_is_cached_then_refused)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
		KT_SKIP("the patch level register is AMD's");
	if (!have_root())
		KT_SKIP("no root file system");
	const struct microcode_ops &ops = microcode_amd_ops;
	LateLoadScope late;
	struct cpu_signature *csig = &ucode_cpu_info[0].cpu_sig;
	KT_ASSERT_EQ(collect_on_cpu0(ops, csig), 0);
	KT_ASSERT_EQ(csig->sig, cpuid_eax(1));
	const u32 level = csig->rev;
	const u32 family = cpu_data(0).x86;
	constexpr u16 equiv = 0x7f31;

	// Two patches for the id (the higher one is kept) and a chipset one.
	Blob b(2048);
	const AmdPatch patches[] = {{equiv, level + 0x10, 0}, {equiv, level + 0x20, 0x1022}, {equiv, level + 0x5, 0}};
	KT_ASSERT(build_container(b, csig->sig, equiv, patches, 3));
	char name[AMD_FW_NAME_LEN];
	amd_firmware_name(name, family);
	FirmwareFile file(name, b.data(), b.size());
	KT_ASSERT(file.ok());

	KT_EXPECT_EQ(ops.request_microcode_fw(1, nullptr, true), UCODE_OK); // served by the cache
	KT_EXPECT_EQ(ops.request_microcode_fw(0, nullptr, false), UCODE_OK);
	KT_ASSERT_EQ(ops.request_microcode_fw(0, nullptr, true), UCODE_OK);
	// This processor takes no update: the level stays, the patch is its own.
	KT_EXPECT_EQ(apply_on_cpu0(ops), -1);
	KT_EXPECT(ucode_cpu_info[0].mc != nullptr);
	const auto *mc = static_cast<const microcode_header_amd *>(ucode_cpu_info[0].mc);
	KT_EXPECT_EQ(mc->patch_id, level + 0x10);
	KT_EXPECT_EQ(cpu_data(0).microcode, level);

	// A cached patch wins over an older one for its id; with the cache
	// emptied, a patch at the processor's level is taken but not loaded,
	// and the level is recorded.
	const AmdPatch same[] = {{equiv, level, 0}};
	Blob at_level(1024);
	KT_ASSERT(build_container(at_level, csig->sig, equiv, same, 1));
	KT_ASSERT(file.write(at_level.data(), at_level.size()));
	KT_ASSERT_EQ(ops.request_microcode_fw(0, nullptr, true), UCODE_OK);
	KT_EXPECT_EQ(static_cast<const microcode_header_amd *>(ucode_cpu_info[0].mc)->patch_id, level + 0x10);
	exit_amd_microcode();
	KT_ASSERT_EQ(ops.request_microcode_fw(0, nullptr, true), UCODE_OK);
	ucode_cpu_info[0].cpu_sig.rev = 0;
	KT_EXPECT_EQ(apply_on_cpu0(ops), 0);
	KT_EXPECT_EQ(static_cast<const microcode_header_amd *>(ucode_cpu_info[0].mc)->patch_id, level);
	KT_EXPECT_EQ(ucode_cpu_info[0].cpu_sig.rev, level);

	// A bad magic fails; a missing file is not found; the device path is
	// not for this vendor.
	at_level.put32(0, 0x12345678);
	KT_ASSERT(file.write(at_level.data(), at_level.size()));
	KT_EXPECT_EQ(ops.request_microcode_fw(0, nullptr, true), UCODE_ERROR);
	file.remove();
	KT_EXPECT_EQ(ops.request_microcode_fw(0, nullptr, true), UCODE_NFOUND);
	KT_EXPECT_EQ(ops.request_microcode_user(0, nullptr, 0), UCODE_ERROR);
	ops.microcode_fini_cpu(0);
	KT_EXPECT(ucode_cpu_info[0].mc == nullptr);
	exit_amd_microcode();
}

KTEST(microcode, intel_update_from_the_firmware_file_is_chosen_then_refused)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		KT_SKIP("the update registers are Intel's");
	if (!have_root())
		KT_SKIP("no root file system");
	u64 platform;
	if (rdmsrl_safe(MSR_IA32_PLATFORM_ID, &platform))
		KT_SKIP("this processor has no platform id register");
	const struct microcode_ops &ops = microcode_intel_ops;
	LateLoadScope late;
	struct cpu_signature *csig = &ucode_cpu_info[0].cpu_sig;
	KT_ASSERT_EQ(collect_on_cpu0(ops, csig), 0);
	const u32 sig = csig->sig, pf = csig->pf, rev = csig->rev;
	const struct cpuinfo_x86 *c = &cpu_data(0);

	// The newer of two matching updates wins, wherever it stands.
	Blob b(1024);
	KT_ASSERT(add_intel_update(b, sig, pf, rev + 1));
	KT_ASSERT(add_intel_update(b, sig, pf, rev + 3));
	KT_ASSERT(add_intel_update(b, sig + 1, pf, rev + 9));
	KT_ASSERT(add_intel_update(b, sig, pf, rev + 2));
	KT_EXPECT_EQ(microcode_sanity_check(b.data(), 1), 0);
	char name[INTEL_FW_NAME_LEN];
	intel_firmware_name(name, c->x86, c->x86_model, c->x86_mask);
	FirmwareFile file(name, b.data(), b.size());
	KT_ASSERT(file.ok());
	KT_ASSERT_EQ(ops.request_microcode_fw(0, nullptr, true), UCODE_OK);
	KT_ASSERT(ucode_cpu_info[0].mc != nullptr);
	KT_EXPECT_EQ(static_cast<const microcode_header_intel *>(ucode_cpu_info[0].mc)->rev, rev + 3);

	// The processor does not take it: the revision stays.
	KT_EXPECT_EQ(apply_on_cpu0(ops), -1);
	KT_EXPECT_EQ(cpu_data(0).microcode, rev);

	// A corrupt update fails the whole file and keeps the chosen one.
	void *chosen = ucode_cpu_info[0].mc;
	b.data()[MC_HEADER_SIZE + 64 + 60] ^= 1;
	KT_EXPECT_EQ(microcode_sanity_check(b.data() + MC_HEADER_SIZE + 64, 0), -EINVAL);
	KT_ASSERT(file.write(b.data(), b.size()));
	KT_EXPECT_EQ(ops.request_microcode_fw(0, nullptr, true), UCODE_ERROR);
	KT_EXPECT(ucode_cpu_info[0].mc == chosen);

	// Nothing newer than the processor has: not found.
	Blob old(256);
	KT_ASSERT(add_intel_update(old, sig, pf, rev));
	KT_ASSERT(file.write(old.data(), old.size()));
	KT_EXPECT_EQ(ops.request_microcode_fw(0, nullptr, true), UCODE_NFOUND);

	// The device path takes the same buffers; a length beyond the
	// updates is not consumed whole.
	{
		KernelAddrLimitGuard kernel_buffers;
		Blob one(256);
		KT_ASSERT(add_intel_update(one, sig, pf, rev + 4));
		const void __user *ubuf = reinterpret_cast<const void __user *>(one.data());
		KT_EXPECT_EQ(ops.request_microcode_user(0, ubuf, one.size()), UCODE_OK);
		KT_EXPECT_EQ(static_cast<const microcode_header_intel *>(ucode_cpu_info[0].mc)->rev, rev + 4);
		KT_EXPECT_EQ(ops.request_microcode_user(0, ubuf, one.size() - 8), UCODE_ERROR);
	}
	ops.microcode_fini_cpu(0);
	KT_EXPECT(ucode_cpu_info[0].mc == nullptr);
}

KTEST(microcode, processor_back_online_gets_the_cached_patch)
{
	if (microcode_ops != &microcode_amd_ops)
		KT_SKIP("the AMD driver is not the loader's");
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second processor to take offline");
	const unsigned int victim = ktest_last_online_cpu();
	KT_ASSERT(victim != 0);
	ktest_sysfs::SysfsMount sysfs;
	KT_ASSERT(sysfs.ready());
	char group[64];
	snprintf(group, sizeof(group), "devices/system/cpu/cpu%u/microcode/version", victim);
	KT_ASSERT(sysfs.exists(group));
	struct ucode_cpu_info *uci = ucode_cpu_info + victim;
	KT_ASSERT(uci->valid);

	constexpr u16 equiv = 0x7f32;
	const u32 patch_id = uci->cpu_sig.rev + 0x10;
	Blob b(1024);
	const AmdPatch patch[] = {{equiv, patch_id, 0}};
	KT_ASSERT(build_container(b, uci->cpu_sig.sig, equiv, patch, 1));
	{
		OnlineCpusGuard online;
		MutexGuard guard(microcode_mutex);
		KT_ASSERT_EQ(load_microcode_amd(static_cast<u8>(cpu_data(victim).x86), b.data(), b.size()), UCODE_OK);
	}
	uci->mc = nullptr;
	KT_ASSERT_EQ(cpu_down(victim), 0);
	const bool group_left = !sysfs.exists(group);
	KT_ASSERT_EQ(cpu_up(victim), 0);
	KT_EXPECT(group_left);
	KT_EXPECT(sysfs.exists(group));
	// Coming back, the processor took the cached patch (which the
	// emulated processor then refused), with no firmware file to read.
	KT_ASSERT(uci->mc != nullptr);
	KT_EXPECT_EQ(static_cast<const microcode_header_amd *>(uci->mc)->patch_id, patch_id);
	{
		OnlineCpusGuard online;
		MutexGuard guard(microcode_mutex);
		uci->mc = nullptr;
		exit_amd_microcode();
	}
}

// The loader's exit frees what its driver holds: the patch of a processor
// that is offline (the remove skips offline processors) and the Intel
// updates kept for early loading. The loader is started again after, with
// the kept updates put back for the tests that follow.
KTEST(microcode, exit_frees_offline_patches_and_kept_updates)
{
	if (!microcode_ops)
		KT_SKIP("no microcode driver for this processor");
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second processor to take offline");
	const bool intel = microcode_ops == &microcode_intel_ops;
	const unsigned int victim = ktest_last_online_cpu();
	KT_ASSERT(victim != 0);

	// The Intel list as it is, copied to be put back, and one update more
	// so that the list holds something to free.
	static const u8 *kept[MAX_UCODE_COUNT];
	static u8 *copies[MAX_UCODE_COUNT];
	unsigned int count = 0;
	Blob extra(256);
	KT_ASSERT(add_intel_update(extra, (cpuid_eax(1) & ~0xfU), 1, 1));
	if (intel) {
		count = intel_saved_updates(kept);
		for (unsigned int i = 0; i < count; i++) {
			const u32 total = get_totalsize(load<microcode_header_intel>(kept[i]));
			copies[i] = static_cast<u8 *>(kmalloc(total, GFP_KERNEL));
			KT_ASSERT(copies[i] != nullptr);
			memcpy(copies[i], kept[i], total);
		}
		KT_ASSERT_EQ(save_mc_for_early(extra.data()), 0);
		KT_ASSERT(intel_saved_updates(kept) > 0);
	}

	KT_ASSERT_EQ(cpu_down(victim), 0);
	// The offline processor's patch: the Intel driver frees it, the AMD
	// one only lets go of it (its patches are the cache's).
	struct ucode_cpu_info *uci = ucode_cpu_info + victim;
	if (intel) {
		void *patch = vmalloc(extra.size());
		KT_ASSERT(patch != nullptr);
		memcpy(patch, extra.data(), extra.size());
		uci->mc = patch;
	} else {
		uci->mc = extra.data();
	}
	microcode_exit();
	KT_EXPECT(microcode_ops == nullptr);
	KT_EXPECT(uci->mc == nullptr);
	KT_EXPECT_EQ(intel_saved_updates(kept), 0u);

	KT_ASSERT_EQ(microcode_init(), 0);
	KT_ASSERT_EQ(cpu_up(victim), 0);
	for (unsigned int i = 0; i < count; i++) {
		KT_EXPECT_EQ(save_mc_for_early(copies[i]), 0);
		kfree(copies[i]);
	}
	KT_EXPECT_EQ(intel_saved_updates(kept), count);
	ktest_sysfs::SysfsMount sysfs;
	KT_ASSERT(sysfs.ready());
	char group[64];
	snprintf(group, sizeof(group), "devices/system/cpu/cpu%u/microcode/version", victim);
	KT_EXPECT(sysfs.exists(group));
	KT_EXPECT_EQ(sysfs.write("devices/system/cpu/microcode/reload", "0"), 1);
}

// The patch the early microcode archive holds for the emulated AMD
// family-0x10 processor (tests/user/mkmicrocode.py).
constexpr u32 EARLY_AMD_PATCH = 0x0f000010;

KTEST(microcode_early, amd_container_in_the_initrd_reaches_the_cache)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
		KT_SKIP("the early container is AMD's");
	if (boot_cpu_data.x86 < 0x10 || dis_ucode_ldr)
		KT_SKIP("the early AMD loader does not run on this processor");
	if (!early_file_in_root("/kernel/x86/microcode/AuthenticAMD.bin"))
		KT_SKIP("no early AMD update file in this boot's initial RAM disk");
	const struct microcode_ops &ops = microcode_amd_ops;
	LateLoadScope late;
	KT_ASSERT_EQ(collect_on_cpu0(ops, &ucode_cpu_info[0].cpu_sig), 0);
	const u32 level = ucode_cpu_info[0].cpu_sig.rev;
	const int applied = apply_on_cpu0(ops);
	// This boot's disk held the file: its container must have reached the cache.
	KT_ASSERT(ucode_cpu_info[0].mc != nullptr);
	// The chipset-specific patch, newer, was left out of the cache.
	KT_EXPECT_EQ(static_cast<const microcode_header_amd *>(ucode_cpu_info[0].mc)->patch_id, EARLY_AMD_PATCH);
	KT_EXPECT_EQ(applied, -1);
	KT_EXPECT_EQ(cpu_data(0).microcode, level);
}

// The Intel updates of the early archive for the emulated family-6
// model-0x3a processor (tests/user/mkmicrocode.py): one per signature, the
// newest, moved to kernel memory before the disk was freed; the update of
// another model is not kept. Late loads may have put a newer update of
// this processor's signature in place of the early one.
KTEST(microcode_early, intel_updates_in_the_initrd_are_kept_for_later_processors)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.x86 < 6 || dis_ucode_ldr)
		KT_SKIP("the early Intel loader does not run on this processor");
	if (!early_file_in_root("/kernel/x86/microcode/GenuineIntel.bin"))
		KT_SKIP("no early Intel update file in this boot's initial RAM disk");
	static const u8 *kept[MAX_UCODE_COUNT];
	const unsigned int count = intel_saved_updates(kept);
	KT_ASSERT(count > 0);
	const u32 model = x86_model(cpuid_eax(1));
	const struct {
		u32 sig, rev;
	} early[] = {{0x000306a9, 7}, {0x000306a8, 9}};
	for (const auto &e : early) {
		unsigned int found = 0;
		u32 rev = 0;
		for (unsigned int i = 0; i < count; i++) {
			const auto h = load<microcode_header_intel>(kept[i]);
			if (h.sig == e.sig) {
				found++;
				rev = h.rev;
			}
		}
		KT_EXPECT_EQ(found, 1u);
		KT_EXPECT(rev >= e.rev);
	}
	for (unsigned int i = 0; i < count; i++) {
		const auto h = load<microcode_header_intel>(kept[i]);
		KT_EXPECT_EQ(x86_model(h.sig), model);
		KT_EXPECT_EQ(microcode_sanity_check(const_cast<u8 *>(kept[i]), 1), 0);
	}
}
