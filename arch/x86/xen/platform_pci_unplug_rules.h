// Unplugging a hardware-virtual Xen guest's emulated disks and network
// cards: the boot option's words, the conversation with the device model
// through the platform device's I/O ports, and what the paravirtual front
// ends may then bind. Freestanding, so that host tests prove the routines
// the kernel runs.
#pragma once

#include <varno/types.h>
#include <varno/xen/unplug.h>

namespace xen_unplug_rules {

// The platform device's ports.
inline constexpr u16 XEN_IOPORT_BASE = 0x10;
inline constexpr u16 XEN_IOPORT_MAGIC = XEN_IOPORT_BASE + 0;	 // 16-bit read
inline constexpr u16 XEN_IOPORT_UNPLUG = XEN_IOPORT_BASE + 0;	 // 16-bit write
inline constexpr u16 XEN_IOPORT_DRVVER = XEN_IOPORT_BASE + 0;	 // 32-bit write
inline constexpr u16 XEN_IOPORT_PROTOVER = XEN_IOPORT_BASE + 2;	 // 8-bit read
inline constexpr u16 XEN_IOPORT_PRODNUM = XEN_IOPORT_BASE + 2;	 // 16-bit write
inline constexpr u16 XEN_IOPORT_MAGIC_VALUE = 0x49d2;
inline constexpr u16 XEN_IOPORT_VARNO_PRODNUM = 3;
inline constexpr u32 XEN_IOPORT_VARNO_DRVVER = 1;

struct unplug_word {
	const char *word;
	u32 bits;
};
// Tried in this order: a token takes the first word it begins.
inline constexpr unplug_word UNPLUG_WORDS[] = {
	{"all", XEN_UNPLUG_ALL},
	{"ide-disks", XEN_UNPLUG_ALL_IDE_DISKS},
	{"aux-ide-disks", XEN_UNPLUG_AUX_IDE_DISKS},
	{"nics", XEN_UNPLUG_ALL_NICS},
	{"unnecessary", XEN_UNPLUG_UNNECESSARY},
	{"never", XEN_UNPLUG_NEVER},
};

// Whether the len bytes at token are the first bytes of word (an empty
// token begins every word).
constexpr bool token_begins(const char *token, size_t len, const char *word)
{
	for (size_t i = 0; i < len; i++) {
		if (word[i] == '\0' || word[i] != token[i])
			return false;
	}
	return true;
}

// The bits of a comma-separated list; unrecognised(rest) is called with
// the rest of the list from each token that names no word.
template <typename Unrecognised>
u32 parse_emul_unplug(const char *list, Unrecognised unrecognised)
{
	u32 bits = 0;
	const char *p = list;
	for (;;) {
		size_t len = 0;
		while (p[len] != '\0' && p[len] != ',')
			len++;
		bool found = false;
		for (const unplug_word &w : UNPLUG_WORDS) {
			if (token_begins(p, len, w.word)) {
				bits |= w.bits;
				found = true;
				break;
			}
		}
		if (!found)
			unrecognised(p);
		if (p[len] == '\0')
			return bits;
		p += len + 1;
	}
}

// What the unplug step logs, in order.
enum class unplug_event : u8 {
	bad_magic,	     // "unrecognised magic value"
	protocol_version,    // the version read (debug)
	unknown_protocol,    // a version other than 1
	blacklisted,	     // the magic went away after the driver said who it is
	default_nics,	     // no option given: the network cards go
	default_disks,	     // no option given: the IDE disks go
};

// The unplug conversation: io has inw, inb, outw, outl over the platform
// device's ports and log(event, value) reports each step. Returns the
// value that is then in force, or 0 when nothing was unplugged (the step
// stopped early, or "never" was given).
template <typename Io, typename Log>
u32 unplug_emulated_devices(u32 option, Io &io, Log log)
{
	if (option & XEN_UNPLUG_NEVER)
		return 0;
	if (io.inw(XEN_IOPORT_MAGIC) != XEN_IOPORT_MAGIC_VALUE) {
		log(unplug_event::bad_magic, 0);
		if (!(option & XEN_UNPLUG_UNNECESSARY))
			return 0;
	} else {
		const u8 protocol = io.inb(XEN_IOPORT_PROTOVER);
		log(unplug_event::protocol_version, protocol);
		if (protocol != 1) {
			log(unplug_event::unknown_protocol, protocol);
			return 0;
		}
		io.outw(XEN_IOPORT_VARNO_PRODNUM, XEN_IOPORT_PRODNUM);
		io.outl(XEN_IOPORT_VARNO_DRVVER, XEN_IOPORT_DRVVER);
		if (io.inw(XEN_IOPORT_MAGIC) != XEN_IOPORT_MAGIC_VALUE) {
			log(unplug_event::blacklisted, 0);
			return 0;
		}
	}
	u32 value = option;
	if (value == 0) {
		log(unplug_event::default_nics, 0);
		log(unplug_event::default_disks, 0);
		value = XEN_UNPLUG_ALL_NICS | XEN_UNPLUG_ALL_IDE_DISKS;
	}
	if (!(value & XEN_UNPLUG_UNNECESSARY))
		io.outw(static_cast<u16>(value & 0xffff), XEN_IOPORT_UNPLUG);
	return value;
}

// The guest kinds the queries tell apart.
enum class guest : u8 { none, pv, hvm };

// Whether paravirtual devices may be used.
constexpr bool has_pv_devices(guest kind, u32 value)
{
	if (kind == guest::none)
		return false;
	if (kind == guest::pv)
		return true;
	if (value == 0 || (value & XEN_UNPLUG_NEVER))
		return false;
	return (value & (XEN_UNPLUG_ALL | XEN_UNPLUG_UNNECESSARY)) != 0;
}

// Network cards and disks: any emulated device unplugged leaves the
// paravirtual ones in charge; otherwise as has_pv_devices.
constexpr bool has_pv_nic_or_disk_devices(guest kind, u32 value)
{
	if (kind == guest::hvm && (value & XEN_UNPLUG_ALL))
		return true;
	return has_pv_devices(kind, value);
}

constexpr bool has_pv_and_legacy_disk_devices(guest kind, u32 value)
{
	return kind == guest::hvm && (value & XEN_UNPLUG_UNNECESSARY);
}

} // namespace xen_unplug_rules
