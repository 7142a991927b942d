// The EFI, VESA and simple framebuffers over the machine's real adapter:
// the emulated machine's Bochs-compatible VGA (PCI 1234:1111, frame memory
// at BAR 0) is put into a linear mode by test-only code below, that mode
// is described as the firmware would describe it, and the platform device
// is made as the start-up code makes it. Each case checks the binding,
// the registration as a firmware framebuffer with one aperture, drawing
// into the adapter's memory read back through a mapping of its own, the
// refusals, and the replacement by a driver that claims the memory.
#include "firmware_fb_record.h"

#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/mtrr.h>
#include <asm/mtrr_rules.h>
#include <asm/sysfb.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/file.h>
#include <varno/kdev_t.h>
#include <varno/ktest_files.h>
#include <varno/sprintf.h>
#include <varno/syscalls.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/platform_device.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <uapi/varno/fcntl.h>

#include <initializer_list>

#include "../console/fbcon_ktest.h"

namespace {

// Test-only: the adapter's display interface, an index port and a data
// port of 16-bit registers. Nothing in the kernel programs this adapter.
constexpr u16 DISPI_INDEX = 0x1CE, DISPI_DATA = 0x1CF;
constexpr u16 DISPI_ID = 0, DISPI_XRES = 1, DISPI_YRES = 2, DISPI_BPP = 3, DISPI_ENABLE = 4;
constexpr u16 DISPI_ENABLED = 0x01, DISPI_LFB_ENABLED = 0x40;
constexpr u16 DISPI_ID_FIRST = 0xB0C0;

u16 dispi_read(u16 index)
{
	outw(index, DISPI_INDEX);
	return inw(DISPI_DATA);
}

void dispi_write(u16 index, u16 value)
{
	outw(index, DISPI_INDEX);
	outw(value, DISPI_DATA);
}

// Test-only: the VGA registers the linear mode rewrites (sequencer,
// graphics controller, CRT controller), kept so that the text console
// finds its mode again. The CRT controller's first eight registers are
// written with their protection off, and the protection put back last.
class VgaRegisters {
public:
	VgaRegisters()
	{
		for (u8 i = 0; i < SEQ_COUNT; i++)
			seq_[i] = read(0x3C4, i);
		for (u8 i = 0; i < GFX_COUNT; i++)
			gfx_[i] = read(0x3CE, i);
		for (u8 i = 0; i < CRTC_COUNT; i++)
			crtc_[i] = read(crtc_port(), i);
	}
	~VgaRegisters()
	{
		for (u8 i = 1; i < SEQ_COUNT; i++)
			write(0x3C4, i, seq_[i]);
		for (u8 i = 0; i < GFX_COUNT; i++)
			write(0x3CE, i, gfx_[i]);
		write(crtc_port(), VERTICAL_RETRACE_END, crtc_[VERTICAL_RETRACE_END] & 0x7F);
		for (u8 i = 0; i < CRTC_COUNT; i++)
			if (i != VERTICAL_RETRACE_END)
				write(crtc_port(), i, crtc_[i]);
		write(crtc_port(), VERTICAL_RETRACE_END, crtc_[VERTICAL_RETRACE_END]);
	}
	VgaRegisters(const VgaRegisters &) = delete;
	VgaRegisters &operator=(const VgaRegisters &) = delete;

private:
	static constexpr u8 SEQ_COUNT = 5, GFX_COUNT = 9, CRTC_COUNT = 0x19;
	static constexpr u8 VERTICAL_RETRACE_END = 0x11; // bit 7 protects 0-7
	// The colour addresses unless the miscellaneous output register
	// chose the monochrome ones.
	static u16 crtc_port() { return (inb(0x3CC) & 1) ? 0x3D4 : 0x3B4; }
	static u8 read(u16 port, u8 index)
	{
		outb(index, port);
		return inb(static_cast<u16>(port + 1));
	}
	static void write(u16 port, u8 index, u8 value)
	{
		outb(index, port);
		outb(value, static_cast<u16>(port + 1));
	}
	u8 seq_[SEQ_COUNT];
	u8 gfx_[GFX_COUNT];
	u8 crtc_[CRTC_COUNT];
};

// The VGA modes' part of the adapter's memory (four planes of 64 KiB,
// the text and its font among them), kept across a test's linear mode.
constexpr size_t VGA_PLANES_BYTES = 256 * 1024;

// The adapter in a linear mode for a scope, back in VGA text mode after
// with its text and font as they were.
class AdapterMode {
public:
	AdapterMode(u16 width, u16 height, u16 bpp) : width_(width), height_(height), bpp_(bpp)
	{
		struct pci_dev *dev = pci_get_device(0x1234, 0x1111, nullptr);
		if (!dev)
			return;
		base_ = dev->resource[0].start;
		size_ = dev->resource[0].end - dev->resource[0].start + 1;
		pci_dev_put(dev);
		if ((dispi_read(DISPI_ID) & 0xFFF0) != DISPI_ID_FIRST) {
			base_ = 0;
			return;
		}
		memory_ = static_cast<volatile u8 *>(ioremap_wc(base_, static_cast<unsigned long>(size_)));
		saved_planes_ = static_cast<u32 *>(vmalloc(VGA_PLANES_BYTES));
		if (memory_ && saved_planes_)
			for (size_t i = 0; i < VGA_PLANES_BYTES / 4; i++)
				saved_planes_[i] = reinterpret_cast<volatile const u32 *>(memory_)[i];
		dispi_write(DISPI_ENABLE, 0);
		dispi_write(DISPI_XRES, width);
		dispi_write(DISPI_YRES, height);
		dispi_write(DISPI_BPP, bpp);
		dispi_write(DISPI_ENABLE, DISPI_ENABLED | DISPI_LFB_ENABLED);
	}
	~AdapterMode()
	{
		if (base_)
			dispi_write(DISPI_ENABLE, 0);
		// registers_ puts the text mode back after this body.
		if (memory_ && saved_planes_)
			for (size_t i = 0; i < VGA_PLANES_BYTES / 4; i++)
				reinterpret_cast<volatile u32 *>(memory_)[i] = saved_planes_[i];
		vfree(saved_planes_);
		if (memory_)
			iounmap(memory_);
	}
	AdapterMode(const AdapterMode &) = delete;
	AdapterMode &operator=(const AdapterMode &) = delete;

