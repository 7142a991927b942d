// The firmware memory map (e820).
//
// Built from the boot-parameter block and setup-data records, corrected by
// boot options and start-up code, normalised into sorted non-overlapping
// entries, handed to memblock and published in the resource tree. All of
// it runs on the boot processor during start-up, without locks; afterwards
// the map is only read.
#include <asm/e820.h>
#include <asm/early_ioremap.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/firmware-map.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/memblock.h>
#include <varno/mmzone.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sort.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
struct e820map e820;
struct e820map e820_saved;
unsigned long pci_mem_start = 0xaeedbabe;
int userdef __initdata;

// Services of subsystems that come later (hibernation, ACPI NVS saving). Until they exist, what would be handed to
// them is dropped.
void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc)
	__attribute__((weak));
int acpi_nvs_register(u64 start, u64 size) __attribute__((weak));
// Highest page frame of the memory a crashed kernel had ("memmap=exactmap"
// of a crash kernel); /proc/vmcore reads no further.
unsigned long saved_max_pfn;
}

namespace {

constexpr u64 u64_max = ~0ULL;
// 46 physical address bits.
constexpr unsigned long MAX_ARCH_PFN = 1UL << (46 - PAGE_SHIFT);
constexpr unsigned long MAX_DMA_PFN = (16UL << 20) >> PAGE_SHIFT;
constexpr unsigned long long MAX_GAP_END = 0x100000000ULL;
// Conventional memory of the fall-back map.
constexpr u64 LOWMEMSIZE = 0x9f000;

constexpr unsigned long pfn_up(u64 x) { return (x + PAGE_SIZE - 1) >> PAGE_SHIFT; }
constexpr unsigned long pfn_down(u64 x) { return x >> PAGE_SHIFT; }

// The name of a type in map listings; "type %u" for unknown ones.
struct type_name {
	char buf[24];
};

type_name e820_type_name(unsigned type)
{
	type_name n;
	const char *s = nullptr;
	switch (type) {
	case E820_RAM:
	case E820_RESERVED_KERN:
		s = "usable";
		break;
	case E820_RESERVED:
		s = "reserved";
		break;
	case E820_ACPI:
		s = "ACPI data";
		break;
	case E820_NVS:
		s = "ACPI NVS";
		break;
	case E820_UNUSABLE:
		s = "unusable";
		break;
	}
	if (s)
		strlcpy(n.buf, s, sizeof(n.buf));
	else
		snprintf(n.buf, sizeof(n.buf), "type %u", type);
	return n;
}

// The name of a type in the resource tree.
const char *e820_type_to_string(unsigned type)
{
	switch (type) {
	case E820_RESERVED_KERN:
	case E820_RAM:
		return "System RAM";
	case E820_ACPI:
		return "ACPI Tables";
	case E820_NVS:
		return "ACPI Non-volatile Storage";
	case E820_UNUSABLE:
		return "Unusable memory";
	default:
		return "reserved";
	}
}

// Scratch arrays of the sanitiser, sized for a full map. A change point
// is the start or the end of one input entry.
struct change_member {
	struct e820entry *pbios;
	unsigned long long addr;
};

change_member change_point_list[2 * E820_X_MAX] __initdata;
change_member *change_point[2 * E820_X_MAX] __initdata;
struct e820entry *overlap_list[E820_X_MAX] __initdata;
struct e820entry new_bios[E820_X_MAX] __initdata;

bool is_end_point(const change_member *c) { return c->addr != c->pbios->addr; }

// By address; at one address start points before end points, so that
// touching entries of one type merge.
int __init cpcompare(const void *a, const void *b)
{
	const change_member *ap = *static_cast<change_member *const *>(a);
	const change_member *bp = *static_cast<change_member *const *>(b);
	if (ap->addr != bp->addr)
		return ap->addr > bp->addr ? 1 : -1;
	return static_cast<int>(is_end_point(ap)) - static_cast<int>(is_end_point(bp));
}

void __init __e820_add_region(struct e820map *e820x, u64 start, u64 size, int type)
{
	u32 x = e820x->nr_map;
	if (x >= ARRAY_SIZE(e820x->map)) {
		printk(KERN_ERR "e820: too many entries; ignoring [mem %#010llx-%#010llx]\n",
		       static_cast<unsigned long long>(start),
		       static_cast<unsigned long long>(start + size - 1));
		return;
	}
	e820x->map[x].addr = start;
	e820x->map[x].size = size;
	e820x->map[x].type = static_cast<u32>(type);
	e820x->nr_map++;
}

// Appends entries to e820; stops with -1 at the first whose end overflows.
int __init __append_e820_map(const struct e820entry *biosmap, int nr_map)
{
	for (int i = 0; i < nr_map; i++) {
		u64 start = biosmap[i].addr;
		u64 size = biosmap[i].size;
		u64 end = start + size - 1;
		if (start > end && size)
			return -1;
		e820_add_region(start, size, static_cast<int>(biosmap[i].type));
	}
	return 0;
}

// A map of fewer than two entries is not trusted.
int __init append_e820_map(const struct e820entry *biosmap, int nr_map)
{
	if (nr_map < 2)
		return -1;
	return __append_e820_map(biosmap, nr_map);
}

u64 __init __e820_update_range(struct e820map *e820x, u64 start, u64 size, unsigned old_type,
			       unsigned new_type)
{
	BUG_ON(old_type == new_type);

	if (size > u64_max - start)
		size = u64_max - start;
	u64 end = start + size;
	printk(KERN_DEBUG "e820: update [mem %#010Lx-%#010Lx] %s ==> %s\n",
	       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1),
	       e820_type_name(old_type).buf, e820_type_name(new_type).buf);

