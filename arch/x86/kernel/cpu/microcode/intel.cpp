// The Intel microcode driver: updates from firmware files named by
// family, model and stepping or from a buffer written to the microcode
// device, the newest matching one per processor loaded through the update
// MSR; and early loading from the initial RAM disk, whose matching
// updates are kept (first in place, then in kernel memory) for processors
// that start or resume later.
#define pr_fmt(fmt) "microcode: " fmt

#include <asm/microcode.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <varno/earlycpio.h>
#include <varno/export.h>
#include <varno/firmware.h>
#include <varno/init.h>
#include <varno/initrd.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

using namespace ucode_rules;

namespace {

constexpr const char ucode_name[] = "kernel/x86/microcode/GenuineIntel.bin";

// The updates kept for early loading. Until the initial RAM disk is saved
// mc_saved is empty and mc_saved_in_initrd holds the updates' offsets in
// that disk; afterwards mc_saved holds copies in kernel memory. After
// boot both are changed only under x86_cpu_microcode_mutex.
struct mc_saved_data_t {
	unsigned int mc_saved_count;
	u8 **mc_saved;
};
mc_saved_data_t mc_saved_data;
u8 *mc_saved_array[MAX_UCODE_COUNT];
unsigned long mc_saved_in_initrd[MAX_UCODE_COUNT];

DEFINE_MUTEX(x86_cpu_microcode_mutex);

const microcode_header_intel &header_of(const u8 *mc) { return *reinterpret_cast<const microcode_header_intel *>(mc); }

void print_sanity_fault(IntelFault fault)
{
	if (fault == IntelFault::bad_ext_checksum)
		printk(KERN_WARNING "%s", intel_fault_message(fault));
	else if (fault != IntelFault::none)
		printk(KERN_ERR "%s", intel_fault_message(fault));
}

int collect_cpu_info(int cpu_num, struct cpu_signature *csig)
{
	const struct cpuinfo_x86 *c = &cpu_data(cpu_num);
	memset(csig, 0, sizeof(*csig));
	csig->sig = cpuid_eax(1);
	if (c->x86_model >= 5 || c->x86 > 6) {
		u32 lo, hi;
		rdmsr(MSR_IA32_PLATFORM_ID, lo, hi);
		csig->pf = 1U << ((hi >> 18) & 7);
	}
	csig->rev = c->microcode;
	pr_info("CPU%d sig=0x%x, pf=0x%x, revision=0x%x\n", cpu_num, csig->sig, csig->pf, csig->rev);
	return 0;
}

int get_matching_mc(const u8 *mc, int cpu)
{
	const struct cpu_signature &csig = ucode_cpu_info[cpu].cpu_sig;
	return get_matching_microcode(csig.sig, csig.pf, mc, csig.rev);
}

int apply_microcode_intel(int cpu)
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	const u8 *mc = static_cast<const u8 *>(uci->mc);
	if (!mc)
		return 0;
	// It may have been loaded early, or by another path since.
	collect_cpu_info(cpu, &uci->cpu_sig);
	if (!get_matching_mc(mc, cpu))
		return 0;
	const microcode_header_intel &h = header_of(mc);
	wrmsrl(MSR_IA32_UCODE_WRITE, reinterpret_cast<unsigned long>(mc + MC_HEADER_SIZE));
	wrmsrl(MSR_IA32_UCODE_REV, 0);
	// CPUID makes the revision register report the loaded revision.
	cpuid_eax(1);
	u32 lo, rev;
	rdmsr(MSR_IA32_UCODE_REV, lo, rev);
	(void)lo;
	if (rev != h.rev) {
		pr_err("CPU%d update to revision 0x%x failed\n", cpu, h.rev);
		return -1;
	}
	const intel_date d = intel_update_date(h.date);
	pr_info("CPU%d updated to revision 0x%x, date = %04x-%02x-%02x\n", cpu, rev, d.year, d.month, d.day);
	uci->cpu_sig.rev = rev;
	cpu_data(cpu).microcode = rev;
	return 0;
}

// A source that copies each update out of firmware memory or a user
// buffer into one buffer, grown when an update does not fit.
template <bool User>
class CopySource {
public:
	explicit CopySource(const void *data) : data_(static_cast<const u8 *>(data)) {}
	~CopySource() { vfree(buf_); }
	CopySource(const CopySource &) = delete;
	CopySource &operator=(const CopySource &) = delete;