	bool ready() const { return base_ && memory_ && saved_planes_; }
	u64 base() const { return base_; }
	u64 size() const { return size_; }
	u32 line_length() const { return u32{width_} * ((bpp_ + 7) / 8); }
	u32 pixel32(u32 x, u32 y) const
	{
		return *reinterpret_cast<volatile const u32 *>(memory_ + y * line_length() + x * 4);
	}
	u16 pixel16(u32 x, u32 y) const
	{
		return *reinterpret_cast<volatile const u16 *>(memory_ + y * line_length() + x * 2);
	}
	void clear() const
	{
		for (u64 i = 0; i < u64{line_length()} * height_; i += 4)
			*reinterpret_cast<volatile u32 *>(memory_ + i) = 0;
	}

	// The mode as the firmware describes it: kind, and the memory size
	// in the kind's units.
	struct screen_info screen(u8 kind, u32 lfb_size) const
	{
		struct screen_info si = {};
		si.orig_video_isVGA = kind;
		si.lfb_width = width_;
		si.lfb_height = height_;
		si.lfb_depth = bpp_;
		si.lfb_linelength = static_cast<u16>(line_length());
		si.lfb_base = static_cast<u32>(base_);
		si.lfb_size = lfb_size;
		si.pages = 1;
		if (bpp_ == 32)
			set_layout(&si, 8, 16, 8, 8, 8, 0, 8, 24);
		else if (bpp_ == 16)
			set_layout(&si, 5, 11, 6, 5, 5, 0, 0, 0);
		else if (bpp_ == 15)
			set_layout(&si, 5, 10, 5, 5, 5, 0, 1, 15);
		else
			set_layout(&si, 6, 0, 6, 0, 6, 0, 0, 0);
		return si;
	}

private:
	static void set_layout(struct screen_info *si, u8 rs, u8 rp, u8 gs, u8 gp, u8 bs, u8 bp, u8 xs, u8 xp)
	{
		si->red_size = rs, si->red_pos = rp;
		si->green_size = gs, si->green_pos = gp;
		si->blue_size = bs, si->blue_pos = bp;
		si->rsvd_size = xs, si->rsvd_pos = xp;
	}

	VgaRegisters registers_;
	u16 width_, height_, bpp_;
	u64 base_ = 0;
	u64 size_ = 0;
	volatile u8 *memory_ = nullptr;
	u32 *saved_planes_ = nullptr;
};

// A platform device as the start-up code makes it, removed at the end.
class FirmwareDevice {
public:
	FirmwareDevice(const char *name, const void *data, size_t size, const struct resource *res = nullptr)
	{
		struct platform_device_info info = {};
		info.name = name;
		info.id = 7;
		info.data = data;
		info.size_data = size;
		info.res = res;
		info.num_res = res ? 1 : 0;
		pdev_ = platform_device_register_full(&info);
		if (IS_ERR(pdev_))
			pdev_ = nullptr;
	}
	~FirmwareDevice() { remove(); }
	FirmwareDevice(const FirmwareDevice &) = delete;
	FirmwareDevice &operator=(const FirmwareDevice &) = delete;