	u64 real_updated_size = 0;
	// Entries appended on the way are visited too (they never match).
	for (u32 i = 0; i < e820x->nr_map; i++) {
		struct e820entry *ei = &e820x->map[i];
		if (ei->type != old_type)
			continue;

		u64 ei_end = ei->addr + ei->size;
		// Wholly inside the range.
		if (ei->addr >= start && ei_end <= end) {
			ei->type = new_type;
			real_updated_size += ei->size;
			continue;
		}
		// The range wholly inside the entry: split in three.
		if (ei->addr < start && ei_end > end) {
			__e820_add_region(e820x, start, size, static_cast<int>(new_type));
			__e820_add_region(e820x, end, ei_end - end, static_cast<int>(ei->type));
			ei->size = start - ei->addr;
			real_updated_size += size;
			continue;
		}
		// Partial overlap.
		u64 final_start = max(start, static_cast<u64>(ei->addr));
		u64 final_end = min(end, ei_end);
		if (final_start >= final_end)
			continue;
		__e820_add_region(e820x, final_start, final_end - final_start,
				  static_cast<int>(new_type));
		real_updated_size += final_end - final_start;
		ei->size -= final_end - final_start;
		if (ei->addr < final_start)
			continue;
		ei->addr = final_end;
	}
	return real_updated_size;
}

void __init e820_print_map_of(const struct e820map *e820x, const char *who)
{
	for (u32 i = 0; i < e820x->nr_map; i++) {
		const struct e820entry *ei = &e820x->map[i];
		printk(KERN_INFO "%s: [mem %#018Lx-%#018Lx] %s\n", who,
		       static_cast<unsigned long long>(ei->addr),
		       static_cast<unsigned long long>(ei->addr + ei->size - 1),
		       e820_type_name(ei->type).buf);
	}
}

