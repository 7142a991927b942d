// Hibernation's decisions that need no lock or device: the power-down
// modes and their names, the disk file's text in both directions, the
// hibernate= boot option, the image flags, the throughput report and the
// snapshot device's request numbers and swap-area device word.
// kernel/power/hibernate.cpp and user.cpp call these; the host tests
// drive them.
#pragma once

#include <varno/types.h>

namespace hibernate_rules {

// How the machine is powered down once the image is written.
enum : int {
	HIBERNATION_INVALID = 0,
	HIBERNATION_PLATFORM = 1,
	HIBERNATION_SHUTDOWN = 2,
	HIBERNATION_REBOOT = 3,
	HIBERNATION_SUSPEND = 4,
	HIBERNATION_FIRST = HIBERNATION_PLATFORM,
	HIBERNATION_LAST = HIBERNATION_SUSPEND,
};

inline constexpr const char *hibernation_modes[HIBERNATION_LAST + 1] = {
	nullptr, "platform", "shutdown", "reboot", "suspend",
};

constexpr size_t text_len(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

constexpr bool same_prefix(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (a[i] != b[i])
			return false;
		if (!a[i])
			return true;
	}
	return true;
}

// The mode a write of the disk file names: its text up to an optional
// line end, matched whole; HIBERNATION_INVALID for anything else and for
// "platform" when the platform has no hibernation callbacks.
constexpr int disk_mode_from_text(const char *buf, size_t n, bool have_platform_ops)
{
	size_t len = 0;
	while (len < n && buf[len] && buf[len] != '\n')
		len++;
	for (int i = HIBERNATION_FIRST; i <= HIBERNATION_LAST; i++) {
		const char *name = hibernation_modes[i];
		if (text_len(name) != len || !same_prefix(buf, name, len))
			continue;
		if (i == HIBERNATION_PLATFORM && !have_platform_ops)
			return HIBERNATION_INVALID;
		return i;
	}
	return HIBERNATION_INVALID;
}

// The disk file's text: the current mode bracketed, "platform" only with
// the platform's callbacks; "[disabled]" when hibernation is not
// available. Writes at most size bytes with the NUL; the length written.
constexpr size_t disk_show_text(char *buf, size_t size, int mode, bool have_platform_ops, bool available)
{
	size_t at = 0;
	auto put = [&](const char *s) {
		for (size_t i = 0; s[i]; i++)
			if (at + 1 < size)
				buf[at++] = s[i];
	};
	if (!available) {
		put("[disabled]\n");
	} else {
		for (int i = HIBERNATION_FIRST; i <= HIBERNATION_LAST; i++) {
			if (i == HIBERNATION_PLATFORM && !have_platform_ops)
				continue;
			if (i == mode) {
				put("[");
				put(hibernation_modes[i]);
				put("] ");
			} else {
				put(hibernation_modes[i]);
				put(" ");
			}
		}
		put("\n");
	}
	if (size)
		buf[at] = '\0';
	return at;
}

// What the hibernate= boot option sets.
struct hibernate_option_effect {
	bool noresume;
	bool nohibernate;
	bool nocompress;
};

constexpr hibernate_option_effect hibernate_option(const char *value)
{
	if (same_prefix(value, "noresume", 8) && text_len(value) >= 8)
		return {true, false, false};
	if (same_prefix(value, "nocompress", 10) && text_len(value) >= 10)
		return {false, false, true};
	if (same_prefix(value, "no", 2) && text_len(value) >= 2)
		return {true, true, false};
	return {false, false, false};
}

// Image flags handed to the writer.
inline constexpr unsigned int IMAGE_FLAG_PLATFORM = 1;
inline constexpr unsigned int IMAGE_FLAG_NOCOMPRESS = 2;
inline constexpr unsigned int IMAGE_FLAG_CRC32 = 4;

constexpr unsigned int image_flags(bool platform_mode, bool nocompress)
{
	return (platform_mode ? IMAGE_FLAG_PLATFORM : 0) | (nocompress ? IMAGE_FLAG_NOCOMPRESS : IMAGE_FLAG_CRC32);
}

// The throughput report's numbers: hundredths of a second (at least 1),
// kilobytes, and the rate in kilobytes per hundredth times 100.
struct show_speed_numbers {
	unsigned int kbytes;
	unsigned int seconds;
	unsigned int hundredths;
	unsigned int mb_whole;
	unsigned int mb_hundredths;
};

constexpr show_speed_numbers show_speed(s64 start_ns, s64 stop_ns, unsigned int nr_pages)
{
	s64 elapsed = (stop_ns - start_ns) / 10000000;
	if (elapsed < 1)
		elapsed = 1;
	unsigned int centisecs = static_cast<unsigned int>(elapsed);
	unsigned int k = nr_pages * 4;
	unsigned int kps = static_cast<unsigned int>((static_cast<u64>(k) * 100) / centisecs);
	return {k, centisecs / 100, centisecs % 100, kps / 1000, (kps % 1000) / 10};
}

// The snapshot device's requests: type byte 0x33, numbers 1 to 20.
inline constexpr unsigned int SNAPSHOT_IOC_MAGIC = 0x33;
inline constexpr unsigned int SNAPSHOT_IOC_MAXNR = 20;
inline constexpr unsigned int SNAPSHOT_FREEZE = 0x3301;
inline constexpr unsigned int SNAPSHOT_UNFREEZE = 0x3302;
inline constexpr unsigned int SNAPSHOT_ATOMIC_RESTORE = 0x3304;
inline constexpr unsigned int SNAPSHOT_FREE = 0x3305;
inline constexpr unsigned int SNAPSHOT_FREE_SWAP_PAGES = 0x3309;
inline constexpr unsigned int SNAPSHOT_S2RAM = 0x330b;
inline constexpr unsigned int SNAPSHOT_SET_SWAP_AREA = 0x400c330d;
inline constexpr unsigned int SNAPSHOT_GET_IMAGE_SIZE = 0x8008330e;
inline constexpr unsigned int SNAPSHOT_PLATFORM_SUPPORT = 0x330f;
inline constexpr unsigned int SNAPSHOT_POWER_OFF = 0x3310;
inline constexpr unsigned int SNAPSHOT_CREATE_IMAGE = 0x40043311;
inline constexpr unsigned int SNAPSHOT_PREF_IMAGE_SIZE = 0x3312;
inline constexpr unsigned int SNAPSHOT_AVAIL_SWAP_SIZE = 0x80083313;
inline constexpr unsigned int SNAPSHOT_ALLOC_SWAP_PAGE = 0x80083314;

// Whether a request reaches the table at all (else -ENOTTY).
constexpr bool snapshot_ioctl_known_type(unsigned int cmd)
{
	return ((cmd >> 8) & 0xff) == SNAPSHOT_IOC_MAGIC && (cmd & 0xff) <= SNAPSHOT_IOC_MAXNR;
}

// The swap-area record's device word: minor bits 0-7 in 0-7, major in
// 8-19, minor bits 8-19 in 20-31; to a kernel device number (major in the
// top 12 bits, minor in the low 20).
constexpr u32 decode_user_dev(u32 dev)
{
	u32 major = (dev & 0xfff00) >> 8;
	u32 minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return (major << 20) | minor;
}

// A swap area index the device may use.
constexpr bool swap_index_valid(int swap)
{
	return swap >= 0 && swap <= 28;
}

} // namespace hibernate_rules
