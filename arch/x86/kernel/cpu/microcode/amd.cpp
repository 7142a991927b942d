// The AMD microcode driver: containers of an equivalence table and
// patches, one patch kept per equivalence id, loaded through the patch
// loader MSR. Late loading reads the container on the boot processor
// only; every processor applies from the cache. Early loading scans the
// initial RAM disk on the boot processor and on each other one, and hands
// the container to the cache before the disk is freed.
//
// The table and the cache change only in parses: under microcode_mutex
// after boot, before other processors start at boot.
#define pr_fmt(fmt) "microcode: " fmt

#include <asm/microcode.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/earlycpio.h>
#include <varno/firmware.h>
#include <varno/init.h>
#include <varno/initrd.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/minmax.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>

using namespace ucode_rules;

namespace {

struct ucode_patch {
	struct list_head plist;
	void *data; // the patch from its header on
	u32 patch_id;
	u16 equiv_cpu;
};

u8 *equiv_cpu_table;
u64 equiv_cpu_table_size;
LIST_HEAD(pcache);

constexpr const char ucode_path[] = "kernel/x86/microcode/AuthenticAMD.bin";

// Early state. Places inside the initial RAM disk are kept as offsets
// from its start: the disk may be moved between the boot processor's
// scan and the others'.
struct early_place {
	bool found;
	u64 offset;
	u64 size;
};
early_place ucode_cpio;	// the whole early file
early_place container;	// the container that matched the boot processor
u64 container_size;
u16 this_equiv_id;
u32 ucode_new_rev;
// The patch applied early on the boot processor, for the other processors
// of its stepping.
u8 amd_ucode_patch[PATCH_MAX_SIZE];
// Where the disk was when the boot processor scanned it.
const u8 *early_initrd_base;

u16 cpu_equiv_id(u32 sig) { return find_equiv_id(equiv_cpu_table, equiv_cpu_table_size, sig); }

struct ucode_patch *cache_find_patch(u16 equiv_cpu)
{
	struct ucode_patch *p;
	list_for_each_entry(p, &pcache, plist) {
		if (p->equiv_cpu == equiv_cpu)
			return p;
	}
	return nullptr;
}

void free_cache()
{
	struct ucode_patch *p, *tmp;
	list_for_each_entry_safe(p, tmp, &pcache, plist) {
		list_del(&p->plist);
		kfree(p->data);
		kfree(p);
	}
}

void free_equiv_cpu_table()
{
	kfree(equiv_cpu_table);
	equiv_cpu_table = nullptr;
	equiv_cpu_table_size = 0;
}

// A newer patch for a cached id replaces the old one; an equal or older
// one is dropped.
void update_cache(struct ucode_patch *new_patch)
{
	struct ucode_patch *p = cache_find_patch(new_patch->equiv_cpu);
	if (!p) {
		list_add_tail(&new_patch->plist, &pcache);
		return;
	}
	if (!amd_patch_replaces(p->patch_id, new_patch->patch_id)) {
		kfree(new_patch->data);
		kfree(new_patch);
		return;
	}
	list_replace(&p->plist, &new_patch->plist);
	kfree(p->data);
	kfree(p);
}

struct ucode_patch *find_patch(u32 sig)
{
	const u16 equiv_id = cpu_equiv_id(sig);
	return equiv_id ? cache_find_patch(equiv_id) : nullptr;
}

int collect_cpu_info_amd(int cpu, struct cpu_signature *csig)
{
	const struct cpuinfo_x86 *c = &cpu_data(cpu);
	csig->sig = cpuid_eax(1);
	csig->rev = c->microcode;
	// A patch loaded early is this processor's patch.
	struct ucode_patch *p = find_patch(csig->sig);
	if (p && p->patch_id == csig->rev)
		ucode_cpu_info[cpu].mc = p->data;
	pr_info("CPU%d: patch_level=0x%08x\n", cpu, csig->rev);
	return 0;
}

int apply_microcode_amd(int cpu)
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	struct ucode_patch *p = find_patch(uci->cpu_sig.sig);
	if (!p)
		return 0;
	auto *mc_amd = static_cast<microcode_header_amd *>(p->data);
	uci->mc = p->data;
	u32 rev, dummy;
	rdmsr(MSR_IA32_UCODE_REV, rev, dummy);
	(void)dummy;
	if (rev >= mc_amd->patch_id) {
		uci->cpu_sig.rev = rev;
		cpu_data(cpu).microcode = rev;
		return 0;
	}
	if (__apply_microcode_amd(mc_amd)) {
		pr_err("CPU%d: update failed for patch_level=0x%08x\n", cpu, mc_amd->patch_id);
		return -1;
	}
	pr_info("CPU%d: new patch_level=0x%08x\n", cpu, mc_amd->patch_id);
	uci->cpu_sig.rev = mc_amd->patch_id;
	cpu_data(cpu).microcode = mc_amd->patch_id;
	return 0;
}