// The last page of RAM (type 1 only) below limit_pfn.
unsigned long __init e820_end_pfn(unsigned long limit_pfn)
{
	unsigned long last_pfn = 0;
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];
		if (ei->type != E820_RAM)
			continue;
		unsigned long start_pfn = ei->addr >> PAGE_SHIFT;
		unsigned long end_pfn = (ei->addr + ei->size) >> PAGE_SHIFT;

		if (start_pfn >= limit_pfn)
			continue;
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = end_pfn;
	}

	if (last_pfn > MAX_ARCH_PFN)
		last_pfn = MAX_ARCH_PFN;
	printk(KERN_INFO "e820: last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, MAX_ARCH_PFN);
	return last_pfn;
}

} // namespace

namespace {

// The normalising sweep over old_nr entries into new_bios, at most out_max
// of them; the count made, and in *cut whether the sweep had to stop early
// for want of room.
u32 __init normalise_into_scratch(const struct e820entry *biosmap, u32 old_nr, u32 out_max, bool *cut)
{

	// Two change points per non-empty entry.
	u32 chg_nr = 0;
	for (u32 i = 0; i < 2 * old_nr; i++)
		change_point[i] = &change_point_list[i];
	for (u32 i = 0; i < old_nr; i++) {
		if (biosmap[i].size == 0)
			continue;
		auto *entry = const_cast<struct e820entry *>(&biosmap[i]);
		change_point[chg_nr]->addr = biosmap[i].addr;
		change_point[chg_nr++]->pbios = entry;
		change_point[chg_nr]->addr = biosmap[i].addr + biosmap[i].size;
		change_point[chg_nr++]->pbios = entry;
	}
	sort(change_point, chg_nr, sizeof(*change_point), cpcompare, nullptr);

	// Sweep upwards keeping the entries open at each point; the open entry
	// of the largest type decides the type from there on.
	*cut = false;
	u32 overlap_entries = 0;
	u32 new_nr = 0;
	u32 last_type = 0;
	unsigned long long last_addr = 0;
	for (u32 chgidx = 0; chgidx < chg_nr; chgidx++) {
		change_member *cp = change_point[chgidx];
		if (!is_end_point(cp)) {
			overlap_list[overlap_entries++] = cp->pbios;
		} else {
			for (u32 i = 0; i < overlap_entries; i++) {
				if (overlap_list[i] == cp->pbios) {
					overlap_list[i] = overlap_list[overlap_entries - 1];
					break;
				}
			}
			overlap_entries--;
		}

		u32 current_type = 0;
		for (u32 i = 0; i < overlap_entries; i++)
			if (overlap_list[i]->type > current_type)
				current_type = overlap_list[i]->type;

		if (current_type == last_type)
			continue;
		if (last_type != 0) {
			new_bios[new_nr].size = cp->addr - last_addr;
			if (new_bios[new_nr].size != 0 && ++new_nr >= out_max) {
				*cut = chgidx + 1 < chg_nr;
				break;
			}
		}
		if (current_type != 0) {
			new_bios[new_nr].addr = cp->addr;
			new_bios[new_nr].type = current_type;
			last_addr = cp->addr;
		}
		last_type = current_type;
	}
	return new_nr;
}

} // namespace

extern "C" int __init sanitize_e820_map(struct e820entry *biosmap, int max_nr_map, u32 *pnr_map)
{
	u32 old_nr = *pnr_map;

	// Nothing to merge in a single entry; a count the table cannot hold
	// (or the scratch arrays could not) is refused too.
	if (old_nr < 2)
		return -1;
	if (max_nr_map < 0 || old_nr > static_cast<u32>(max_nr_map) || old_nr > E820_X_MAX)
		return -1;

	for (u32 i = 0; i < old_nr; i++)
		if (biosmap[i].addr + biosmap[i].size < biosmap[i].addr)
			return -1;

	bool cut;
	u32 new_nr = normalise_into_scratch(biosmap, old_nr,
					    min(static_cast<u32>(max_nr_map), static_cast<u32>(E820_X_MAX)), &cut);
	memcpy(biosmap, new_bios, new_nr * sizeof(struct e820entry));
	*pnr_map = new_nr;
	return 0;
}

extern "C" void __init e820_add_region(u64 start, u64 size, int type)
{
	__e820_add_region(&e820, start, size, type);
}