	bool made() const { return pdev_ != nullptr; }
	// The bound driver's framebuffer, null when none bound.
	struct fb_info *framebuffer() const
	{
		return pdev_ ? static_cast<struct fb_info *>(platform_get_drvdata(pdev_)) : nullptr;
	}
	void remove()
	{
		if (pdev_)
			platform_device_unregister(pdev_);
		pdev_ = nullptr;
	}

private:
	// The framebuffer console leaves the framebuffer to the case.
	KtestFbconAway fbcon_away_;
	struct platform_device *pdev_ = nullptr;
};

bool is_registered(const struct fb_info *info)
{
	return info && info->node >= 0 && info->node < fb_device::registry_size && registered_fb[info->node] == info;
}

bool has_one_aperture(const struct fb_info *info, u64 base, u64 size)
{
	return info->apertures && info->apertures->count == 1 && info->apertures->ranges[0].base == base &&
	       info->apertures->ranges[0].size == size;
}

// Fills with a colour number: at true colour, an index of the pseudo
// palette.
void fill(struct fb_info *info, u32 x, u32 y, u32 w, u32 h, u32 colour)
{
	const struct fb_fillrect rect = {x, y, w, h, colour, ROP_COPY};
	info->fbops->fb_fillrect(info, &rect);
}

// A registered framebuffer takes the memory over: the firmware one goes.
void claim_memory(struct ktest *__kt, u64 base, u64 size)
{
	struct apertures_struct *hw = firmware_fb::one_aperture(base, size);
	KT_ASSERT(hw);
	KT_EXPECT_EQ(remove_conflicting_framebuffers(hw, "ktest", false), 0);
	kfree(hw);
}

constexpr u32 RED32 = 0x00FF0000;

} // namespace

KTEST(efifb, binds_registers_as_firmware_and_draws_into_the_adapter)
{
	AdapterMode mode(1024, 768, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	mode.clear();
	const struct screen_info si = mode.screen(VIDEO_TYPE_EFI, 16u << 20);
	const unsigned long long seq = ktest_log_seq();
	FirmwareDevice device("efi-framebuffer", &si, sizeof(si));
	KT_ASSERT(device.made());
	struct fb_info *info = device.framebuffer();
	KT_ASSERT(info);
	KT_EXPECT(is_registered(info));
	KT_EXPECT_EQ(info->flags & FB_FLAG_FIRMWARE, FB_FLAG_FIRMWARE);
	KT_EXPECT_STREQ(info->fix.id, "EFI VGA");
	KT_EXPECT_EQ(info->fix.visual, static_cast<u32>(fb_visual::true_colour));
	KT_EXPECT_EQ(info->fix.line_length, 4096u);
	// Twice the 3 MiB picture, within the 16 MiB reported.
	KT_EXPECT_EQ(info->fix.smem_len, 6u << 20);
	KT_EXPECT(has_one_aperture(info, mode.base(), 6u << 20));
	KT_EXPECT_EQ(info->var.xres_virtual, 1024u);
	KT_EXPECT_EQ(info->var.yres_virtual, 768u);
	KT_EXPECT_EQ(info->var.pixclock, 10000000u / 1024 * 1000 / 768);
	KT_EXPECT_EQ(info->var.left_margin, 128u);
	KT_EXPECT_EQ(info->var.transp.offset, 24u);
	KT_EXPECT(info->fbops->fb_pan_display == nullptr);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "efifb: probing for efifb"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "efifb: mode is 1024x768x32, linelength=4096, pages=1"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "efifb: Truecolor: size=8:8:8:8, shift=24:16:8:0"), 1);

	KT_EXPECT_EQ(info->fbops->fb_setcolreg(1, 0xFFFF, 0, 0, 0, info), 0);
	fill(info, 10, 20, 30, 5, 1);
	KT_EXPECT_EQ(mode.pixel32(10, 20), RED32);
	KT_EXPECT_EQ(mode.pixel32(39, 24), RED32);
	KT_EXPECT_EQ(mode.pixel32(40, 24), 0u);
	KT_EXPECT_EQ(mode.pixel32(10, 25), 0u);

	// Colour registers: the top byte of each component at its offset,
	// only the first 16 kept, none past the map.
	KT_EXPECT_EQ(info->fbops->fb_setcolreg(3, 0x1200, 0x3400, 0x5600, 0, info), 0);
	KT_EXPECT_EQ(static_cast<u32 *>(info->pseudo_palette)[3], 0x123456u);
	KT_EXPECT_EQ(info->fbops->fb_setcolreg(200, 0xFFFF, 0, 0, 0, info), 0);
	KT_EXPECT_EQ(info->fbops->fb_setcolreg(256, 0xFFFF, 0, 0, 0, info), 1);
}

