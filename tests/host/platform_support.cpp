// Host stand-ins for the firmware-table and interrupt-controller tests.
#include "platform_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "kapi.h"

#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/processor.h>
#include <varno/ioport.h>

extern "C" u8 acpi_gbl_permanent_mmap;

namespace platform_host {

namespace {
std::vector<std::uint8_t> &memory()
{
	static std::vector<std::uint8_t> m(phys_size);
	return m;
}
struct mapping {
	std::uint64_t phys;
	unsigned long size;
};
std::map<void *, mapping> &mappings()
{
	static std::map<void *, mapping> m;
	return m;
}
} // namespace

std::vector<lapic_registration> lapics;
std::vector<ioapic_registration> ioapics;
std::vector<unsigned long> lapic_addresses;

std::uint8_t *phys(std::uint64_t address)
{
	return memory().data() + address;
}

int open_mappings()
{
	return static_cast<int>(mappings().size());
}

std::vector<std::uint64_t> &ram_pfns()
{
	static std::vector<std::uint64_t> pfns;
	return pfns;
}

std::string &log()
{
	static std::string l;
	return l;
}

void put(std::uint64_t address, const void *data, std::size_t length)
{
	std::memcpy(phys(address), data, length);
}

void fix_checksum(std::uint64_t address, std::size_t length, std::size_t checksum_offset)
{
	std::uint8_t *p = phys(address);
	p[checksum_offset] = 0;
	std::uint8_t sum = 0;
	for (std::size_t i = 0; i < length; i++)
		sum = static_cast<std::uint8_t>(sum + p[i]);
	p[checksum_offset] = static_cast<std::uint8_t>(-sum);
}

void reset()
{
	std::fill(memory().begin(), memory().end(), 0);
	for (auto &m : mappings())
		std::free(m.first);
	mappings().clear();
	log().clear();
	ram_pfns().clear();
	acpi_gbl_permanent_mmap = 0;
	lapics.clear();
	ioapics.clear();
	lapic_addresses.clear();
}

} // namespace platform_host

using namespace platform_host;

extern "C" {

// Each mapping is a fresh heap copy of exactly the mapped bytes.
void *early_memremap(resource_size_t phys_addr, unsigned long size)
{
	if (!size || phys_addr >= phys_size || size > phys_size - phys_addr || size > 64 * 4096)
		return nullptr;
	void *copy = std::malloc(size);
	std::memcpy(copy, phys(phys_addr), size);
	mappings()[copy] = {phys_addr, size};
	return copy;
}

void early_memunmap(void *addr, unsigned long size)
{
	auto it = mappings().find(addr);
	if (it == mappings().end() || it->second.size != size) {
		std::fprintf(stderr, "bad early_memunmap(%p, %lu)\n", addr, size);
		std::abort();
	}
	std::memcpy(phys(it->second.phys), addr, size);
	std::free(addr);
	mappings().erase(it);
}

// The ACPI kit's switch to shared, permanent mappings.
u8 acpi_gbl_permanent_mmap;

int page_is_ram(unsigned long pfn)
{
	for (std::uint64_t p : ram_pfns())
		if (p == pfn)
			return 1;
	return 0;
}

// Cacheable mappings are the same exact-size copies.
void *ioremap_cache(resource_size_t phys_addr, unsigned long size)
{
	return early_memremap(phys_addr, size);
}

// Later (uncached) mappings are the same exact-size copies.
void *ioremap_nocache(resource_size_t phys_addr, unsigned long size)
{
	return early_memremap(phys_addr, size);
}

void iounmap(volatile void *addr)
{
	auto it = mappings().find(const_cast<void *>(addr));
	if (it == mappings().end()) {
		std::fprintf(stderr, "bad iounmap(%p)\n", const_cast<void *>(addr));
		std::abort();
	}
	early_memunmap(const_cast<void *>(addr), it->second.size);
}

int vprintk(const char *fmt, va_list args)
{
	char buf[1024];
	if (fmt[0] == '\001' && fmt[1])
		fmt += 2;
	int n = std::vsnprintf(buf, sizeof(buf), fmt, args);
	log() += buf;
	return n;
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

// What the parsers hand on.
int generic_processor_info(int apicid, int version)
{
	lapics.push_back({apicid, version});
	num_processors++;
	return static_cast<int>(lapics.size()) - 1;
}

void register_lapic_address(unsigned long address)
{
	lapic_addresses.push_back(address);
	mp_lapic_addr = address;
}

// IO-APICs of 24 pins each, as QEMU's.
void mp_register_ioapic(int id, u32 address, u32 gsi_base)
{
	if (!address)
		return;
	ioapics.push_back({id, address, gsi_base});
	if (gsi_base + 24 > gsi_top)
		gsi_top = gsi_base + 24;
	nr_ioapics = static_cast<int>(ioapics.size());
}

int mp_find_ioapic(u32 gsi)
{
	for (std::size_t i = 0; i < ioapics.size(); i++)
		if (gsi >= ioapics[i].gsi_base && gsi < ioapics[i].gsi_base + 24)
			return static_cast<int>(i);
	return -1;
}

int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
	return static_cast<int>(gsi - ioapics[static_cast<std::size_t>(ioapic)].gsi_base);
}

int mpc_ioapic_id(int ioapic)
{
	if (ioapic < 0 || static_cast<std::size_t>(ioapic) >= ioapics.size())
		return 0;
	return ioapics[static_cast<std::size_t>(ioapic)].id;
}

void mp_save_irq(struct mpc_intsrc *m)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (!std::memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	mp_irqs[mp_irq_entries++] = *m;
}

int io_apic_set_pci_routing(void *, int, struct io_apic_irq_attr *)
{
	return 0;
}

// The PCI routing code owns the edge/level registers; the tests see no
// port I/O.
void eisa_set_level_irq(unsigned int) {}

void setup_IO_APIC_irq_extra(u32)
{
}

int default_acpi_madt_oem_check(char *, char *)
{
	return 0;
}

int acpi_blacklisted(void)
{
	return 0;
}

// Boot memory: a fixed arena, never freed, as at start-up.
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t, phys_addr_t, phys_addr_t, int)
{
	alignas(16) static std::uint8_t arena[64 << 10];
	static std::size_t used;
	size = (size + 15) & ~phys_addr_t(15);
	if (used + size > sizeof(arena))
		std::abort();
	void *p = arena + used;
	used += size;
	std::memset(p, 0, size);
	return p;
}

int memblock_reserve(phys_addr_t, phys_addr_t)
{
	return 0;
}

int insert_resource(struct resource *, struct resource *)
{
	return 0;
}

struct resource iomem_resource;
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};
struct cpuinfo_x86 boot_cpu_data;

// State the parsers write, owned by code not built here.
__attribute__((weak)) int smp_found_config;
unsigned int boot_cpu_physical_apicid = -1U;
int apic_version[32768];
__attribute__((weak)) unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];
struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned int disabled_cpus;
unsigned int num_processors;
unsigned long mp_lapic_addr;
u32 gsi_top;
int nr_ioapics;
int skip_ioapic_setup;
u32 pmtmr_ioport;
unsigned long hpet_address;
u8 hpet_blockid;
int boot_hpet_force;
unsigned int apic_verbosity;
}

// The flat driver's identifier check, the only slot the parsers use.
static int host_apic_id_valid(int apicid)
{
	return apicid < 255;
}
static struct apic host_apic = {.name = "host", .apic_id_valid = host_apic_id_valid};
extern "C" {
struct apic *apic = &host_apic;
}
