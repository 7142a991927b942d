// Stand-ins for the firmware map and early-ioremap tests. Warnings and the
// early console land in kernel_messages ("WARNING: " and "early: " in
// front); the fixmap setters record what they were asked.
#include "e820_support.h"

#include <cstdarg>
#include <string>

#include "kapi.h"
#include <asm/bootparam.h>
#include <asm/fixmap.h>
#include <asm/x86_init.h>
#include <varno/kernel.h>

extern "C" {
void warn_slowpath_fmt(const char *, int, const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	kern_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	const char *text = buf[0] == '\001' && buf[1] ? buf + 2 : buf;
	kernel_messages.push_back(std::string("WARNING: ") + text);
}

void warn_slowpath_null(const char *file, int line)
{
	kernel_messages.push_back(std::string("WARNING: at ") + file + ":" + std::to_string(line) + "\n");
}

void early_printk(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	kern_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	kernel_messages.push_back(std::string("early: ") + buf);
}

struct boot_params boot_params;
struct x86_init_ops x86_init;
unsigned long max_pfn;
enum system_states system_state = SYSTEM_BOOTING;

void __early_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags)
{
	if (pgprot_val(flags))
		early_fixmap[idx] = phys | pgprot_val(flags);
	else
		early_fixmap.erase(idx);
}

void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	if (pgprot_val(flags))
		late_fixmap[idx] = phys | pgprot_val(flags);
	else
		late_fixmap.erase(idx);
}
}

std::vector<FirmwareMapEntry> firmware_map_entries;

extern "C" int firmware_map_add_early(u64 start, u64 end, const char *type)
{
	firmware_map_entries.push_back({start, end, type});
	return 0;
}

std::vector<std::pair<unsigned long, unsigned long>> nosave_regions;

// Hibernation's registry, recording what the map hands it.
extern "C" void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int)
{
	nosave_regions.emplace_back(start_pfn, end_pfn);
}

std::map<unsigned int, unsigned long> early_fixmap;
std::map<unsigned int, unsigned long> late_fixmap;

extern "C" {
// The kernel image as the firmware map's code sees it: [32 MiB, 40 MiB)
// through the translation below, which otherwise stands for the window.
char _text[1], _end[1];
extern unsigned char *host_phys_window;
unsigned long host_virt_to_phys(const void *virt)
{
	if (virt == _text)
		return E820_HOST_IMAGE_START;
	if (virt == _end)
		return E820_HOST_IMAGE_END;
	return static_cast<unsigned long>(static_cast<const unsigned char *>(virt) - host_phys_window);
}

// What the locking and resource code linked in here expect.
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};
void dump_stack(void) {}
}