KTEST(efifb, full_hd_maps_twice_the_picture_and_a_short_total_is_raised)
{
	AdapterMode mode(1920, 1080, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	struct Case {
		u32 reported;
		u32 smem_len;
	};
	const Case cases[] = {{16u << 20, 16588800}, {1u << 20, 8294400}};
	for (const Case &c : cases) {
		const struct screen_info si = mode.screen(VIDEO_TYPE_EFI, c.reported);
		FirmwareDevice device("efi-framebuffer", &si, sizeof(si));
		struct fb_info *info = device.framebuffer();
		KT_ASSERT(info);
		KT_EXPECT_EQ(info->fix.smem_len, c.smem_len);
		KT_EXPECT_EQ(info->fix.line_length, 7680u);
	}
}

// Screens the EFI driver must not take: it registers nothing.
KTEST(efifb, refuses_other_kinds_and_screens_without_stride_or_base)
{
	AdapterMode mode(1024, 768, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	struct Case {
		const char *what;
		u8 kind;
		u16 line_length;
		u32 base_mask;
	};
	const Case cases[] = {
		{"a VESA screen", VIDEO_TYPE_VLFB, 4096, ~0u},
		{"no line length", VIDEO_TYPE_EFI, 0, ~0u},
		{"no base", VIDEO_TYPE_EFI, 4096, 0},
	};
	for (const Case &c : cases) {
		struct screen_info si = mode.screen(c.kind, 16u << 20);
		si.lfb_linelength = c.line_length;
		si.lfb_base &= c.base_mask;
		const int registered = num_registered_fb;
		const unsigned long long seq = ktest_log_seq();
		FirmwareDevice device("efi-framebuffer", &si, sizeof(si));
		KT_ASSERT(device.made());
		KT_EXPECT(device.framebuffer() == nullptr);
		KT_EXPECT_EQ(num_registered_fb, registered);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "efifb: probing for efifb"), 0);
	}
}

// Conflict removal unregisters the firmware framebuffer; removing its
// device afterwards finds it gone and frees the record once.
KTEST(efifb, replaced_by_a_driver_claiming_its_memory)
{
	AdapterMode mode(1024, 768, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	const struct screen_info si = mode.screen(VIDEO_TYPE_EFI, 16u << 20);
	FirmwareDevice device("efi-framebuffer", &si, sizeof(si));
	struct fb_info *info = device.framebuffer();
	KT_ASSERT(info);
	const int node = info->node;
	const unsigned long long seq = ktest_log_seq();
	claim_memory(__kt, mode.base(), mode.size());
	KT_EXPECT(registered_fb[node] == nullptr);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "fb: switching to ktest from EFI VGA"), 1);
	device.remove();
	KT_EXPECT(registered_fb[node] == nullptr);
}

// The device goes while /dev/fbN is open: the framebuffer keeps its
// mapping and its memory region until the last close, which releases
// them (and the record).
KTEST(efifb, a_file_left_open_keeps_the_memory_until_the_last_close)
{
	AdapterMode mode(1024, 768, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	const struct screen_info si = mode.screen(VIDEO_TYPE_EFI, 16u << 20);
	KtestPrivateFiles files;
	FirmwareDevice device("efi-framebuffer", &si, sizeof(si));
	struct fb_info *info = device.framebuffer();
	KT_ASSERT(info);
	char name[24];
	snprintf(name, sizeof(name), "ktest_efifb%d", info->node);
	KtestDeviceNode node;
	node.make(name, MKDEV(fb_device::major, info->node));
	KT_ASSERT(node.ok());
	const long fd = sys_open(node.path(), O_RDWR, 0);
	KT_ASSERT(fd >= 0);
	const resource_size_t start = mode.base(), size = 6u << 20;
	KT_EXPECT(request_mem_region(start, size, "ktest") == nullptr);

	device.remove();
	KT_EXPECT(request_mem_region(start, size, "ktest") == nullptr);
	char byte;
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), &byte, 1), long(-ENODEV));
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	struct resource *claimed = request_mem_region(start, size, "ktest");
	KT_EXPECT(claimed != nullptr);
	if (claimed)
		release_mem_region(start, size);
}

