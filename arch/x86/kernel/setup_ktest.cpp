// What the architecture set-up leaves behind: the image's resources inside
// system RAM, the legacy port claims, the memory root's limit and the
// closed brk area.
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/string.h>

KTEST(setup, image_resources_nest_in_system_ram)
{
	KT_EXPECT_EQ(code_resource.start, __pa_symbol(_text));
	KT_EXPECT_EQ(bss_resource.end, __pa_symbol(__bss_stop) - 1);
	const struct resource *image[] = {&code_resource, &data_resource, &bss_resource};
	for (const struct resource *r : image) {
		KT_EXPECT(r->parent != nullptr);
		if (r->parent)
			KT_EXPECT_STREQ(r->parent->name, "System RAM");
	}
	KT_EXPECT(code_resource.sibling == &data_resource);
}

// The claim that starts at start, below any window (a host bridge's I/O
// window holds the standard ports when ACPI describes the bridge).
static struct resource *claim_at(struct resource *root, resource_size_t start)
{
	struct resource *found = nullptr;
	for (struct resource *r = root->child; r;) {
		if (start < r->start || start > r->end) {
			r = r->sibling;
			continue;
		}
		if (r->start == start)
			found = r;
		r = r->child;
	}
	return found;
}

KTEST(setup, standard_io_ports_are_claimed)
{
	static const struct {
		resource_size_t start, end;
		const char *name;
	} ports[] = {
		{0x00, 0x1f, "dma1"},   {0x20, 0x21, "pic1"}, {0x40, 0x43, "timer0"},
		{0x50, 0x53, "timer1"}, {0x60, 0x60, "keyboard"}, {0x64, 0x64, "keyboard"},
		{0x80, 0x8f, "dma page reg"}, {0xa0, 0xa1, "pic2"}, {0xc0, 0xdf, "dma2"},
		{0xf0, 0xff, "fpu"},
	};
	for (const auto &p : ports) {
		struct resource *r = claim_at(&ioport_resource, p.start);
		KT_EXPECT(r != nullptr);
		if (!r)
			continue;
		KT_EXPECT_EQ(r->end, p.end);
		KT_EXPECT_STREQ(r->name, p.name);
		KT_EXPECT_EQ(r->flags, RESF_IO | RESF_BUSY);
	}
	// A driver cannot claim the timer's ports.
	KT_EXPECT(request_region(0x40, 4, "ktest") == nullptr);
}

KTEST(setup, memory_root_ends_at_the_physical_address_limit)
{
	KT_EXPECT_EQ(iomem_resource.end, (1ULL << boot_cpu_data.x86_phys_bits) - 1);
	KT_EXPECT_EQ(ioport_resource.end, 0xffffUL);
}

KTEST(setup, brk_area_is_closed_within_its_limit)
{
	KT_EXPECT(_brk_start == nullptr);
	KT_EXPECT(_brk_end >= __brk_base && _brk_end <= __brk_limit);
}

// A boot loader that leaves root_flags zero asks for a read-write root;
// otherwise the default read-only root stays (no "ro"/"rw" option here).
KTEST(setup, root_is_read_write_when_the_loader_clears_root_flags)
{
	KT_EXPECT_EQ(root_mountflags & 1, boot_params.hdr.root_flags ? 1 : 0);
}