extern "C" u64 __init e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type)
{
	return __e820_update_range(&e820, start, size, old_type, new_type);
}

// Cuts [start, start + size) out of every entry (of old_type only when
// checktype); emptied entries stay, zeroed, until the next normalisation.
extern "C" u64 __init e820_remove_range(u64 start, u64 size, unsigned old_type, int checktype)
{
	if (size > u64_max - start)
		size = u64_max - start;
	u64 end = start + size;
	printk(KERN_DEBUG "e820: remove [mem %#010Lx-%#010Lx] %s\n",
	       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1),
	       checktype ? e820_type_name(old_type).buf : "");

	u64 real_removed_size = 0;
	for (u32 i = 0; i < e820.nr_map; i++) {
		struct e820entry *ei = &e820.map[i];
		if (checktype && ei->type != old_type)
			continue;

		u64 ei_end = ei->addr + ei->size;
		if (ei->addr >= start && ei_end <= end) {
			real_removed_size += ei->size;
			memset(ei, 0, sizeof(*ei));
			continue;
		}
		if (ei->addr < start && ei_end > end) {
			e820_add_region(end, ei_end - end, static_cast<int>(ei->type));
			ei->size = start - ei->addr;
			real_removed_size += size;
			continue;
		}
		u64 final_start = max(start, static_cast<u64>(ei->addr));
		u64 final_end = min(end, ei_end);
		if (final_start >= final_end)
			continue;
		real_removed_size += final_end - final_start;
		ei->size -= final_end - final_start;
		if (ei->addr < final_start)
			continue;
		ei->addr = final_end;
	}
	return real_removed_size;
}

extern "C" void __init e820_print_map(const char *who)
{
	e820_print_map_of(&e820, who);
}

extern "C" void __init update_e820(void)
{
	if (sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map))
		return;
	printk(KERN_INFO "e820: modified physical RAM map:\n");
	e820_print_map("modified");
}

static void __init update_e820_saved(void)
{
	sanitize_e820_map(e820_saved.map, ARRAY_SIZE(e820_saved.map), &e820_saved.nr_map);
}

// Some entry of the type (any type when 0) overlaps [start, end).
extern "C" int e820_any_mapped(u64 start, u64 end, unsigned type)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];
		if (type && ei->type != type)
			continue;
		if (ei->addr >= end || ei->addr + ei->size <= start)
			continue;
		return 1;
	}
	return 0;
}

// The lowest address at or above start that a RAM or kernel-reserved entry
// covers, or ~0 when none does: [start, end) holds such memory exactly when
// the answer is below end (an entry of no size counts only strictly inside
// the range, as in e820_any_mapped, and so never as start itself). The
// answer stays good for every later start below it, so an upward walk over
// slots asks again only at it or past it.
extern "C" u64 e820_next_memory(u64 start)
{
	u64 next = ~0ULL;
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];
		if (ei->type != E820_RAM && ei->type != E820_RESERVED_KERN)
			continue;
		if (ei->addr + ei->size <= start)
			continue;
		next = min(next, max(static_cast<u64>(ei->addr), start));
	}
	return next;
}

// Entries of the type (any when 0) of a sorted map cover all of [start,
// end): one upward pass.
static int map_covers(const struct e820map &map, u64 start, u64 end, unsigned type)
{
	for (u32 i = 0; i < map.nr_map; i++) {
		const struct e820entry *ei = &map.map[i];
		if (type && ei->type != type)
			continue;
		if (ei->addr >= end || ei->addr + ei->size <= start)
			continue;
		// A hole before this entry: not covered.
		if (ei->addr > start)
			return 0;
		start = ei->addr + ei->size;
		if (start >= end)
			return 1;
	}
	return 0;
}

// Entries of the type (any when 0) cover all of [start, end).
extern "C" int __init e820_all_mapped(u64 start, u64 end, unsigned type)
{
	return map_covers(e820, start, end, type);
}