// Memory someone else reserved: the driver warns, binds without the
// region, and its end leaves the other's reservation alone.
KTEST(efifb, memory_reserved_by_another_is_used_and_left_reserved)
{
	AdapterMode mode(1024, 768, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	const resource_size_t start = mode.base(), size = 6u << 20;
	KT_ASSERT(request_mem_region(start, size, "ktest-owner") != nullptr);
	const struct screen_info si = mode.screen(VIDEO_TYPE_EFI, 16u << 20);
	const unsigned long long seq = ktest_log_seq();
	FirmwareDevice device("efi-framebuffer", &si, sizeof(si));
	KT_EXPECT(device.framebuffer() != nullptr);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "efifb: cannot reserve video memory at 0x"), 1);
	device.remove();
	KT_EXPECT(request_mem_region(start, size, "ktest") == nullptr);
	release_mem_region(start, size);
}

KTEST(vesafb, binds_at_32_bits_and_never_pans)
{
	AdapterMode mode(1024, 768, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	mode.clear();
	// 256 units of 64 KiB: 16 MiB.
	const struct screen_info si = mode.screen(VIDEO_TYPE_VLFB, 256);
	const unsigned long long seq = ktest_log_seq();
	FirmwareDevice device("vesa-framebuffer", &si, sizeof(si));
	struct fb_info *info = device.framebuffer();
	KT_ASSERT(info);
	KT_EXPECT(is_registered(info));
	KT_EXPECT_EQ(info->flags, FB_FLAG_FIRMWARE);
	KT_EXPECT_STREQ(info->fix.id, "VESA VGA");
	KT_EXPECT_EQ(info->fix.visual, static_cast<u32>(fb_visual::true_colour));
	KT_EXPECT_EQ(info->fix.smem_len, 6u << 20);
	KT_EXPECT(has_one_aperture(info, mode.base(), 16u << 20));
	KT_EXPECT(info->fbops->fb_pan_display == nullptr);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "vesafb: mode is 1024x768x32, linelength=4096, pages=1"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "vesafb: scrolling: redraw"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "vesafb: Truecolor: size=8:8:8:8, shift=24:16:8:0"), 1);
	KT_EXPECT_EQ(info->fbops->fb_setcolreg(1, 0xFFFF, 0, 0, 0, info), 0);
	fill(info, 0, 0, 4, 2, 1);
	KT_EXPECT_EQ(mode.pixel32(3, 1), RED32);
	KT_EXPECT_EQ(mode.pixel32(4, 1), 0u);

	const unsigned long long claim_seq = ktest_log_seq();
	const int node = info->node;
	claim_memory(__kt, mode.base(), mode.size());
	KT_EXPECT(registered_fb[node] == nullptr);
	KT_EXPECT_EQ(ktest_log_records_since(claim_seq, "fb: switching to ktest from VESA VGA"), 1);
}

// Depth 15 is taken as 16; the 5-5-5 and 5-6-5 layouts pack their
// pseudo-palette entries differently.
KTEST(vesafb, sixteen_bit_layouts_pack_their_colours)
{
	struct Case {
		u16 bpp;
		u32 full_red;
		u32 full_green;
	};
	const Case cases[] = {{15, 0x7C00, 0x03E0}, {16, 0xF800, 0x07E0}};
	for (const Case &c : cases) {
		AdapterMode mode(640, 480, c.bpp);
		if (!mode.ready())
			KT_SKIP("no Bochs-compatible adapter in this machine");
		const struct screen_info si = mode.screen(VIDEO_TYPE_VLFB, 256);
		FirmwareDevice device("vesa-framebuffer", &si, sizeof(si));
		struct fb_info *info = device.framebuffer();
		KT_ASSERT(info);
		KT_EXPECT_EQ(info->var.bits_per_pixel, 16u);
		KT_EXPECT_EQ(info->fbops->fb_setcolreg(1, 0xFFFF, 0, 0, 0, info), 0);
		KT_EXPECT_EQ(info->fbops->fb_setcolreg(2, 0, 0xFFFF, 0, 0, info), 0);
		KT_EXPECT_EQ(static_cast<u32 *>(info->pseudo_palette)[1], c.full_red);
		KT_EXPECT_EQ(static_cast<u32 *>(info->pseudo_palette)[2], c.full_green);
		fill(info, 0, 0, 2, 1, 1);
		KT_EXPECT_EQ(mode.pixel16(1, 0), static_cast<u16>(c.full_red));
	}
}

