// Code patching. The image and each module are compiled for the oldest
// processor supported, with marked places where better instructions are
// put in once the processor is known: alternative instructions selected by
// a feature bit, paravirtual call sites, the LOCK prefixes that a lone
// processor does without, and the jump-label sites that are rewritten
// while other processors run.
#include <asm/alternative.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/nmi.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/mutex.h>
#include <varno/list.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

extern "C" {
// The image's tables, delimited by the linker script.
extern struct alt_instr __alt_instructions[], __alt_instructions_end[];
extern struct paravirt_patch_site __parainstructions[], __parainstructions_end[];
// Page-aligned at both ends, so that it can be freed when no switch back
// to the locked form can come.
extern const s32 __smp_locks[], __smp_locks_end[];
extern char _text[], _etext[];
}

namespace {

// Entry n is an n-byte NOP (1 to 8); entry 9 is the 5-byte NOP that is a
// single instruction, used at jump-label sites.
constexpr unsigned char k8nops[] = {
	0x90,
	0x66, 0x90,
	0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x90, 0x66, 0x90,
	0x66, 0x66, 0x90, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x66, 0x90,
};
constexpr unsigned char p6nops[] = {
	0x90,
	0x66, 0x90,
	0x0f, 0x1f, 0x00,
	0x0f, 0x1f, 0x40, 0x00,
	0x0f, 0x1f, 0x44, 0x00, 0x00,
	0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00,
	0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00,
	0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x0f, 0x1f, 0x44, 0x00, 0x00,
};

// Start of the n-byte entry within a table laid out as above.
constexpr unsigned int nop_offset(unsigned int n)
{
	return n <= ASM_NOP_MAX ? (n - 1) * n / 2 : ASM_NOP_MAX * (ASM_NOP_MAX + 1) / 2;
}
static_assert(nop_offset(NOP_ATOMIC5) + 5 == sizeof(k8nops) && sizeof(k8nops) == sizeof(p6nops));

constexpr const unsigned char *const k8_nops[] = {
	nullptr, k8nops + nop_offset(1), k8nops + nop_offset(2), k8nops + nop_offset(3),
	k8nops + nop_offset(4), k8nops + nop_offset(5), k8nops + nop_offset(6), k8nops + nop_offset(7),
	k8nops + nop_offset(8), k8nops + nop_offset(NOP_ATOMIC5),
};
constexpr const unsigned char *const p6_nops[] = {
	nullptr, p6nops + nop_offset(1), p6nops + nop_offset(2), p6nops + nop_offset(3),
	p6nops + nop_offset(4), p6nops + nop_offset(5), p6nops + nop_offset(6), p6nops + nop_offset(7),
	p6nops + nop_offset(8), p6nops + nop_offset(NOP_ATOMIC5),
};

constexpr unsigned int MAX_PATCH_LEN = 255;
constexpr u8 INT3 = 0xcc;
constexpr u8 CALL_REL32 = 0xe8;

// The physical page behind a code address: the image is linked at a fixed
// offset from its load address, a module lives in the vmalloc'd module range.
phys_addr_t text_page_phys(unsigned long addr)
{
	addr &= PAGE_MASK;
	if (addr >= MODULES_VADDR && addr < MODULES_END) {
		struct page *page = vmalloc_to_page(reinterpret_cast<void *>(addr));
		BUG_ON(!page);
		return page_to_phys(page);
	}
	// The image's text is never handed to the page allocator: a page
	// that is not reserved here is start-up text freed since.
	const phys_addr_t phys = __pa_symbol(addr);
	WARN_ON(!PageReserved(pfn_to_page(phys >> PAGE_SHIFT)));
	return phys;
}

// Set by text_poke_bp; read by the breakpoint handler on any processor.
bool bp_patching_in_progress;
void *bp_int3_handler, *bp_int3_addr;

bool noreplace_paravirt;

int __init setup_noreplace_smp(char *)
{
	noreplace_smp = 1;
	return 1;
}
__setup("noreplace-smp", setup_noreplace_smp);

int __init setup_noreplace_paravirt(char *)
{
	noreplace_paravirt = true;
	return 1;
}
__setup("noreplace-paravirt", setup_noreplace_paravirt);

int __init debug_alt(char *)
{
	debug_alternative = 1;
	return 1;
}
__setup("debug-alternative", debug_alt);

// A code region whose LOCK prefixes were switched off and must be switched
// back on when a second processor comes up: the image's text, or a
// module's ".text".
struct smp_alt_module {
	struct module *mod; // none for the image
	const char *name;
	const s32 *locks, *locks_end;
	u8 *text, *text_end;
	struct list_head next;
};

constexpr u8 LOCK_BYTE = 0xf0;
constexpr u8 DS_PREFIX = 0x3e; // a harmless prefix of the same length

// Decided once at start-up: no switch back to the locked form can come.
bool smp_locks_unneeded;

// The regions to lock again; guarded by smp_alt, which is taken before
// text_mutex.
LIST_HEAD(smp_alt_modules);
constinit struct mutex smp_alt = __MUTEX_INITIALIZER(smp_alt);

// The byte a lock-table entry points to, when it lies in the region.
u8 *lock_target(const s32 *entry, const u8 *text, const u8 *text_end)
{
	if (*entry == 0)
		return nullptr;
	u8 *p = reinterpret_cast<u8 *>(const_cast<s32 *>(entry)) + *entry;
	return p >= text && p < text_end ? p : nullptr;
}

// Turns every recorded prefix of the region holding `from` into `to`.
// Entries outside [text, text_end) are left alone: start-up code freed
// since, or code that is not this region's.
void switch_locks(const s32 *start, const s32 *end, u8 *text, u8 *text_end, u8 from, u8 to)
{
	MutexGuard guard(text_mutex);
	for (const s32 *entry = start; entry < end; entry++) {
		u8 *p = lock_target(entry, text, text_end);
		if (p && *p == from)
			text_poke(p, &to, 1);
	}
}

void alternatives_smp_unlock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
	switch_locks(start, end, text, text_end, LOCK_BYTE, DS_PREFIX);
}