	const u8 *fetch(u64 off, u64 len)
	{
		if (len > cap_) {
			vfree(buf_);
			buf_ = static_cast<u8 *>(vmalloc(len));
			cap_ = buf_ ? len : 0;
			if (!buf_)
				return nullptr;
		}
		if constexpr (User) {
			if (copy_from_user(buf_, reinterpret_cast<const void __user *>(data_ + off), len))
				return nullptr;
		} else {
			memcpy(buf_, data_ + off, len);
		}
		return buf_;
	}

private:
	const u8 *data_;
	u8 *buf_ = nullptr;
	u64 cap_ = 0;
};

template <bool User>
enum ucode_state generic_load_microcode(int cpu, const void *data, size_t size)
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	CopySource<User> src(data);
	u8 *new_mc = nullptr;
	u32 new_rev = uci->cpu_sig.rev;
	bool lost_copy = false;
	IntelFault fault;
	const IntelWalkEnd end = intel_walk_updates(src, size, fault, [&](const u8 *mc, u64) {
		if (!get_matching_microcode(uci->cpu_sig.sig, uci->cpu_sig.pf, mc, new_rev))
			return;
		const u32 total = get_totalsize(header_of(mc));
		u8 *copy = static_cast<u8 *>(vmalloc(total));
		if (!copy) {
			lost_copy = true;
			return;
		}
		memcpy(copy, mc, total);
		vfree(new_mc);
		new_mc = copy;
		new_rev = header_of(copy).rev;
	});
	if (end == IntelWalkEnd::bad_size)
		pr_err("error! Bad data in microcode data file\n");
	else if (end == IntelWalkEnd::bad_check)
		print_sanity_fault(fault);
	if (end != IntelWalkEnd::consumed || lost_copy) {
		vfree(new_mc);
		return UCODE_ERROR;
	}
	if (!new_mc)
		return UCODE_NFOUND;
	vfree(uci->mc);
	uci->mc = new_mc;
	save_mc_for_early(new_mc);
	pr_debug("CPU%d found a matching microcode update with version 0x%x (current=0x%x)\n", cpu, new_rev,
		 uci->cpu_sig.rev);
	return UCODE_OK;
}

enum ucode_state request_microcode_fw(int cpu, struct device *device, bool)
{
	const struct cpuinfo_x86 *c = &cpu_data(cpu);
	char name[INTEL_FW_NAME_LEN];
	intel_firmware_name(name, c->x86, c->x86_model, c->x86_mask);
	const struct firmware *firmware;
	if (request_firmware_direct(&firmware, name, device)) {
		pr_debug("data file %s load failed\n", name);
		return UCODE_NFOUND;
	}
	const enum ucode_state ret = generic_load_microcode<false>(cpu, firmware->data, firmware->size);
	release_firmware(firmware);
	return ret;
}

enum ucode_state request_microcode_user(int cpu, const void __user *buf, size_t size)
{
	return generic_load_microcode<true>(cpu, (const void *)buf, size);
}

void microcode_fini_cpu(int cpu)
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	vfree(uci->mc);
	uci->mc = nullptr;
}


// Replaces the kept list by fresh copies of `list`; the old copies go
// only once every new one was made. Called under x86_cpu_microcode_mutex
// (or at boot before other processors use the list).
int save_microcode(u8 *const *list, unsigned int count)
{
	u8 *copies[MAX_UCODE_COUNT] = {};
	for (unsigned int i = 0; i < count; i++) {
		const u32 total = get_totalsize(header_of(list[i]));
		copies[i] = static_cast<u8 *>(kmalloc(total, GFP_KERNEL));
		if (!copies[i]) {
			for (unsigned int j = 0; j < i; j++)
				kfree(copies[j]);
			return -ENOMEM;
		}
		memcpy(copies[i], list[i], total);
	}
	u8 *old[MAX_UCODE_COUNT];
	const unsigned int old_count = mc_saved_data.mc_saved ? mc_saved_data.mc_saved_count : 0;
	memcpy(old, mc_saved_array, sizeof(old));
	memcpy(mc_saved_array, copies, sizeof(copies));
	mc_saved_data.mc_saved = mc_saved_array;
	mc_saved_data.mc_saved_count = count;
	for (unsigned int i = 0; i < old_count; i++)
		kfree(old[i]);
	return 0;
}

