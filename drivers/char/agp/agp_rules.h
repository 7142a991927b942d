// The arithmetic of AGP without the registers: the capability's register
// layout and word bits, the memory limit, the mode negotiation between
// bridge, card and request, the isochronous allocation of AGP 3.5, the
// aperture bounds that a GIOMMU reservation shrinks, and the agpgart
// device's request gate. Freestanding, so that the host tests run the
// routines the kernel runs.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace agp_rules {

// The AGP capability's registers, at offsets from the capability.
struct capability_regs {
	u32 header;       // bits 0-7 ID, 8-15 next, 16-19 minor, 20-23 major
	u32 status;       // status word
	u32 command;      // command word, same layout; bit 8 enables AGP
	u32 isoch_status; // bits 6-7 Y, 8-15 N, 16-23 maximum bandwidth
	u32 control;      // bit 7 translation cache, 8 aperture, 9 2.x mode
	u16 aperture_size;
	u16 reserved0;
	u32 gatt_base;
	u32 reserved1;
	u16 isoch_command; // bits 6-7 Y, 8-15 N
	u16 reserved2;
};
static_assert(sizeof(capability_regs) == 0x24);
static_assert(__builtin_offsetof(capability_regs, header) == 0x00);
static_assert(__builtin_offsetof(capability_regs, status) == 0x04);
static_assert(__builtin_offsetof(capability_regs, command) == 0x08);
static_assert(__builtin_offsetof(capability_regs, isoch_status) == 0x0C);
static_assert(__builtin_offsetof(capability_regs, control) == 0x10);
static_assert(__builtin_offsetof(capability_regs, aperture_size) == 0x14);
static_assert(__builtin_offsetof(capability_regs, gatt_base) == 0x18);
static_assert(__builtin_offsetof(capability_regs, isoch_command) == 0x20);

constexpr int reg_header = __builtin_offsetof(capability_regs, header);
constexpr int reg_status = __builtin_offsetof(capability_regs, status);
constexpr int reg_command = __builtin_offsetof(capability_regs, command);
constexpr int reg_isoch_status = __builtin_offsetof(capability_regs, isoch_status);
constexpr int reg_control = __builtin_offsetof(capability_regs, control);
constexpr int reg_aperture_size = __builtin_offsetof(capability_regs, aperture_size);
constexpr int reg_gatt_base = __builtin_offsetof(capability_regs, gatt_base);
constexpr int reg_isoch_command = __builtin_offsetof(capability_regs, isoch_command);

// Status and command word bits.
constexpr u32 rate_mask = 0x7;
constexpr u32 rate_1 = 0x1; // 1x; 4x in AGP 3.0 mode
constexpr u32 rate_2 = 0x2; // 2x; 8x in AGP 3.0 mode
constexpr u32 rate_4 = 0x4; // 4x; reserved in AGP 3.0 mode
constexpr u32 mode_3_0 = 1u << 3;
constexpr u32 fast_writes = 1u << 4;
constexpr u32 agp_enable_bit = 1u << 8;
constexpr u32 sideband = 1u << 9;
constexpr u32 calibration_mask = 0x7u << 10;
constexpr u32 request_size_mask = 0x7u << 13;
constexpr u32 isoch_support = 1u << 17;
constexpr u32 queue_depth_mask = 0xFFu << 24;
constexpr u32 reserved_2x = 0x00FFFCC8;
constexpr u32 reserved_3x = 0x00FF00C4;
// What agp_copy_info reports of the bridge's mode word.
constexpr u32 reported_3x = 0xFF00FF3B;
constexpr u32 reported_2x = 0xFF000337;
static_assert(reported_2x == ~reserved_2x);

// Control register bits.
constexpr u32 ctrl_translation_cache = 1u << 7;
constexpr u32 ctrl_aperture_enable = 1u << 8;
constexpr u32 ctrl_legacy_mode = 1u << 9;

// Isochronous status and command fields.
constexpr u32 isoch_y(u32 w) { return (w >> 6) & 0x3; }
constexpr u32 isoch_n(u32 w) { return (w >> 8) & 0xFF; }
constexpr u32 isoch_maxbw(u32 w) { return (w >> 16) & 0xFF; }
constexpr u32 queue_depth(u32 w) { return w >> 24; }
constexpr u32 with_queue_depth(u32 w, u32 rq) { return (w & ~queue_depth_mask) | ((rq & 0xFF) << 24); }
constexpr u32 with_isoch_y(u32 w, u32 y) { return (w & ~(0x3u << 6)) | ((y & 0x3) << 6); }
constexpr u32 with_isoch_n(u32 w, u32 n) { return (w & ~(0xFFu << 8)) | ((n & 0xFF) << 8); }