// The firmware reported all of [start, end) as usable RAM, and the live
// map hands none of it to the boot allocator: "mem=" or "memmap=" left it
// out, so no allocator owns it and a driver may take it whole.
extern "C" int e820_ram_left_out(u64 start, u64 end)
{
	if (start >= end)
		return 0;
	return map_covers(e820_saved, start, end, E820_RAM) && !e820_any_mapped(start, end, E820_RAM) &&
	       !e820_any_mapped(start, end, E820_RESERVED_KERN);
}

extern "C" unsigned long __init e820_end_of_ram_pfn(void)
{
	return e820_end_pfn(MAX_ARCH_PFN);
}

extern "C" unsigned long __init e820_end_of_low_ram_pfn(void)
{
	return e820_end_pfn(1UL << (32 - PAGE_SHIFT));
}

// Looks for the largest gap of at least *gapsize between the entries below
// the limit (end_addr when in [1, 2^32 - 1], else 4 GiB), ignoring entries
// that end below start_addr.
extern "C" int __init e820_search_gap(unsigned long *gapstart, unsigned long *gapsize,
				      unsigned long start_addr, unsigned long long end_addr)
{
	unsigned long long last = (end_addr && end_addr < MAX_GAP_END) ? end_addr : MAX_GAP_END;
	int found = 0;

	for (int i = static_cast<int>(e820.nr_map) - 1; i >= 0; i--) {
		unsigned long long start = e820.map[i].addr;
		unsigned long long end = start + e820.map[i].size;

		if (end < start_addr)
			continue;
		if (last > end) {
			unsigned long gap = last - end;
			if (gap >= *gapsize) {
				*gapsize = gap;
				*gapstart = end;
				found = 1;
			}
		}
		if (start < last)
			last = start;
	}
	return found;
}

// Where the PCI memory window starts: the largest gap below 4 GiB (at least
// 4 MiB), else just above the end of RAM.
extern "C" void __init e820_setup_gap(void)
{
	unsigned long gapstart = 0x10000000;
	unsigned long gapsize = 0x400000;

	int found = e820_search_gap(&gapstart, &gapsize, 0, MAX_GAP_END);
	if (!found) {
		gapstart = (max_pfn << PAGE_SHIFT) + 1024 * 1024;
		printk(KERN_ERR "e820: cannot find a gap in the 32bit address range\n"
				"e820: PCI devices with unassigned 32bit BARs may break!\n");
	}

	pci_mem_start = gapstart;
	printk(KERN_INFO "e820: [mem %#010lx-%#010lx] available for PCI devices\n", gapstart,
	       gapstart + gapsize - 1);
}

// A setup-data record of type SETUP_E820_EXT: the entries that did not fit
// in the boot-parameter block.
extern "C" void __init parse_e820_ext(u64 phys_addr, u32 data_len)
{
	if (data_len < sizeof(struct setup_data))
		return;
	auto *sdata = static_cast<struct setup_data *>(early_memremap(phys_addr, data_len));
	if (!sdata)
		return;

	// Only what lies inside the mapped record is read.
	u32 len = min(sdata->len, static_cast<u32>(data_len - sizeof(struct setup_data)));
	int entries = static_cast<int>(len / sizeof(struct e820entry));
	__append_e820_map(reinterpret_cast<const struct e820entry *>(sdata->data), entries);
	sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
	early_memunmap(sdata, data_len);
	printk(KERN_INFO "e820: extended physical RAM map:\n");
	e820_print_map("extended");
}

// Boot memory that a later kernel (kexec) must also keep away from: taken
// from memblock and marked reserved in e820_saved.
extern "C" u64 __init early_reserve_e820(u64 size, u64 align)
{
	u64 addr = __memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
	if (addr) {
		__e820_update_range(&e820_saved, addr, size, E820_RAM, E820_RESERVED);
		printk(KERN_INFO "e820: update e820_saved for early_reserve_e820\n");
		update_e820_saved();
	}
	return addr;
}

