// What a crashed kernel leaves for its crash kernel: the register state of
// every processor as ELF notes (the crash notes) and the "VMCOREINFO" note
// with the addresses, sizes and constants dump tools need; shrinking the
// reserved region at run time; and, in a crash kernel, where the dead
// kernel's ELF core header lies ("elfcorehdr=").
#include <varno/errno.h>
#include <varno/hugetlb.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kexec.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/utsname.h>
#include <varno/vmap_area.h>
#include <asm/pgtable_64.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <uapi/varno/elf.h>
#include <uapi/varno/elfcore.h>

extern char _stext[];

extern "C" {
note_buf_t *crash_notes;

char vmcoreinfo_data[VMCOREINFO_BYTES];
size_t vmcoreinfo_size;
size_t vmcoreinfo_max_size = sizeof(vmcoreinfo_data);
u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];

unsigned long long elfcorehdr_addr = ~0ULL;
unsigned long long elfcorehdr_size;
}

static_assert(sizeof(note_buf_t) == 368);
static_assert(sizeof(note_buf_t) == elf_note_area_size(sizeof(KEXEC_CORE_NOTE_NAME) - 1, sizeof(struct elf_prstatus)));
static_assert(VMCOREINFO_NOTE_SIZE == 4132);
static_assert(sizeof(vmcoreinfo_note) == VMCOREINFO_NOTE_SIZE);

namespace {

// The x86-64 status-note registers: the saved record's 21 values in
// their own order, then the task's segment bases and the current data
// selectors.
void crash_fill_prstatus(struct elf_prstatus *prstatus, const struct pt_regs *regs)
{
	memset(prstatus, 0, sizeof(*prstatus));
	prstatus->pr_pid = current->pid;
	static_assert(sizeof(struct pt_regs) == 21 * sizeof(unsigned long));
	memcpy(prstatus->pr_reg, regs, sizeof(*regs));
	prstatus->pr_reg[21] = current->thread.fs;
	prstatus->pr_reg[22] = current->thread.gs;
	prstatus->pr_reg[23] = savesegment<segment_register::ds>();
	prstatus->pr_reg[24] = savesegment<segment_register::es>();
	prstatus->pr_reg[25] = savesegment<segment_register::fs>();
	prstatus->pr_reg[26] = savesegment<segment_register::gs>();
}

void update_vmcoreinfo_note()
{
	if (!vmcoreinfo_size)
		return;
	u32 *buf = append_elf_note(vmcoreinfo_note, VMCOREINFO_NOTE_NAME, 0, vmcoreinfo_data, vmcoreinfo_size);
	final_note(buf);
}

int __init crash_notes_memory_init()
{
	crash_notes = static_cast<note_buf_t *>(__alloc_percpu(sizeof(note_buf_t), 4));
	if (!crash_notes)
		pr_warn("Kexec: Memory allocation for saving cpu register states failed\n");
	return 0;
}
subsys_initcall(crash_notes_memory_init);

#define VMCOREINFO_SYMBOL(name) \
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, reinterpret_cast<unsigned long>(&name))
#define VMCOREINFO_SIZE(name) vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, static_cast<unsigned long>(sizeof(name)))
#define VMCOREINFO_STRUCT_SIZE(name) \
	vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, static_cast<unsigned long>(sizeof(struct name)))
#define VMCOREINFO_OFFSET(name, field)                                         \
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", #name, #field,            \
			      static_cast<unsigned long>(offsetof(struct name, field)))