// At 8 bits a VGA-compatible controller takes palette entries through
// the DAC; one that is not has a static palette and refuses them.
KTEST(vesafb, eight_bit_palettes_by_vga_compatibility)
{
	AdapterMode mode(640, 480, 8);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	{
		const struct screen_info si = mode.screen(VIDEO_TYPE_VLFB, 256);
		const unsigned long long seq = ktest_log_seq();
		FirmwareDevice device("vesa-framebuffer", &si, sizeof(si));
		struct fb_info *info = device.framebuffer();
		KT_ASSERT(info);
		KT_EXPECT_EQ(info->fix.visual, static_cast<u32>(fb_visual::pseudo_colour));
		KT_EXPECT_EQ(info->var.red.length, 8u);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "vesafb: Pseudocolor: "), 1);
		// Test-only: the DAC's read index and data, 6 bits a component;
		// the text console's entry is put back after.
		outb(5, 0x3C7);
		const u8 old[3] = {inb(0x3C9), inb(0x3C9), inb(0x3C9)};
		KT_EXPECT_EQ(info->fbops->fb_setcolreg(5, 0xFFFF, 0x8000, 0, 0, info), 0);
		outb(5, 0x3C7);
		const u8 red = inb(0x3C9), green = inb(0x3C9), blue = inb(0x3C9);
		outb(5, 0x3C8);
		for (u8 component : old)
			outb(component, 0x3C9);
		KT_EXPECT_EQ(red, 63);
		KT_EXPECT_EQ(green, 32);
		KT_EXPECT_EQ(blue, 0);
		KT_EXPECT_EQ(info->fbops->fb_setcolreg(256, 0, 0, 0, 0, info), 1);
	}
	{
		struct screen_info si = mode.screen(VIDEO_TYPE_VLFB, 256);
		si.capabilities = 0x2;
		const unsigned long long seq = ktest_log_seq();
		FirmwareDevice device("vesa-framebuffer", &si, sizeof(si));
		struct fb_info *info = device.framebuffer();
		KT_ASSERT(info);
		KT_EXPECT(is_registered(info));
		KT_EXPECT_EQ(info->fix.visual, static_cast<u32>(fb_visual::static_pseudo_colour));
		KT_EXPECT_EQ(ktest_log_records_since(seq, "vesafb: hardware palette is unchangeable,"), 1);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "vesafb: Static Pseudocolor: "), 1);
		for (unsigned regno : {0u, 15u, 255u})
			KT_EXPECT_EQ(info->fbops->fb_setcolreg(regno, 0xFFFF, 0xFFFF, 0xFFFF, 0, info), -EINVAL);
	}
}