namespace {

// The kernel image's physical range, brk area included: no boot option may
// take it out of usable RAM, or start-up would go on in memory that the
// map no longer gives the kernel.
u64 image_start() { return __pa_symbol(_text); }
u64 image_end() { return __pa_symbol(_end); }

// Entries kept free past the boot options for the start-up steps that edit
// the map after them (setup data, the first page, the BIOS area, the
// image's own range): the options' own entries fill the rest at most.
constexpr u32 E820_ROOM_AFTER_OPTIONS = 16;

// Whether the map as it stands still normalises within the options' share.
bool __init options_fit_the_map()
{
	bool cut;
	normalise_into_scratch(e820.map, e820.nr_map, E820_X_MAX - E820_ROOM_AFTER_OPTIONS, &cut);
	return !cut;
}

// mem=size and memmap=size: usable RAM from size upwards is dropped,
// unless the image lies there.
int __init limit_ram(const char *option, const char *value, u64 mem_size)
{
	if (mem_size < image_end()) {
		pr_warn("%s=%s would cut out the kernel image [mem %#010llx-%#010llx]; ignored\n", option, value,
			static_cast<unsigned long long>(image_start()),
			static_cast<unsigned long long>(image_end() - 1));
		return -EINVAL;
	}
	userdef = 1;
	e820_remove_range(mem_size, u64_max - mem_size, E820_RAM, 1);
	return 0;
}

} // namespace

// "mem=size": usable RAM from size upwards is dropped.
extern "C" int __init parse_memopt(char *p)
{
	if (!p)
		return -EINVAL;

	if (!strcmp(p, "nopentium")) {
		pr_warn("mem=nopentium ignored! (only supported on x86_32)\n");
		return -EINVAL;
	}

	char *end;
	u64 mem_size = memparse(p, &end);
	// No size, a size of 0 or trailing rubbish: nothing changes.
	if (end == p || mem_size == 0 || *end)
		return -EINVAL;
	return limit_ram("mem", p, mem_size);
}
early_param("mem", parse_memopt);

static int __init parse_memmap_one(char *p)
{
	if (!p)
		return -EINVAL;
	const char *item = p;

	if (!strncmp(p, "exactmap", 8)) {
		// A crash kernel still needs to know how far the old RAM went.
		unsigned long last = e820_end_of_ram_pfn();
		saved_max_pfn = last;
		e820.nr_map = 0;
		userdef = 1;
		return 0;
	}

	char *oldp = p;
	u64 mem_size = memparse(p, &p);
	if (p == oldp)
		return -EINVAL;

	int type;
	switch (*p) {
	case '@':
		type = E820_RAM;
		break;
	case '#':
		type = E820_ACPI;
		break;
	case '$':
		type = E820_RESERVED;
		break;
	case '\0':
		// Like mem=size.
		if (mem_size == 0)
			return -EINVAL;
		return limit_ram("memmap", item, mem_size);
	default:
		return -EINVAL;
	}

	// size@start, size#start, size$start: the start must be a number and
	// the item must end there, or nothing is added.
	char *start_str = p + 1;
	u64 start_at = memparse(start_str, &p);
	if (p == start_str || *p || mem_size == 0)
		return -EINVAL;
	if (mem_size > u64_max - start_at) {
		pr_warn("memmap=%s reaches past the end of the address space; ignored\n", item);
		return -EINVAL;
	}
	if (type != E820_RAM && start_at < image_end() && image_start() < start_at + mem_size) {
		pr_warn("memmap=%s would take the kernel image [mem %#010llx-%#010llx] out of usable RAM; ignored\n",
			item, static_cast<unsigned long long>(image_start()),
			static_cast<unsigned long long>(image_end() - 1));
		return -EINVAL;
	}
	// An item the map has no room for is refused whole: once normalised,
	// a full map would lose its top entries, the image's range among them.
	const u32 nr_before = e820.nr_map;
	if (nr_before < E820_X_MAX) {
		e820_add_region(start_at, mem_size, type);
		if (options_fit_the_map()) {
			userdef = 1;
			return 0;
		}
		e820.nr_map = nr_before;
	}
	pr_warn("memmap=%s: too many entries in the memory map; ignored\n", item);
	return -EINVAL;
}