#define VMCOREINFO_LENGTH(name, value) \
	vmcoreinfo_append_str("LENGTH(%s)=%lu\n", #name, static_cast<unsigned long>(value))
#define VMCOREINFO_NUMBER(name, value) vmcoreinfo_append_str("NUMBER(%s)=%ld\n", #name, static_cast<long>(value))

int __init crash_save_vmcoreinfo_init()
{
	vmcoreinfo_append_str("OSRELEASE=%s\n", init_uts_ns.name.release);
	vmcoreinfo_append_str("PAGESIZE=%ld\n", static_cast<long>(PAGE_SIZE));

	VMCOREINFO_SYMBOL(init_uts_ns);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "node_online_map",
			      reinterpret_cast<unsigned long>(&node_states[N_ONLINE]));
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "swapper_pg_dir", reinterpret_cast<unsigned long>(init_level4_pgt));
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "_stext", reinterpret_cast<unsigned long>(_stext));
	VMCOREINFO_SYMBOL(vmap_area_list);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "mem_section", reinterpret_cast<unsigned long>(mem_section));
	VMCOREINFO_LENGTH(mem_section, NR_SECTION_ROOTS);
	VMCOREINFO_STRUCT_SIZE(mem_section);
	VMCOREINFO_OFFSET(mem_section, section_mem_map);

	VMCOREINFO_STRUCT_SIZE(page);
	VMCOREINFO_STRUCT_SIZE(pglist_data);
	VMCOREINFO_STRUCT_SIZE(zone);
	VMCOREINFO_STRUCT_SIZE(free_area);
	VMCOREINFO_STRUCT_SIZE(list_head);
	VMCOREINFO_SIZE(nodemask_t);
	VMCOREINFO_OFFSET(page, flags);
	VMCOREINFO_OFFSET(page, _count);
	VMCOREINFO_OFFSET(page, mapping);
	VMCOREINFO_OFFSET(page, lru);
	VMCOREINFO_OFFSET(page, _mapcount);
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "page", "private",
			      static_cast<unsigned long>(offsetof(struct page, private_)));
	VMCOREINFO_OFFSET(pglist_data, node_zones);
	VMCOREINFO_OFFSET(pglist_data, nr_zones);
	VMCOREINFO_OFFSET(pglist_data, node_start_pfn);
	VMCOREINFO_OFFSET(pglist_data, node_spanned_pages);
	VMCOREINFO_OFFSET(pglist_data, node_id);
	VMCOREINFO_OFFSET(zone, free_area);
	VMCOREINFO_OFFSET(zone, vm_stat);
	VMCOREINFO_OFFSET(zone, spanned_pages);
	VMCOREINFO_OFFSET(free_area, free_list);
	VMCOREINFO_OFFSET(list_head, next);
	VMCOREINFO_OFFSET(list_head, prev);
	VMCOREINFO_OFFSET(vmap_area, va_start);
	VMCOREINFO_OFFSET(vmap_area, list);
	vmcoreinfo_append_str("LENGTH(%s)=%lu\n", "zone.free_area", static_cast<unsigned long>(MAX_ORDER));
	log_buf_kexec_setup();
	vmcoreinfo_append_str("LENGTH(%s)=%lu\n", "free_area.free_list", static_cast<unsigned long>(MIGRATE_TYPES));
	VMCOREINFO_NUMBER(NR_FREE_PAGES, NR_FREE_PAGES);
	VMCOREINFO_NUMBER(PG_lru, PG_lru);
	VMCOREINFO_NUMBER(PG_private, PG_private);
	VMCOREINFO_NUMBER(PG_swapcache, PG_swapcache);
	VMCOREINFO_NUMBER(PG_slab, PG_slab);
	VMCOREINFO_NUMBER(PG_hwpoison, PG_hwpoison);
	VMCOREINFO_NUMBER(PG_head_mask, 1L << PG_head);
	VMCOREINFO_NUMBER(PAGE_BUDDY_MAPCOUNT_VALUE, PAGE_BUDDY_MAPCOUNT_VALUE);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "free_huge_page", reinterpret_cast<unsigned long>(&free_huge_page));

	arch_crash_save_vmcoreinfo();
	update_vmcoreinfo_note();
	return 0;
}
subsys_initcall(crash_save_vmcoreinfo_init);