constexpr u32 header_major(u32 header) { return (header >> 20) & 0xF; }
constexpr u32 header_minor(u32 header) { return (header >> 16) & 0xF; }

// The mode word reported for a bridge: its reserved bits removed.
constexpr u32 reported_mode(u32 mode) { return mode & ((mode & mode_3_0) ? reported_3x : reported_2x); }

// The rate agp_device_command names: the field times 4 in AGP 3 mode.
constexpr u32 displayed_rate(u32 command, bool agp3) { return agp3 ? (command & rate_mask) * 4 : command & rate_mask; }

// Memory types.
constexpr u32 normal_memory = 0;
constexpr u32 first_user_type = 0x10000;
constexpr bool is_user_type(u32 type) { return type >= first_user_type; }

// Keys: one bit each of a 16 KiB bitmap.
constexpr int max_keys = 131072;
constexpr size_t key_bitmap_bytes = max_keys / 8;
static_assert(key_bitmap_bytes == 16384);

// Page arrays of more than this many bytes come from virtual memory.
constexpr size_t page_array_heap_limit = 8192;
// Pages a page-array slot stands for (the num_scratch_pages unit).
constexpr size_t pages_per_scratch = 512;
constexpr size_t scratch_pages_for(size_t count) { return (count + pages_per_scratch - 1) / pages_per_scratch; }
// The largest user-type block, in pages.
constexpr size_t max_user_pages = 268435455;

constexpr u64 mib = 1ULL << 20;
constexpr u64 page_bytes = 4096;

// Pages that may be lent to AGP for a machine of total_ram_pages, by
// interpolation between (memory MB, AGP MB) points; linear beyond the
// last segment.
struct memory_point {
	u64 mem, agp;
};
constexpr memory_point memory_points[] = {{0, 0},     {32, 4},	   {64, 28},	 {128, 96},   {256, 204},
					  {512, 440}, {1024, 942}, {2048, 1920}, {4096, 3932}};
constexpr int max_memory_pages(u64 total_ram_pages)
{
	const u64 m = total_ram_pages >> 8;
	int index = 1;
	while (m > memory_points[index].mem && index < 8)
		index++;
	const memory_point l = memory_points[index - 1], u = memory_points[index];
	const u64 result = l.agp + ((m - l.mem) * (u.agp - l.agp)) / (u.mem - l.mem);
	return static_cast<int>(result << 8);
}
static_assert(max_memory_pages(16ULL << 8) == 2 << 8);

// A count added to the pages in use would pass the limit, or overflow.
constexpr bool exceeds_limit(int in_use, size_t count, int limit)
{
	const u64 sum = static_cast<u64>(static_cast<unsigned>(in_use)) + count;
	return sum < count || sum > static_cast<u64>(limit) || count > 0x7FFFFFFFULL;
}

// The aperture entries and MB left to memory blocks beside the GART
// IOMMU's reservation (bytes), never below 0.
constexpr int usable_entries(int num_entries, int reserved_bytes)
{
	const long v = static_cast<long>(num_entries) - reserved_bytes / static_cast<long>(page_bytes);
	return v < 0 ? 0 : static_cast<int>(v);
}
constexpr size_t usable_aperture_mb(int size_mb, int reserved_bytes)
{
	const long v = static_cast<long>(size_mb) - reserved_bytes / static_cast<long>(mib);
	return v < 0 ? 0 : static_cast<size_t>(v);
}

// A range of `count` pages from `start` fits in `entries`.
constexpr bool range_fits(long start, size_t count, long entries)
{
	if (start < 0)
		return false;
	const u64 end = static_cast<u64>(start) + count;
	return end >= count && end <= static_cast<u64>(entries);
}

// Mode negotiation. Each fix-up the negotiation makes is noted, in the
// order made, for the kernel to log.
enum class mode_note : u8 {
	reserved_bits,	    // a: the bits, b: the requested mode
	rate_x0_agp3,	    // rate 0 requested in AGP 3.0 mode
	rate_high_agp3,	    // a: the rate times 4
	broken_agp2_flags,  // a: the requested mode
	x8_bridge_incapable,
	x8_card_incapable,
	bios_x2_only,
	bios_x4_only,
	rate_x0_agp2,
};
struct mode_event {
	mode_note note;
	u32 a, b;
};
struct mode_result {
	u32 status;
	int count;
	mode_event events[4];
	constexpr void add(mode_note n, u32 a = 0, u32 b = 0)
	{
		if (count < 4)
			events[count++] = {n, a, b};
	}
};