// The kept update that best matches csig, or null. The list is the saved
// copies, or the offsets into the initial RAM disk at `initrd`.
const u8 *select_kept(const struct cpu_signature &csig, const u8 *initrd)
{
	const u8 *best = nullptr;
	u32 best_rev = csig.rev;
	for (unsigned int i = 0; i < mc_saved_data.mc_saved_count; i++) {
		const u8 *mc = mc_saved_data.mc_saved ? mc_saved_data.mc_saved[i] : initrd + mc_saved_in_initrd[i];
		if (get_matching_microcode(csig.sig, csig.pf, mc, best_rev)) {
			best = mc;
			best_rev = header_of(mc).rev;
		}
	}
	return best;
}

// The signature read straight from the processor, as early as start-up.
void collect_cpu_info_early(struct cpu_signature &csig)
{
	u32 eax = 1, ebx, ecx = 0, edx;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	csig.sig = eax;
	csig.pf = 0;
	if (x86_model(eax) >= 5 || x86_family(eax) > 6)
		csig.pf = 1U << ((native_read_msr(MSR_IA32_PLATFORM_ID) >> 50) & 7);
	native_write_msr(MSR_IA32_UCODE_REV, 0);
	eax = 1;
	ecx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	csig.rev = static_cast<u32>(native_read_msr(MSR_IA32_UCODE_REV) >> 32);
}

int apply_microcode_early(const u8 *mc, int cpu, struct cpu_signature &csig)
{
	const microcode_header_intel &h = header_of(mc);
	native_write_msr(MSR_IA32_UCODE_WRITE, reinterpret_cast<unsigned long>(mc + MC_HEADER_SIZE));
	native_write_msr(MSR_IA32_UCODE_REV, 0);
	u32 eax = 1, ebx, ecx = 0, edx;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	const u32 rev = static_cast<u32>(native_read_msr(MSR_IA32_UCODE_REV) >> 32);
	if (rev != h.rev)
		return -1;
	native_flush_tlb_global();
	csig.rev = rev;
	const intel_date d = intel_update_date(h.date);
	printk(KERN_INFO "CPU%d microcode updated early to revision 0x%x, date = %04x-%02x-%02x\n", cpu, rev,
	       d.year, d.month, d.day);
	return 0;
}

// Pointers into the initial RAM disk while the boot processor scans it.
const u8 *early_kept[MAX_UCODE_COUNT];

} // namespace

struct microcode_ops microcode_intel_ops = {
	.request_microcode_user = request_microcode_user,
	.request_microcode_fw = request_microcode_fw,
	.microcode_fini_cpu = microcode_fini_cpu,
	.apply_microcode = apply_microcode_intel,
	.collect_cpu_info = collect_cpu_info,
};

extern "C" int microcode_sanity_check(void *mc, int print_err)
{
	const u8 *update = static_cast<const u8 *>(mc);
	const IntelFault fault = intel_sanity_fault(update, get_totalsize(header_of(update)));
	if (print_err)
		print_sanity_fault(fault);
	return intel_fault_errno(fault);
}

extern "C" struct microcode_ops *init_intel_microcode(void)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	if (c->x86_vendor != X86_VENDOR_INTEL || c->x86 < 6 || cpu_has(c, X86_FEATURE_IA64)) {
		pr_err("Intel CPU family 0x%x not supported\n", c->x86);
		return nullptr;
	}
	return &microcode_intel_ops;
}

extern "C" int save_mc_for_early(u8 *mc)
{
	MutexGuard guard(x86_cpu_microcode_mutex);
	u8 *list[MAX_UCODE_COUNT];
	unsigned int count = mc_saved_data.mc_saved ? mc_saved_data.mc_saved_count : 0;
	memcpy(list, mc_saved_array, sizeof(list));
	// A full list keeps what it has: the newcomer still serves the
	// processor that loaded it.
	intel_merge_kept(count, mc, [&](unsigned int i) { return list[i]; },
			 [&](unsigned int i, const u8 *u) { list[i] = const_cast<u8 *>(u); });
	if (int err = save_microcode(list, count)) {
		printk(KERN_ERR "Cannot save microcode patch.\n");
		return err;
	}
	return 0;
}
EXPORT_SYMBOL(save_mc_for_early);

