// The scan of the legacy ROM area below 1 MiB and the lookup of a PCI
// device's option ROM among the adapter ROMs it found. Every read goes
// through a reader that may fail (the kernel's reads are fault-tolerant;
// host tests read a made-up image), so both are templates over it:
//   bool read8(unsigned long addr, u8 *out), bool read16(unsigned long addr, u16 *out),
//   bool read(unsigned long addr, u8 *out, unsigned long len) (all of the len bytes, or false).
#pragma once

#include <varno/types.h>

namespace rom_rules {

inline constexpr unsigned long video_rom_start = 0xc0000;
inline constexpr unsigned long video_rom_end = 0xc7fff;
inline constexpr unsigned long adapter_rom_start = 0xc8000;
inline constexpr unsigned long extension_rom_start = 0xe0000;
inline constexpr unsigned long extension_rom_end = 0xeffff;
inline constexpr unsigned long system_rom_start = 0xf0000;
inline constexpr unsigned long system_rom_end = 0xfffff;
inline constexpr unsigned int adapter_rom_count = 6;
// ROMs start on 2 KiB boundaries; the length byte counts 512-byte units.
inline constexpr unsigned long rom_step = 2048;
inline constexpr unsigned long rom_unit = 512;
inline constexpr u16 rom_signature = 0xaa55;

// Option ROM header and PCI data structure offsets.
inline constexpr unsigned long rom_length_offset = 0x02;
inline constexpr unsigned long rom_pcir_offset = 0x18;
inline constexpr unsigned long pcir_vendor_offset = 0x04;
inline constexpr unsigned long pcir_device_offset = 0x06;
inline constexpr unsigned long pcir_device_list_offset = 0x08;
inline constexpr unsigned long pcir_revision_offset = 0x0c;
// The device list exists from this data-structure revision on.
inline constexpr u8 pcir_device_list_revision = 3;

template <class Reader>
bool romsignature(const Reader &r, unsigned long addr)
{
	u16 sig;
	return r.read16(addr, &sig) && sig == rom_signature;
}

// The 8-bit sum of n bytes, eight at a time: each 16-bit lane of the
// accumulator gathers two bytes of every word and is folded in before it
// could carry into the next lane (after 128 words: 128 x 510 < 65536).
inline u8 byte_sum(const u8 *bytes, unsigned long n)
{
	constexpr u64 lanes = 0x00ff00ff00ff00ffULL;
	constexpr unsigned long words_per_fold = 128;
	u64 total = 0;
	unsigned long i = 0;
	while (n - i >= sizeof(u64)) {
		u64 acc = 0;
		for (unsigned long w = 0; w < words_per_fold && n - i >= sizeof(u64); w++, i += sizeof(u64)) {
			u64 word;
			__builtin_memcpy(&word, bytes + i, sizeof(word));
			acc += (word & lanes) + ((word >> 8) & lanes);
		}
		// Only the low byte of the lanes' sum counts, and each shifted
		// copy brings one lane to the bottom.
		total += acc + (acc >> 16) + (acc >> 32) + (acc >> 48);
	}
	for (; i < n; i++)
		total += bytes[i];
	return static_cast<u8>(total);
}

// The 8-bit sum of the range is 0 and every byte could be read. Read in
// blocks: a fault-tolerant read costs as much for one byte as for many,
// and the ROMs summed at boot come to well over 100 KiB.
template <class Reader>
bool romchecksum(const Reader &r, unsigned long addr, unsigned long length)
{
	u8 block[256];
	u8 sum = 0;
	for (unsigned long done = 0; done < length;) {
		const unsigned long n = length - done < sizeof(block) ? length - done : sizeof(block);
		if (!r.read(addr + done, block, n))
			return false;
		sum = static_cast<u8>(sum + byte_sum(block, n));
		done += n;
	}
	return sum == 0;
}

constexpr unsigned long round_up_step(unsigned long v)
{
	return (v + rom_step - 1) & ~(rom_step - 1);
}

// The scan itself. Res has `start` and `end`; claim(Res *) puts an entry
// into the resource tree. The entries hold their initial ranges on entry:
// the adapter entries are free (end 0), the first one starting at 0xC8000.
template <class Reader, class Res, class Claim>
void scan_roms(const Reader &r, Res &video, Res (&adapters)[adapter_rom_count], Res &extension,
	       Res &system, Claim &&claim)
{
	for (unsigned long start = video.start; start < adapters[0].start; start += rom_step) {
		if (!romsignature(r, start))
			continue;
		video.start = start;
		u8 units;
		if (!r.read8(start + rom_length_offset, &units))
			continue;
		unsigned long length = units * rom_unit;
		// A bad checksum keeps the default end: the video ROM is
		// claimed either way.
		if (length && romchecksum(r, start, length))
			video.end = start + length - 1;
		claim(&video);
		break;
	}

	unsigned long start = round_up_step(video.end + 1);
	if (start < adapters[0].start)
		start = adapters[0].start;

	claim(&system);
	unsigned long upper = system.start;

	// The extension ROM's length byte is not trusted: the whole 64 KiB
	// must sum to 0.
	if (romsignature(r, extension.start) &&
	    romchecksum(r, extension.start, extension.end - extension.start + 1)) {
		claim(&extension);
		upper = extension.start;
	}

	unsigned int found = 0;
	for (; start < upper && found < adapter_rom_count; start += rom_step) {
		if (!romsignature(r, start))
			continue;
		u8 units;
		if (!r.read8(start + rom_length_offset, &units))
			continue;
		unsigned long length = units * rom_unit;
		if (!length || start + length > upper || !romchecksum(r, start, length))
			continue;
		Res &rom = adapters[found++];
		rom.start = start;
		rom.end = start + length - 1;
		claim(&rom);
		// The loop's step lands on the first boundary past this ROM.
		start = rom.end & ~(rom_step - 1);
	}
}

// The first adapter ROM whose PCI data structure names the device, or
// null. match(vendor, device) is the device's own test (its IDs, then its
// driver's table).
template <class Reader, class Res, class Match>
const Res *find_oprom(const Reader &r, const Res (&adapters)[adapter_rom_count], Match &&match)
{
	for (const Res &rom : adapters) {
		// The filled entries are the first ones.
		if (rom.end == 0)
			break;
		const unsigned long base = rom.start;
		u16 offset, vendor, device;
		if (!r.read16(base + rom_pcir_offset, &offset) ||
		    !r.read16(base + offset + pcir_vendor_offset, &vendor) ||
		    !r.read16(base + offset + pcir_device_offset, &device))
			continue;
		if (match(vendor, device))
			return &rom;

		u16 list;
		u8 revision;
		if (!r.read16(base + offset + pcir_device_list_offset, &list) || !list ||
		    !r.read8(base + offset + pcir_revision_offset, &revision) ||
		    revision < pcir_device_list_revision)
			continue;
		for (unsigned long at = base + offset + list;; at += 2) {
			u16 id;
			if (!r.read16(at, &id) || !id)
				break;
			if (match(vendor, id))
				return &rom;
		}
	}
	return nullptr;
}

} // namespace rom_rules