constexpr u32 min_field(u32 a, u32 b, u32 mask) { return (a & mask) < (b & mask) ? a & mask : b & mask; }
constexpr u32 max_field(u32 a, u32 b, u32 mask) { return (a & mask) > (b & mask) ? a & mask : b & mask; }
constexpr u32 with_rate(u32 w, u32 rate) { return (w & ~rate_mask) | rate; }

constexpr u32 apply_errata(u32 status, int flags)
{
	if (flags & (1 << 0))
		status &= ~fast_writes;
	if (flags & (1 << 1))
		status &= ~sideband;
	if (flags & (1 << 2))
		status = with_rate(status, rate_1);
	return status;
}

// The command word for a bridge whose status word is `status`, a card
// whose status word is `vga` and the caller's `requested` mode, given the
// bridge's probe-time mode (for its AGP 3.0 bit) and its errata flags.
constexpr mode_result negotiate_mode(u32 requested, u32 status, u32 vga, u32 bridge_mode, int errata)
{
	mode_result r{};
	// The shallowest of the three queues.
	u32 rq = min_field(requested, vga, queue_depth_mask);
	rq = min_field(rq, status, queue_depth_mask);
	status = (status & ~queue_depth_mask) | rq;
	if (!((status & fast_writes) && (vga & fast_writes) && (requested & fast_writes)))
		status &= ~fast_writes;

	if (bridge_mode & mode_3_0) {
		if (requested & reserved_3x) {
			r.add(mode_note::reserved_bits, requested & reserved_3x, requested);
			requested &= ~reserved_3x;
		}
		const u32 rate = requested & rate_mask;
		if (rate == 0) {
			r.add(mode_note::rate_x0_agp3);
			requested = with_rate(requested, rate_1);
		} else if (rate >= 3) {
			r.add(mode_note::rate_high_agp3, rate * 4);
			requested = with_rate(requested, rate_2);
		}
		const u32 arqsz = max_field(status, vga, request_size_mask);
		const u32 cal = min_field(status, vga, calibration_mask);
		status = (status & ~(request_size_mask | calibration_mask)) | arqsz | cal | sideband;
		if (!(requested & mode_3_0)) {
			r.add(mode_note::broken_agp2_flags, requested);
			requested = with_rate(requested, rate_1);
		}
		if ((requested & rate_mask) == rate_2) {
			if (!(status & rate_2)) {
				r.status = with_rate(status, rate_1);
				r.add(mode_note::x8_bridge_incapable);
				return r;
			}
			if (!(vga & rate_2)) {
				r.status = with_rate(status, rate_1);
				r.add(mode_note::x8_card_incapable);
				return r;
			}
			status &= ~(rate_1 | rate_4);
		} else if ((requested & rate_mask) == rate_1) {
			status = with_rate(status, rate_1);
		}
		r.status = apply_errata(status, errata);
		return r;
	}

	if (requested & reserved_2x) {
		r.add(mode_note::reserved_bits, requested & reserved_2x, requested);
		requested &= reported_2x;
	}
	if ((status & rate_mask) == rate_2) {
		r.add(mode_note::bios_x2_only);
		status |= rate_1;
	} else if ((status & rate_mask) == rate_4) {
		r.add(mode_note::bios_x4_only);
		status |= rate_1 | rate_2;
	}
	switch (requested & rate_mask) {
	case 3:
		requested = with_rate(requested, rate_2);
		break;
	case 5:
	case 6:
	case 7:
		requested = with_rate(requested, rate_4);
		break;
	case 0:
		r.add(mode_note::rate_x0_agp2);
		requested = with_rate(requested, rate_1);
		break;
	default:
		break;
	}
	constexpr u32 shared_bits[] = {sideband, rate_4, rate_2, rate_1};
	for (const u32 bit : shared_bits)
		if (!((status & bit) && (vga & bit) && (requested & bit)))
			status &= ~bit;
	if (status & rate_4)
		status &= ~(rate_2 | rate_1);
	else if (status & rate_2)
		status &= ~rate_1;
	status = apply_errata(status, errata);
	if ((status & rate_mask) == rate_1)
		status &= ~fast_writes;
	r.status = status;
	return r;
}

// AGP 3.5 isochronous allocation, over records (one per device) with the
// members maxbw, n, y and rq.
enum class isoch_error : u8 {
	none,
	bandwidth,    // the devices' bandwidth exceeds the bridge's
	transactions, // their transactions per period exceed the bridge's
	queue_slots,  // their request queue slots exceed the bridge's
};