KTEST(vesafb, refuses_an_efi_screen)
{
	AdapterMode mode(640, 480, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	const struct screen_info si = mode.screen(VIDEO_TYPE_EFI, 256);
	const int registered = num_registered_fb;
	FirmwareDevice device("vesa-framebuffer", &si, sizeof(si));
	KT_ASSERT(device.made());
	KT_EXPECT(device.framebuffer() == nullptr);
	KT_EXPECT_EQ(num_registered_fb, registered);
}

namespace {

struct resource frame_resource(const AdapterMode &mode, u64 bytes)
{
	struct resource res = {};
	res.name = "BOOTFB";
	res.flags = RESF_MEM;
	res.start = mode.base();
	res.end = mode.base() + bytes - 1;
	return res;
}

} // namespace

KTEST(simplefb, binds_from_platform_data_and_sets_alpha_in_its_palette)
{
	AdapterMode mode(1024, 768, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	mode.clear();
	const struct simplefb_platform_data data = {1024, 768, 4096, "a8r8g8b8"};
	const struct resource res = frame_resource(mode, 3u << 20);
	const int registered_messages = ktest_log_count("simplefb registered!");
	FirmwareDevice device("simple-framebuffer", &data, sizeof(data), &res);
	struct fb_info *info = device.framebuffer();
	KT_ASSERT(info);
	KT_EXPECT(is_registered(info));
	KT_EXPECT_EQ(info->flags, FB_FLAG_FIRMWARE);
	KT_EXPECT_STREQ(info->fix.id, "simple");
	KT_EXPECT_EQ(info->fix.smem_start, static_cast<unsigned long>(mode.base()));
	KT_EXPECT_EQ(info->fix.smem_len, 3u << 20);
	KT_EXPECT(has_one_aperture(info, mode.base(), 3u << 20));
	KT_EXPECT_EQ(info->var.bits_per_pixel, 32u);
	KT_EXPECT_EQ(info->var.transp.offset, 24u);
	KT_EXPECT_EQ(info->var.pixclock, 0u);
	KT_EXPECT(ktest_log_count("format=a8r8g8b8, mode=1024x768x32, linelength=4096") > 0);
	KT_EXPECT_EQ(ktest_log_count("simplefb registered!"), registered_messages + 1);

	KT_EXPECT_EQ(info->fbops->fb_setcolreg(1, 0xFFFF, 0, 0x8000, 0, info), 0);
	KT_EXPECT_EQ(static_cast<u32 *>(info->pseudo_palette)[1], 0xFFFF0080u);
	KT_EXPECT_EQ(info->fbops->fb_setcolreg(16, 0, 0, 0, 0, info), -EINVAL);

	fill(info, 100, 100, 1, 1, 1);
	KT_EXPECT_EQ(mode.pixel32(100, 100), 0xFFFF0080u);
	KT_EXPECT_EQ(mode.pixel32(101, 100), 0u);

	const int node = info->node;
	claim_memory(__kt, mode.base(), mode.size());
	KT_EXPECT(registered_fb[node] == nullptr);
}

KTEST(simplefb, formats_each_give_their_layout)
{
	AdapterMode mode(640, 480, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	struct Case {
		const char *format;
		u32 bpp;
		u32 red_offset, red_length;
		u32 transp_length;
		u32 white; // the palette entry of full white
	};
	const Case cases[] = {
		{"r5g6b5", 16, 11, 5, 0, 0xFFFF},
		{"x1r5g5b5", 16, 10, 5, 0, 0x7FFF},
		{"a1r5g5b5", 16, 10, 5, 1, 0xFFFF},
		{"x8r8g8b8", 32, 16, 8, 0, 0x00FFFFFF},
		{"a8b8g8r8", 32, 0, 8, 8, 0xFFFFFFFF},
		{"x2r10g10b10", 32, 20, 10, 0, 0x3FFFFFFF},
		{"a2r10g10b10", 32, 20, 10, 2, 0xFFFFFFFF},
	};
	for (const Case &c : cases) {
		const struct simplefb_platform_data data = {640, 480, 2560, c.format};
		const struct resource res = frame_resource(mode, 2560 * 480);
		FirmwareDevice device("simple-framebuffer", &data, sizeof(data), &res);
		struct fb_info *info = device.framebuffer();
		KT_ASSERT(info);
		KT_EXPECT_EQ(info->var.bits_per_pixel, c.bpp);
		KT_EXPECT_EQ(info->var.red.offset, c.red_offset);
		KT_EXPECT_EQ(info->var.red.length, c.red_length);
		KT_EXPECT_EQ(info->var.transp.length, c.transp_length);
		KT_EXPECT_EQ(info->fbops->fb_setcolreg(7, 0xFFFF, 0xFFFF, 0xFFFF, 0, info), 0);
		KT_EXPECT_EQ(static_cast<u32 *>(info->pseudo_palette)[7], c.white);
	}
}

// An unknown format, no memory resource, no platform data: nothing
// registers.
KTEST(simplefb, refuses_what_it_cannot_describe)
{
	AdapterMode mode(640, 480, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	const struct simplefb_platform_data unknown = {640, 480, 2560, "y8u8v8"};
	const struct simplefb_platform_data known = {640, 480, 2560, "x8r8g8b8"};
	const struct resource res = frame_resource(mode, 2560 * 480);
	struct Case {
		const char *what;
		const struct simplefb_platform_data *data;
		const struct resource *res;
		const char *message;
	};
	const Case cases[] = {
		{"unknown format", &unknown, &res, "Invalid format value"},
		{"no memory", &known, nullptr, "No memory resource"},
		{"no platform data", nullptr, &res, nullptr},
	};
	for (const Case &c : cases) {
		const int registered = num_registered_fb;
		const int messages = c.message ? ktest_log_count(c.message) : 0;
		FirmwareDevice device("simple-framebuffer", c.data, c.data ? sizeof(*c.data) : 0, c.res);
		KT_ASSERT(device.made());
		KT_EXPECT(device.framebuffer() == nullptr);
		KT_EXPECT_EQ(num_registered_fb, registered);
		if (c.message)
			KT_EXPECT_EQ(ktest_log_count(c.message), messages + 1);
	}
}

// The options a boot gives: "video=efifb:stride:1440",
// "video=vesafb:vtotal:8,vremap:5,mtrr:3,inverse" and "video=simplefb:off".
KTEST_MANUAL(firmware_fb_options, efifb_stride_counts_pixels_of_four_bytes)
{
	AdapterMode mode(1024, 768, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	const struct screen_info si = mode.screen(VIDEO_TYPE_EFI, 16u << 20);
	FirmwareDevice device("efi-framebuffer", &si, sizeof(si));
	struct fb_info *info = device.framebuffer();
	KT_ASSERT(info);
	KT_EXPECT_EQ(info->fix.line_length, 5760u);
	KT_EXPECT_EQ(info->fix.smem_len, 2u * 768 * 5760);
}

KTEST_MANUAL(firmware_fb_options, vesafb_total_and_mapping_in_mib)
{
	AdapterMode mode(1024, 768, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	const struct screen_info si = mode.screen(VIDEO_TYPE_VLFB, 256);
	FirmwareDevice device("vesa-framebuffer", &si, sizeof(si));
	struct fb_info *info = device.framebuffer();
	KT_ASSERT(info);
	KT_EXPECT_EQ(info->fix.smem_len, 5u << 20);
	KT_EXPECT(has_one_aperture(info, mode.base(), 8u << 20));
	KT_EXPECT(info->fbops->fb_pan_display == nullptr);
	KT_EXPECT_EQ(info->fix.ypanstep, 0);
	// "mtrr:3": a write-combining range over the total, which refuses a
	// range of another type until the framebuffer goes.
	const unsigned long base = static_cast<unsigned long>(mode.base()), size = 8u << 20;
	KT_EXPECT_EQ(mtrr_add(base, size, mtrr_rules::MTRR_TYPE_WRBACK, false), -EINVAL);
	device.remove();
	const int reg = mtrr_add(base, size, mtrr_rules::MTRR_TYPE_WRBACK, false);
	KT_EXPECT(reg >= 0);
	if (reg >= 0)
		mtrr_del(reg, base, size);
}

KTEST_MANUAL(firmware_fb_options, simplefb_switched_off_registers_nothing)
{
	AdapterMode mode(640, 480, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	const struct simplefb_platform_data data = {640, 480, 2560, "x8r8g8b8"};
	const struct resource res = frame_resource(mode, 2560 * 480);
	const int registered = num_registered_fb;
	FirmwareDevice device("simple-framebuffer", &data, sizeof(data), &res);
	KT_ASSERT(device.made());
	KT_EXPECT(device.framebuffer() == nullptr);
	KT_EXPECT_EQ(num_registered_fb, registered);
}

// A mode the firmware states wider than its lines or longer than its
// memory is refused before anything is reserved or mapped: drawing would
// run past the mapping.
KTEST(firmware_fb_geometry, efi_and_vesa_refuse_a_mode_that_does_not_fit)
{
	AdapterMode mode(1024, 768, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	struct Case {
		const char *what;
		const char *driver;
		u8 kind;
		u16 width, line_length;
		u32 lfb_size;
	};
	const Case cases[] = {
		{"EFI pixels past the line", "efi-framebuffer", VIDEO_TYPE_EFI, 1280, 4096, 16u << 20},
		{"VESA pixels past the line", "vesa-framebuffer", VIDEO_TYPE_VLFB, 1280, 4096, 256},
	};
	for (const Case &c : cases) {
		struct screen_info si = mode.screen(c.kind, c.lfb_size);
		si.lfb_width = c.width;
		si.lfb_linelength = c.line_length;
		const int registered = num_registered_fb;
		const int messages = ktest_log_count("does not fit linelength");
		FirmwareDevice device(c.driver, &si, sizeof(si));
		KT_ASSERT(device.made());
		KT_EXPECT(device.framebuffer() == nullptr);
		KT_EXPECT_EQ(num_registered_fb, registered);
		KT_EXPECT_EQ(ktest_log_count("does not fit linelength"), messages + 1);
	}
}

KTEST(firmware_fb_geometry, simplefb_refuses_a_stride_or_memory_too_small)
{
	AdapterMode mode(640, 480, 32);
	if (!mode.ready())
		KT_SKIP("no Bochs-compatible adapter in this machine");
	const struct simplefb_platform_data narrow = {640, 480, 2000, "x8r8g8b8"};
	const struct simplefb_platform_data fitting = {640, 480, 2560, "x8r8g8b8"};
	const struct resource full = frame_resource(mode, 2560 * 480);
	const struct resource short_memory = frame_resource(mode, 2560 * 479);
	struct Case {
		const char *what;
		const struct simplefb_platform_data *data;
		const struct resource *res;
	};
	const Case cases[] = {
		{"stride below the pixels", &narrow, &full},
		{"memory below the lines", &fitting, &short_memory},
	};
	for (const Case &c : cases) {
		const int registered = num_registered_fb;
		const int messages = ktest_log_count("does not fit stride");
		FirmwareDevice device("simple-framebuffer", c.data, sizeof(*c.data), c.res);
		KT_ASSERT(device.made());
		KT_EXPECT(device.framebuffer() == nullptr);
		KT_EXPECT_EQ(num_registered_fb, registered);
		KT_EXPECT_EQ(ktest_log_count("does not fit stride"), messages + 1);
	}
}