// "memmap=item[,item...]": each item is taken or refused on its own.
extern "C" int __init parse_memmap_opt(char *str)
{
	int ret = 0;
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = 0;
		if (parse_memmap_one(str))
			ret = -EINVAL;
		str = k;
	}
	return ret;
}
early_param("memmap", parse_memmap_opt);

extern "C" void __init finish_e820_parsing(void)
{
	if (!userdef)
		return;

	u32 nr = e820.nr_map;
	if (sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &nr) < 0) {
		early_printk("Invalid user supplied memory map\n");
		panic("Invalid user supplied memory map");
	}
	e820.nr_map = nr;

	printk(KERN_INFO "e820: user-defined physical RAM map:\n");
	e820_print_map("user");
}

extern "C" const char *__init default_machine_specific_memory_setup(void)
{
	const char *who = "BIOS-e820";

	// A boot loader may claim more entries than the block holds: only
	// those in the block exist.
	u32 new_nr = min(static_cast<u32>(boot_params.e820_entries), static_cast<u32>(E820MAX));
	sanitize_e820_map(boot_params.e820_map, ARRAY_SIZE(boot_params.e820_map), &new_nr);
	boot_params.e820_entries = static_cast<u8>(new_nr);

	if (append_e820_map(boot_params.e820_map, boot_params.e820_entries) < 0) {
		// No usable e820 map: the older BIOS memory sizes, in KiB above 1 MiB.
		u16 ext_mem_k;
		memcpy(&ext_mem_k, &boot_params.screen_info[2], sizeof(ext_mem_k));
		u64 mem_size;
		if (boot_params.alt_mem_k < ext_mem_k) {
			mem_size = ext_mem_k;
			who = "BIOS-88";
		} else {
			mem_size = boot_params.alt_mem_k;
			who = "BIOS-e801";
		}

		e820.nr_map = 0;
		e820_add_region(0, LOWMEMSIZE, E820_RAM);
		e820_add_region(HIGH_MEMORY, mem_size << 10, E820_RAM);
	}
	return who;
}

extern "C" void __init setup_memory_map(void)
{
	const char *who = x86_init.resources.memory_setup();
	memcpy(&e820_saved, &e820, sizeof(struct e820map));
	printk(KERN_INFO "e820: BIOS-provided physical RAM map:\n");
	e820_print_map(who);
}

// Hands the usable RAM to memblock; from here on memblock's arrays may grow.
extern "C" void __init memblock_x86_fill(void)
{
	memblock_allow_resize();

	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];
		if (ei->type != E820_RAM && ei->type != E820_RESERVED_KERN)
			continue;
		if (memblock_add(ei->addr, ei->size))
			pr_warn("e820: no room to record [mem %#018llx-%#018llx]: the range stays unused\n",
				static_cast<unsigned long long>(ei->addr),
				static_cast<unsigned long long>(ei->addr + ei->size - 1));
	}

	memblock_trim_memory(PAGE_SIZE);
	memblock_dump_all();
}

// Pages below 16 MiB that exist but are already taken: the DMA zone's
// reserve.
extern "C" void __init memblock_find_dma_reserve(void)
{
	unsigned long nr_pages = 0;
	int i;
	unsigned long start_pfn, end_pfn;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		start_pfn = min(start_pfn, MAX_DMA_PFN);
		end_pfn = min(end_pfn, MAX_DMA_PFN);
		nr_pages += end_pfn - start_pfn;
	}

	unsigned long nr_free_pages = 0;
	for (const memblock_range &r : memblock_free_ranges()) {
		start_pfn = min(pfn_up(r.start), MAX_DMA_PFN);
		end_pfn = min(pfn_down(r.end), MAX_DMA_PFN);
		if (start_pfn < end_pfn)
			nr_free_pages += end_pfn - start_pfn;
	}

	set_dma_reserve(nr_pages - nr_free_pages);
}