void alternatives_smp_lock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
	switch_locks(start, end, text, text_end, DS_PREFIX, LOCK_BYTE);
}

} // namespace

extern "C" {

// Serialises the calling processor's instruction stream (run on every
// processor after a patch step).
void do_sync_core(void *)
{
	sync_core();
}

const unsigned char *const *ideal_nops = p6_nops;
int debug_alternative;
int noreplace_smp;
bool uniproc_patched;
constinit struct mutex text_mutex = __MUTEX_INITIALIZER(text_mutex);

void __init arch_init_ideal_nops(void)
{
	const struct cpuinfo_x86 &c = boot_cpu_data;
	if (c.x86_vendor == X86_VENDOR_INTEL) {
		const bool old_p6 = c.x86 == 6 && c.x86_model >= 0x0f && c.x86_model <= 0x2f &&
				    c.x86_model != 0x1c && c.x86_model != 0x26 && c.x86_model != 0x27;
		ideal_nops = old_p6 ? k8_nops : p6_nops;
	} else {
		ideal_nops = k8_nops;
	}
}

void add_nops(void *insns, unsigned int len)
{
	auto *p = static_cast<unsigned char *>(insns);
	while (len > 0) {
		const unsigned int noplen = len > ASM_NOP_MAX ? ASM_NOP_MAX : len;
		memcpy(p, ideal_nops[noplen], noplen);
		p += noplen;
		len -= noplen;
	}
}
EXPORT_SYMBOL_GPL(add_nops);

void apply_alternatives(struct alt_instr *start, struct alt_instr *end)
{
	if (debug_alternative)
		printk(KERN_DEBUG "%s: alt table %p -> %p\n", "apply_alternatives", start, end);
	u8 insnbuf[MAX_PATCH_LEN];
	for (struct alt_instr *a = start; a < end; a++) {
		u8 *instr = reinterpret_cast<u8 *>(&a->instr_offset) + a->instr_offset;
		u8 *replacement = reinterpret_cast<u8 *>(&a->repl_offset) + a->repl_offset;
		BUG_ON(a->replacementlen > a->instrlen);
		BUG_ON(a->instrlen > MAX_PATCH_LEN - 1);
		BUG_ON(a->cpuid >= (NCAPINTS + 1) * 32);
		if (!boot_cpu_has(a->cpuid))
			continue;
		memcpy(insnbuf, replacement, a->replacementlen);
		// A relative call keeps its target from the replacement's place.
		if (a->replacementlen == 5 && insnbuf[0] == CALL_REL32) {
			s32 disp;
			memcpy(&disp, insnbuf + 1, sizeof(disp));
			disp += static_cast<s32>(replacement - instr);
			memcpy(insnbuf + 1, &disp, sizeof(disp));
		}
		add_nops(insnbuf + a->replacementlen, a->instrlen - a->replacementlen);
		text_poke_early(instr, insnbuf, a->instrlen);
	}
}

void apply_paravirt(struct paravirt_patch_site *start, struct paravirt_patch_site *end)
{
	if (noreplace_paravirt)
		return;
	u8 insnbuf[MAX_PATCH_LEN];
	for (struct paravirt_patch_site *p = start; p < end; p++) {
		BUG_ON(p->len > MAX_PATCH_LEN - 1);
		// A patcher that emits nothing leaves the site as it was.
		memcpy(insnbuf, p->instr, p->len);
		const unsigned int used = pv_init_ops.patch(p->instrtype, p->clobbers, insnbuf,
							    reinterpret_cast<unsigned long>(p->instr), p->len);
		BUG_ON(used > p->len);
		add_nops(insnbuf + used, p->len - used);
		text_poke_early(p->instr, insnbuf, p->len);
	}
}

void __init alternative_instructions(void)
{
	// An NMI handler could run a site while it is half written.
	stop_nmi();
	apply_alternatives(__alt_instructions, __alt_instructions_end);
	if (!noreplace_smp && (num_present_cpus() == 1 || setup_max_cpus <= 1)) {
		uniproc_patched = true;
		alternatives_smp_module_add(nullptr, "core kernel", __smp_locks, __smp_locks_end, _text, _etext);
	}
	// The table is kept only while a switch back to the locked form may
	// still come; otherwise it goes with the rest of start-up memory.
	smp_locks_unneeded = !uniproc_patched || num_possible_cpus() == 1;
	apply_paravirt(__parainstructions, __parainstructions_end);
	restart_nmi();
}

// Called as start-up memory is freed. Freeing the pages any earlier would
// change the RAM count under what start-up has sized by it, and split the
// direct mapping while start-up still runs.
void free_smp_locks(void)
{
	if (smp_locks_unneeded)
		free_init_pages("SMP alternatives", reinterpret_cast<unsigned long>(__smp_locks),
				reinterpret_cast<unsigned long>(__smp_locks_end));
	smp_locks_unneeded = false;
}

void alternatives_smp_module_add(struct module *mod, const char *name, const s32 *locks,
				 const s32 *locks_end, void *text, void *text_end)
{
	auto *first = static_cast<u8 *>(text), *last = static_cast<u8 *>(text_end);
	MutexGuard guard(smp_alt);
	if (!uniproc_patched)
		return;
	// With one possible processor the prefixes are never needed again.
	if (num_possible_cpus() == 1) {
		alternatives_smp_unlock(locks, locks_end, first, last);
		return;
	}
	auto *smp = static_cast<struct smp_alt_module *>(kzalloc(sizeof(struct smp_alt_module), GFP_KERNEL));
	// Without a record the region keeps its prefixes, which stays correct.
	if (!smp)
		return;
	smp->mod = mod;
	smp->name = name;
	smp->locks = locks;
	smp->locks_end = locks_end;
	smp->text = first;
	smp->text_end = last;
	if (debug_alternative)
		printk(KERN_DEBUG "%s: locks %p -> %p, text %p -> %p, name %s\n", "alternatives_smp_module_add",
		       locks, locks_end, text, text_end, name);
	list_add_tail(&smp->next, &smp_alt_modules);
	alternatives_smp_unlock(locks, locks_end, first, last);
}

void alternatives_smp_module_del(struct module *mod)
{
	MutexGuard guard(smp_alt);
	struct smp_alt_module *item;
	list_for_each_entry(item, &smp_alt_modules, next) {
		if (item->mod != mod)
			continue;
		list_del(&item->next);
		kfree(item);
		return;
	}
}

// Before a second processor starts: every region gets its LOCK prefixes
// back, for good.
void alternatives_enable_smp(void)
{
	// Only a machine with more than one possible processor starts another.
	BUG_ON(num_possible_cpus() == 1);
	MutexGuard guard(smp_alt);
	if (!uniproc_patched)
		return;
	printk(KERN_INFO "SMP alternatives: switching to SMP code\n");
	BUG_ON(num_online_cpus() != 1);
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
	clear_cpu_cap(&cpu_data(0), X86_FEATURE_UP);
	struct smp_alt_module *item;
	list_for_each_entry(item, &smp_alt_modules, next)
		alternatives_smp_lock(item->locks, item->locks_end, item->text, item->text_end);
	uniproc_patched = false;
}

// 1 when a listed region has a switched prefix in [start, end): such a
// byte changes under whoever else writes there (probes refuse it).
int alternatives_text_reserved(void *start, void *end)
{
	auto *first = static_cast<u8 *>(start), *last = static_cast<u8 *>(end);
	MutexGuard guard(smp_alt);
	struct smp_alt_module *item;
	list_for_each_entry(item, &smp_alt_modules, next) {
		if (item->text > last || item->text_end < first)
			continue;
		for (const s32 *entry = item->locks; entry < item->locks_end; entry++) {
			const u8 *p = lock_target(entry, item->text, item->text_end);
			if (p && p >= first && p < last)
				return 1;
		}
	}
	return 0;
}

// Only for code no processor can be running: the boot processor before
// the others start, or a module before it is live.
void *text_poke_early(void *addr, const void *opcode, size_t len)
{
	IrqSaveGuard irqs;
	memcpy(addr, opcode, len);
	sync_core();
	return addr;
}

// Writes live code through a writable alias in the two text-poke slots,
// so that the code's own mapping stays read-only. The caller holds
// text_mutex; the range crosses at most one page boundary.
void *text_poke(void *addr, const void *opcode, size_t len)
{
	const auto a = reinterpret_cast<unsigned long>(addr);
	const unsigned long offset = a & ~PAGE_MASK;
	BUG_ON(len == 0 || offset + len > 2 * PAGE_SIZE);
	const bool two_pages = offset + len > PAGE_SIZE;
	const phys_addr_t first = text_page_phys(a);
	const phys_addr_t second = two_pages ? text_page_phys(a + PAGE_SIZE) : 0;
	{
		IrqSaveGuard irqs;
		set_fixmap(FIX_TEXT_POKE0, first);
		if (two_pages)
			set_fixmap(FIX_TEXT_POKE1, second);
		auto *alias = reinterpret_cast<u8 *>(fix_to_virt(FIX_TEXT_POKE0) + offset);
		// Most pokes are one byte (a lock prefix, a breakpoint).
		if (len == 1)
			*alias = *static_cast<const u8 *>(opcode);
		else
			memcpy(alias, opcode, len);
		clear_fixmap(FIX_TEXT_POKE0);
		if (two_pages)
			clear_fixmap(FIX_TEXT_POKE1);
		__flush_tlb_one(fix_to_virt(FIX_TEXT_POKE0));
		__flush_tlb_one(fix_to_virt(FIX_TEXT_POKE1));
		sync_core();
		BUG_ON(len == 1 ? *static_cast<const u8 *>(addr) != *static_cast<const u8 *>(opcode)
				: memcmp(addr, opcode, len) != 0);
	}
	return addr;
}

// Rewrites an instruction other processors may be executing: a breakpoint
// covers the first byte while the rest is written, and a processor that
// hits it continues at `handler` (poke_int3_handler). Every processor is
// serialised after each step. The caller holds text_mutex and keeps
// processors from coming or going.
void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler)
{
	const u8 int3 = INT3;
	const auto *bytes = static_cast<const u8 *>(opcode);
	WRITE_ONCE(bp_int3_handler, handler);
	WRITE_ONCE(bp_int3_addr, static_cast<u8 *>(addr) + 1);
	// The handler and address are visible before the flag that says to
	// use them.
	smp_wmb();
	WRITE_ONCE(bp_patching_in_progress, true);
	smp_wmb();

	text_poke(addr, &int3, 1);
	on_each_cpu(do_sync_core, nullptr, 1);
	if (len > 1) {
		text_poke(static_cast<u8 *>(addr) + 1, bytes + 1, len - 1);
		on_each_cpu(do_sync_core, nullptr, 1);
	}
	text_poke(addr, bytes, 1);
	on_each_cpu(do_sync_core, nullptr, 1);

	WRITE_ONCE(bp_patching_in_progress, false);
	smp_wmb();
	return addr;
}

// First look at every breakpoint trap: 1 when it came from a site that
// text_poke_bp is rewriting (the trap then resumes at the handler).
int poke_int3_handler(struct pt_regs *regs)
{
	if (!READ_ONCE(bp_patching_in_progress))
		return 0;
	// The flag was read before the address and handler it guards.
	smp_rmb();
	if (user_mode(regs) || regs->ip != reinterpret_cast<unsigned long>(READ_ONCE(bp_int3_addr)))
		return 0;
	regs->ip = reinterpret_cast<unsigned long>(READ_ONCE(bp_int3_handler));
	return 1;
}

} // extern "C"