// What a parse keeps: the table copy and the patches, with the messages
// of each refusal.
struct CacheSink {
	bool table(const u8 *t, u64 len)
	{
		equiv_cpu_table = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
		if (!equiv_cpu_table) {
			pr_err("failed to allocate equivalent CPU table\n");
			return false;
		}
		memcpy(equiv_cpu_table, t, len);
		equiv_cpu_table_size = len;
		return true;
	}
	bool patch(const u8 *data, u64 len)
	{
		auto *p = static_cast<ucode_patch *>(kzalloc(sizeof(ucode_patch), GFP_KERNEL));
		if (!p) {
			pr_err("Patch allocation failure.\n");
			return false;
		}
		p->data = kmalloc(len, GFP_KERNEL);
		if (!p->data) {
			pr_err("Patch data allocation failure.\n");
			kfree(p);
			return false;
		}
		memcpy(p->data, data, len);
		const auto *h = static_cast<const microcode_header_amd *>(p->data);
		INIT_LIST_HEAD(&p->plist);
		p->patch_id = h->patch_id;
		p->equiv_cpu = h->processor_rev_id;
		pr_debug("%s: Added patch_id: 0x%08x, proc_id: 0x%04x\n", "verify_and_add_patch", p->patch_id,
			 p->equiv_cpu);
		update_cache(p);
		return true;
	}
	void report(AmdFault fault, u32 value)
	{
		switch (fault) {
		case AmdFault::bad_table_section:
			pr_err("empty section/invalid type field in container file section header\n");
			pr_err("failed to create equivalent cpu table\n");
			break;
		case AmdFault::table_alloc:
			pr_err("failed to create equivalent cpu table\n");
			break;
		case AmdFault::bad_patch_type:
			pr_err("invalid type field in container file section header\n");
			break;
		case AmdFault::no_family:
			pr_err("No patch family for equiv ID: 0x%04x\n", value);
			break;
		case AmdFault::chipset_specific:
			pr_err("Patch-ID 0x%08x: chipset-specific code unsupported.\n", value);
			break;
		case AmdFault::size_over_limit:
			pr_err("patch size mismatch\n");
			break;
		case AmdFault::size_mismatch:
			pr_err("Patch-ID 0x%08x: size mismatch.\n", value);
			break;
		case AmdFault::patch_alloc:
			break;
		}
	}
};

enum ucode_state request_microcode_amd(int cpu, struct device *device, bool refresh_fw)
{
	// The other processors are served from the cache.
	if (cpu != 0 || !refresh_fw)
		return UCODE_OK;
	const struct cpuinfo_x86 *c = &cpu_data(cpu);
	char name[AMD_FW_NAME_LEN];
	amd_firmware_name(name, c->x86);
	const struct firmware *fw;
	if (request_firmware_direct(&fw, name, device)) {
		pr_debug("failed to load file %s\n", name);
		return UCODE_NFOUND;
	}
	enum ucode_state ret;
	const u32 magic = fw->size >= sizeof(u32) ? load<u32>(fw->data) : 0;
	if (magic != UCODE_MAGIC) {
		pr_err("invalid magic value (0x%08x)\n", magic);
		ret = UCODE_ERROR;
	} else {
		ret = load_microcode_amd(c->x86, fw->data, fw->size);
	}
	release_firmware(fw);
	return ret;
}

enum ucode_state request_microcode_user(int, const void __user *, size_t) { return UCODE_ERROR; }

void microcode_fini_cpu_amd(int cpu) { ucode_cpu_info[cpu].mc = nullptr; }


// The disk as it is now, perhaps moved since the boot processor's scan;
// null once freed (or never there).
const u8 *early_initrd() { return reinterpret_cast<const u8 *>(initrd_start); }

int apply_patch_early(const u8 *patch)
{
	const u32 patch_id = load<microcode_header_amd>(patch).patch_id;
	native_write_msr(MSR_AMD64_PATCH_LOADER, reinterpret_cast<unsigned long>(patch));
	return static_cast<u32>(native_read_msr(MSR_IA32_UCODE_REV)) == patch_id ? 0 : -1;
}