// Orders devices by ascending maximum bandwidth, keeping the order of
// equals (insertion sort: the lists are a handful long).
template <typename Device>
constexpr void sort_by_bandwidth(Device *devs, int count)
{
	for (int i = 1; i < count; i++) {
		Device d = devs[i];
		int j = i;
		for (; j > 0 && devs[j - 1].maxbw > d.maxbw; j--)
			devs[j] = devs[j - 1];
		devs[j] = d;
	}
}

// Step one, with each device's maxbw, n and y read from its isochronous
// status: the bandwidth check, and the payload code all devices then use
// (the largest of the bridge's and theirs).
template <typename Device>
constexpr isoch_error isoch_payload(const Device *devs, int count, u32 target_isoch_status, u32 *ymax)
{
	u32 total = 0, y = isoch_y(target_isoch_status);
	for (int i = 0; i < count; i++) {
		total += devs[i].maxbw;
		if (devs[i].y > y)
			y = devs[i].y;
	}
	*ymax = y;
	return total > isoch_maxbw(target_isoch_status) ? isoch_error::bandwidth : isoch_error::none;
}

constexpr u32 shifted_by_payload(u32 v, u32 y) { return y >= 2 ? v << (y - 1) : v; }

// Step two, with the bridge's transactions per period re-read once ymax
// was written, and its queue depth: each device's N, Y and request queue
// depth (its isochronous share plus an equal part of the asynchronous
// slots; the last device, of the largest bandwidth, takes what is left).
template <typename Device>
constexpr isoch_error isoch_allocate(Device *devs, int count, u32 target_n, u32 target_rq, u32 ymax)
{
	u32 total_n = 0;
	for (int i = 0; i < count; i++) {
		devs[i].y = ymax;
		devs[i].n = devs[i].maxbw / (ymax + 1);
		total_n += devs[i].n;
	}
	if (total_n > target_n)
		return isoch_error::transactions;
	u32 total_rq = 0;
	for (int i = 0; i < count; i++) {
		devs[i].rq = shifted_by_payload(devs[i].n, devs[i].y);
		total_rq += devs[i].rq;
	}
	devs[count - 1].n += target_n - total_n;
	const u32 isoch_slots = shifted_by_payload(target_n, ymax);
	if (total_rq > isoch_slots)
		return isoch_error::queue_slots;
	// A bridge whose queue is shallower than its own isochronous slots
	// leaves no asynchronous slots rather than a wrapped count.
	const u32 async_slots = target_rq > isoch_slots ? target_rq - isoch_slots : 0;
	for (int i = 0; i < count; i++)
		devs[i].rq += async_slots / count;
	devs[count - 1].rq += async_slots % count + (isoch_slots - total_rq);
	return isoch_error::none;
}

// The plain share of a queue depth for device i of count: the quotient,
// and the last one also the remainder.
constexpr u32 queue_share(u32 depth, int i, int count)
{
	return depth / count + (i == count - 1 ? depth % count : 0);
}

// The agpgart device.
constexpr int agpgart_minor = 175;
constexpr unsigned max_segments = 16383;
// seg_count limits whose byte size would pass 32 bits.
constexpr u32 max_segment_count_64 = 178956970;
constexpr u32 max_segment_count_32 = 357913941;
static_assert(static_cast<u64>(max_segment_count_64) * 24 >= (1ULL << 32) - 24);
static_assert(static_cast<u64>(max_segment_count_32) * 12 >= (1ULL << 32) - 12);

// Bits of agp_file_private.access_flags.
constexpr unsigned long allow_client = 1u << 0;
constexpr unsigned long allow_controller = 1u << 1;
constexpr unsigned long is_client = 1u << 2;
constexpr unsigned long is_controller = 1u << 3;
constexpr unsigned long is_valid = 1u << 4;

// The request gate: 0 when the request may go on, else its error.
// `acquire` says the request is the acquire request, which the gate
// always lets through.
struct gate_state {
	bool have_controller;
	bool backend_acquired;
	unsigned long file_flags;
	bool pid_is_controller;
};
constexpr int gate(const gate_state &s, bool acquire)
{
	if (acquire)
		return 0;
	if (!s.have_controller)
		return -EINVAL;
	if (!s.backend_acquired)
		return -EBUSY;
	if (!(s.file_flags & is_controller))
		return -EPERM;
	if (!s.pid_is_controller)
		return -EBUSY;
	return 0;
}

// The map checks of a client file: 0 when [offset, offset + size) lies in
// the aperture; the segment match is the caller's.
constexpr bool client_range_ok(u64 offset, u64 size, u32 aperture)
{
	return offset + size >= offset && offset + size <= aperture;
}

} // namespace agp_rules