extern "C" unsigned int intel_saved_updates(const u8 **list)
{
	MutexGuard guard(x86_cpu_microcode_mutex);
	if (!mc_saved_data.mc_saved)
		return 0;
	for (unsigned int i = 0; i < mc_saved_data.mc_saved_count; i++)
		list[i] = mc_saved_data.mc_saved[i];
	return mc_saved_data.mc_saved_count;
}

// The loader's exit: the kept copies are freed, so processors that start
// later load nothing early. Called with the hotplug hold-off held, so no
// processor is reading the list in its early load.
extern "C" void exit_intel_microcode(void)
{
	MutexGuard guard(x86_cpu_microcode_mutex);
	const unsigned int count = mc_saved_data.mc_saved ? mc_saved_data.mc_saved_count : 0;
	for (unsigned int i = 0; i < count; i++) {
		kfree(mc_saved_array[i]);
		mc_saved_array[i] = nullptr;
	}
	mc_saved_data = {};
}

extern "C" void __init load_ucode_intel_bsp(void)
{
	struct cpu_signature csig;
	collect_cpu_info_early(csig);
	const u64 start = get_ramdisk_image(), size = get_ramdisk_size();
	if (!start || !size)
		return;
	const u8 *initrd = static_cast<const u8 *>(__va(start));
	long offset;
	const struct cpio_data cd = find_cpio_data(ucode_name, const_cast<u8 *>(initrd), size, &offset);
	if (!cd.data)
		return;
	const u8 *data = static_cast<const u8 *>(cd.data);
	InPlace src{data};
	IntelFault fault;
	unsigned int count = 0;
	const IntelWalkEnd end = intel_walk_updates(src, cd.size, fault, [&](const u8 *mc, u64) {
		if (intel_matches_family_model(mc, csig.sig))
			intel_merge_kept(count, mc, [](unsigned int i) { return early_kept[i]; },
					 [](unsigned int i, const u8 *u) { early_kept[i] = u; });
	});
	if (end != IntelWalkEnd::consumed || !count)
		return;
	for (unsigned int i = 0; i < count; i++)
		mc_saved_in_initrd[i] = static_cast<unsigned long>(early_kept[i] - initrd);
	mc_saved_data.mc_saved_count = count;
	ucode_cpu_info[0].cpu_sig = csig;
	if (const u8 *mc = select_kept(csig, initrd))
		apply_microcode_early(mc, 0, ucode_cpu_info[0].cpu_sig);
}

extern "C" void load_ucode_intel_ap(void)
{
	if (!mc_saved_data.mc_saved_count)
		return;
	// Offsets serve only while the disk is there; once it is freed
	// without a saved copy, nothing is left to load.
	const u8 *initrd = reinterpret_cast<const u8 *>(initrd_start);
	if (!mc_saved_data.mc_saved && !initrd)
		return;
	const int cpu = smp_processor_id();
	struct cpu_signature &csig = ucode_cpu_info[cpu].cpu_sig;
	collect_cpu_info_early(csig);
	if (const u8 *mc = select_kept(csig, initrd))
		apply_microcode_early(mc, cpu, csig);
}

extern "C" int save_microcode_in_initrd_intel(void)
{
	const unsigned int count = mc_saved_data.mc_saved_count;
	if (!count || mc_saved_data.mc_saved || !initrd_start)
		return 0;
	// The disk may have been cleared or moved over since the scan: only
	// updates that still pass their check are kept.
	u8 *list[MAX_UCODE_COUNT];
	unsigned int kept = 0;
	for (unsigned int i = 0; i < count; i++) {
		u8 *mc = reinterpret_cast<u8 *>(initrd_start + mc_saved_in_initrd[i]);
		if (!microcode_sanity_check(mc, 0))
			list[kept++] = mc;
	}
	MutexGuard guard(x86_cpu_microcode_mutex);
	if (int err = save_microcode(list, kept)) {
		printk(KERN_ERR "Cannot save microcode patches from initrd.\n");
		mc_saved_data.mc_saved_count = 0;
		return err;
	}
	return 0;
}