// The early scan of the file at `data`. Only the boot processor's scan
// (save) records the container it matched: the others must not replace
// the one the cache is filled from.
void apply_ucode_in_initrd(const u8 *data, u64 size, bool save)
{
	u32 eax = 1, ebx, ecx = 0, edx;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	amd_early_match m;
	if (!amd_find_early_container(data, size, eax, m)) {
		if (save)
			container.found = false;
		return;
	}
	const u8 *c = data + m.offset;
	if (save) {
		container = {true, static_cast<u64>(c - early_initrd_base), m.size};
		container_size = m.size;
		this_equiv_id = m.equiv_id;
	}
	u32 rev = static_cast<u32>(native_read_msr(MSR_IA32_UCODE_REV));
	amd_for_each_early_patch(c, m.size, [&](const u8 *patch, u64 len) {
		const auto h = load<microcode_header_amd>(patch);
		if (h.processor_rev_id != m.equiv_id || h.patch_id <= rev)
			return;
		if (apply_patch_early(patch))
			return;
		rev = h.patch_id;
		ucode_new_rev = rev;
		if (save)
			memcpy(amd_ucode_patch, patch, min<u64>(len, PATCH_MAX_SIZE));
	});
}

} // namespace

struct microcode_ops microcode_amd_ops = {
	.request_microcode_user = request_microcode_user,
	.request_microcode_fw = request_microcode_amd,
	.microcode_fini_cpu = microcode_fini_cpu_amd,
	.apply_microcode = apply_microcode_amd,
	.collect_cpu_info = collect_cpu_info_amd,
};

extern "C" int __apply_microcode_amd(struct microcode_header_amd *mc_amd)
{
	wrmsrl(MSR_AMD64_PATCH_LOADER, reinterpret_cast<unsigned long>(&mc_amd->data_code));
	u32 rev, dummy;
	rdmsr(MSR_IA32_UCODE_REV, rev, dummy);
	(void)dummy;
	return rev != mc_amd->patch_id ? -1 : 0;
}

extern "C" enum ucode_state load_microcode_amd(u8 family, const u8 *data, size_t size)
{
	free_equiv_cpu_table();
	CacheSink sink;
	const enum ucode_state ret = amd_parse_container(data, size, family, sink);
	if (ret == UCODE_ERROR) {
		free_equiv_cpu_table();
		free_cache();
	}
	return ret;
}

extern "C" struct microcode_ops *init_amd_microcode(void)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	if (c->x86_vendor != X86_VENDOR_AMD || c->x86 < 0x10) {
		pr_warn("AMD CPU family 0x%x not supported\n", c->x86);
		return nullptr;
	}
	return &microcode_amd_ops;
}

extern "C" void exit_amd_microcode(void)
{
	free_equiv_cpu_table();
	free_cache();
}

extern "C" void __init load_ucode_amd_bsp(void)
{
	const u64 start = get_ramdisk_image(), size = get_ramdisk_size();
	if (!start || !size)
		return;
	early_initrd_base = static_cast<const u8 *>(__va(start));
	long offset;
	const struct cpio_data cd = find_cpio_data(ucode_path, const_cast<u8 *>(early_initrd_base), size, &offset);
	if (!cd.data)
		return;
	const u8 *data = static_cast<const u8 *>(cd.data);
	ucode_cpio = {true, static_cast<u64>(data - early_initrd_base), cd.size};
	apply_ucode_in_initrd(data, cd.size, true);
}

extern "C" void load_ucode_amd_ap(void)
{
	const int cpu = smp_processor_id();
	if (cpu == 0 || !container.found)
		return;
	const u8 *base = early_initrd();
	if (!base)
		return;
	const u8 *c = base + container.offset;
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	u32 rev = static_cast<u32>(native_read_msr(MSR_IA32_UCODE_REV));
	u32 eax = 1, ebx, ecx = 0, edx;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	uci->cpu_sig.rev = rev;
	uci->cpu_sig.sig = eax;
	const u16 eq_id = find_equiv_id(c + CONTAINER_HDR_SZ, load<u32>(c + 8), eax);
	if (!eq_id)
		return;
	if (eq_id == this_equiv_id) {
		const auto h = load<microcode_header_amd>(amd_ucode_patch);
		if (h.patch_id > rev && !apply_patch_early(amd_ucode_patch))
			ucode_new_rev = h.patch_id;
		return;
	}
	// A processor of another stepping scans the whole file for itself.
	apply_ucode_in_initrd(base + ucode_cpio.offset, ucode_cpio.size, false);
}

extern "C" int save_microcode_in_initrd_amd(void)
{
	if (!container.found || !early_initrd())
		return -EINVAL;
	const u8 *c = early_initrd() + container.offset;
	if (ucode_new_rev)
		pr_info("updated early to new patch_level=0x%08x\n", ucode_new_rev);
	u32 eax = 1, ebx, ecx = 0, edx;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	const enum ucode_state ret = load_microcode_amd(static_cast<u8>(x86_family(eax)), c, container_size);
	container.found = false;
	return ret == UCODE_OK ? 0 : -EINVAL;
}