static struct resource *e820_res __initdata;

// Publishes the map in the memory resource tree. Reserved entries at or
// above 1 MiB are left out for now: PCI resource assignment may claim
// them, and e820_reserve_resources_late inserts what is left.
extern "C" void __init e820_reserve_resources(void)
{
	auto *res = static_cast<struct resource *>(
		memblock_virt_alloc(sizeof(struct resource) * e820.nr_map, 0));
	e820_res = res;

	for (u32 i = 0; i < e820.nr_map; i++, res++) {
		const struct e820entry *ei = &e820.map[i];
		res->name = e820_type_to_string(ei->type);
		res->start = ei->addr;
		res->end = ei->addr + ei->size - 1;
		res->flags = RESF_MEM;
		if (ei->type != E820_RESERVED || res->start < (1ULL << 20)) {
			res->flags |= RESF_BUSY;
			insert_resource(&iomem_resource, res);
		}
	}

	for (u32 i = 0; i < e820_saved.nr_map; i++) {
		const struct e820entry *ei = &e820_saved.map[i];
		firmware_map_add_early(ei->addr, ei->addr + ei->size, e820_type_to_string(ei->type));
	}
}

// How far past the end of RAM the "RAM buffer" reaches.
static unsigned long __init ram_alignment(resource_size_t pos)
{
	unsigned long mb = pos >> 20;
	if (!mb)
		return 64 * 1024;
	if (mb < 16)
		return 1024 * 1024;
	return 64 * 1024 * 1024;
}

extern "C" void __init e820_reserve_resources_late(void)
{
	struct resource *res = e820_res;
	for (u32 i = 0; res && i < e820.nr_map; i++, res++)
		if (!res->parent && res->end)
			insert_resource_expand_to_fit(&iomem_resource, res);

	// Keep the end of each RAM range out of reach of PCI assignment.
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *entry = &e820.map[i];
		if (entry->type != E820_RAM)
			continue;
		u64 start = entry->addr + entry->size;
		u64 end = round_up(start, static_cast<u64>(ram_alignment(start))) - 1;
		if (start >= end)
			continue;
		printk(KERN_DEBUG "e820: reserve RAM buffer [mem %#010llx-%#010llx]\n",
		       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
		reserve_region_with_split(&iomem_resource, start, end, "RAM buffer");
	}
}

// Holes between entries, and entries that are not RAM, are not saved by
// hibernation.
extern "C" void __init e820_mark_nosave_regions(unsigned long limit_pfn)
{
	if (!__register_nosave_region || e820.nr_map == 0)
		return;

	unsigned long pfn = pfn_down(e820.map[0].addr + e820.map[0].size);
	for (u32 i = 1; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];
		if (pfn < pfn_up(ei->addr))
			__register_nosave_region(pfn, pfn_up(ei->addr), 0);

		pfn = pfn_down(ei->addr + ei->size);
		// An entry that holds no whole page has nothing to register: its
		// rounded start lies past its rounded end, and the registry must
		// never be handed an inverted range.
		if (ei->type != E820_RAM && ei->type != E820_RESERVED_KERN && pfn_up(ei->addr) < pfn)
			__register_nosave_region(pfn_up(ei->addr), pfn, 0);

		if (pfn >= limit_pfn)
			break;
	}
}

// ACPI NVS ranges are saved and restored across sleep.
static int __init e820_mark_nvs_memory(void)
{
	if (!acpi_nvs_register)
		return 0;
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];
		if (ei->type == E820_NVS)
			acpi_nvs_register(ei->addr, ei->size);
	}
	return 0;
}
core_initcall(e820_mark_nvs_memory);