// "elfcorehdr=[size@]address".
int __init setup_elfcorehdr(char *arg)
{
	if (!arg)
		return -EINVAL;
	char *end;
	unsigned long long value = memparse(arg, &end);
	if (end == arg)
		return -EINVAL;
	elfcorehdr_addr = value;
	if (*end == '@') {
		elfcorehdr_size = value;
		elfcorehdr_addr = memparse(end + 1, &end);
	}
	return 0;
}
early_param("elfcorehdr", setup_elfcorehdr);

void crash_free_reserved_phys_range(unsigned long begin, unsigned long end)
{
	for (unsigned long addr = begin; addr < end; addr += PAGE_SIZE) {
		struct page *page = pfn_to_page(addr >> PAGE_SHIFT);
		ClearPageReserved(page);
		init_page_count(page);
		__free_page(page);
		adjust_managed_page_count(page, 1);
	}
}

} // namespace

extern "C" {

void vmcoreinfo_append_str(const char *fmt, ...)
{
	char buf[VMCOREINFO_LINE_BYTES];
	va_list args;
	va_start(args, fmt);
	int r = vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	size_t len = r < 0 ? 0 : min(static_cast<size_t>(r), sizeof(buf) - 1);
	vmcoreinfo_append_bytes(vmcoreinfo_data, &vmcoreinfo_size, vmcoreinfo_max_size, buf, len);
}

void crash_save_vmcoreinfo(void)
{
	vmcoreinfo_append_str("CRASHTIME=%ld\n", static_cast<long>(get_seconds()));
	update_vmcoreinfo_note();
}

unsigned long paddr_vmcoreinfo_note(void)
{
	return __pa(vmcoreinfo_note);
}

void crash_save_cpu(struct pt_regs *regs, int cpu)
{
	if (cpu < 0 || cpu >= static_cast<int>(nr_cpu_ids) || !crash_notes)
		return;
	u32 *buf = reinterpret_cast<u32 *>(per_cpu_ptr(crash_notes, cpu));
	if (!buf)
		return;
	struct elf_prstatus prstatus;
	crash_fill_prstatus(&prstatus, regs);
	buf = append_elf_note(buf, KEXEC_CORE_NOTE_NAME, NT_PRSTATUS, &prstatus, sizeof(prstatus));
	final_note(buf);
}

size_t crash_get_memory_size(void)
{
	MutexGuard guard(kexec_mutex);
	if (crashk_res.end == 0)
		return 0;
	return crashk_res.end - crashk_res.start + 1;
}

int crash_shrink_memory(unsigned long new_size)
{
	MutexGuard guard(kexec_mutex);
	if (kexec_crash_image)
		return -ENOENT;
	unsigned long old_size = crashk_res.end == 0 ? 0 : crashk_res.end - crashk_res.start + 1;
	if (new_size == old_size)
		return 0;
	if (new_size > old_size)
		return -EINVAL;

	auto *ram_res = static_cast<struct resource *>(kzalloc(sizeof(struct resource), GFP_KERNEL));
	if (!ram_res)
		return -ENOMEM;

	unsigned long start = round_up(crashk_res.start, PAGE_SIZE);
	unsigned long end = round_up(start + new_size, PAGE_SIZE);

	crash_map_reserved_pages();
	crash_free_reserved_phys_range(end, crashk_res.end + 1);
	// Nothing left: the region leaves the resource tree.
	if (start == end && crashk_res.parent)
		release_resource(&crashk_res);

	ram_res->start = end;
	ram_res->end = crashk_res.end;
	ram_res->flags = RESF_BUSY | RESF_MEM;
	ram_res->name = "System RAM";
	crashk_res.end = end - 1;
	insert_resource(&iomem_resource, ram_res);
	crash_unmap_reserved_pages();
	return 0;
}

bool is_kdump_kernel(void)
{
	return elfcorehdr_addr != ~0ULL;
}

} // extern "C"
