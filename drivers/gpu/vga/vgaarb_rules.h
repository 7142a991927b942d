// The VGA arbiter's plain decisions: the text forms of resource sets, the
// commands of /dev/vga_arbiter and their arguments, a file's lock counts
// per card, and a device's acquiring, lock counting, releasing and decode
// changes. Freestanding; the arbiter calls these under vga_lock and the
// host tests prove them.
//
// Functions that read a device's state take it as a template parameter:
// the kernel passes its struct vga_device, host tests a small record with
// the same member names.
#pragma once

#include <varno/errno.h>
#include <varno/sprintf.h>
#include <varno/types.h>
#include <varno/vgaarb_resources.h>

namespace vgaarb_rules {

// ---------------------------------------------------------------------
// Resource sets as text.

// Only the legacy bits are shown.
constexpr const char *iostate_to_str(unsigned int rsrc)
{
	switch (rsrc & vga_resource::legacy_mask) {
	case vga_resource::legacy_mask:
		return "io+mem";
	case vga_resource::legacy_io:
		return "io";
	case vga_resource::legacy_memory:
		return "mem";
	default:
		return "none";
	}
}

constexpr bool starts_with(const char *text, const char *prefix)
{
	for (; *prefix; text++, prefix++)
		if (*text != *prefix)
			return false;
	return true;
}

// Text beginning with "none" is the empty set; any of "io+mem", "io" and
// "mem" is both legacy resources, which users always get together. False
// for anything else.
constexpr bool vga_str_to_iostate(const char *text, unsigned int *io_state)
{
	if (starts_with(text, "none")) {
		*io_state = vga_resource::none;
		return true;
	}
	if (starts_with(text, "io+mem") || starts_with(text, "io") || starts_with(text, "mem")) {
		*io_state = vga_resource::legacy_mask;
		return true;
	}
	return false;
}

// ---------------------------------------------------------------------
// PCI addresses as "PCI:" domain ":" bus ":" slot "." function, each
// number hexadecimal, read by the kernel's sscanf.

struct pci_address {
	unsigned int domain, bus, slot, func;
};

// True when all four numbers were read; what follows them is not looked at.
inline bool parse_pci_address(const char *text, pci_address *addr)
{
	return sscanf(text, "PCI:%x:%x:%x.%x", &addr->domain, &addr->bus, &addr->slot, &addr->func) == 4;
}

// ---------------------------------------------------------------------
// The commands written to /dev/vga_arbiter, one per write.

enum class command { lock, unlock, trylock, target, decodes };

struct request {
	int error; // 0, or -EPROTO for a command or argument that does not parse
	command cmd;
	unsigned int io_state;	// lock, unlock, trylock, decodes
	bool target_default;	// target: "default"
	pci_address address;	// target: an address
};

inline request parse_request(const char *text)
{
	request r{-EPROTO, command::lock, 0, false, {0, 0, 0, 0}};
	if (starts_with(text, "lock ")) {
		r.cmd = command::lock;
		// Locking nothing is refused.
		if (vga_str_to_iostate(text + 5, &r.io_state) && r.io_state != vga_resource::none)
			r.error = 0;
	} else if (starts_with(text, "unlock ")) {
		r.cmd = command::unlock;
		if (starts_with(text + 7, "all")) {
			r.io_state = vga_resource::legacy_mask;
			r.error = 0;
		} else if (vga_str_to_iostate(text + 7, &r.io_state)) {
			r.error = 0;
		}
	} else if (starts_with(text, "trylock ")) {
		r.cmd = command::trylock;
		if (vga_str_to_iostate(text + 8, &r.io_state))
			r.error = 0;
	} else if (starts_with(text, "target ")) {
		r.cmd = command::target;
		if (starts_with(text + 7, "default")) {
			r.target_default = true;
			r.error = 0;
		} else if (parse_pci_address(text + 7, &r.address)) {
			r.error = 0;
		}
	} else if (starts_with(text, "decodes ")) {
		r.cmd = command::decodes;
		if (vga_str_to_iostate(text + 8, &r.io_state))
			r.error = 0;
	}
	return r;
}

// ---------------------------------------------------------------------
// A file's locks on one device (a card entry with mem_cnt and io_cnt).

// 0, or -EINVAL for a card that is not the file's (null) or a resource
// named that the file has not locked.
template <typename Card>
constexpr int check_unlock(const Card *card, unsigned int io_state)
{
	if (!card)
		return -EINVAL;
	if ((io_state & vga_resource::legacy_io) && card->io_cnt == 0)
		return -EINVAL;
	if ((io_state & vga_resource::legacy_memory) && card->mem_cnt == 0)
		return -EINVAL;
	return 0;
}

template <typename Card>
constexpr void card_count_lock(Card &card, unsigned int io_state)
{
	if (io_state & vga_resource::legacy_io)
		card.io_cnt++;
	if (io_state & vga_resource::legacy_memory)
		card.mem_cnt++;
}

template <typename Card>
constexpr void card_count_unlock(Card &card, unsigned int io_state)
{
	if (io_state & vga_resource::legacy_io)
		card.io_cnt--;
	if (io_state & vga_resource::legacy_memory)
		card.mem_cnt--;
}

// ---------------------------------------------------------------------
// A device's acquiring and releasing.

// A request for normal I/O or memory also asks for the legacy kind when
// the device decodes it.
constexpr unsigned int expand_request(unsigned int rsrc, unsigned int decodes)
{
	if ((rsrc & vga_resource::normal_io) && (decodes & vga_resource::legacy_io))
		rsrc |= vga_resource::legacy_io;
	if ((rsrc & vga_resource::normal_memory) && (decodes & vga_resource::legacy_memory))
		rsrc |= vga_resource::legacy_memory;
	return rsrc;
}

// The legacy resources another device must give up: both when it sits on
// another bus (bridges forward I/O and memory with one bit), else the
// wanted ones.
constexpr unsigned int legacy_at_stake(unsigned int wants, bool other_bus)
{
	return other_bus ? vga_resource::legacy_mask : wants & vga_resource::legacy_mask;
}

// The decoding to switch for a resource set, as legacy bits: I/O for
// legacy or normal I/O, memory for legacy or normal memory.
constexpr unsigned int decoding_of(unsigned int rsrc)
{
	unsigned int bits = 0;
	if (rsrc & (vga_resource::legacy_io | vga_resource::normal_io))
		bits |= vga_resource::legacy_io;
	if (rsrc & (vga_resource::legacy_memory | vga_resource::normal_memory))
		bits |= vga_resource::legacy_memory;
	return bits;
}

// What a device that gives up `match` owns afterwards: the normal kind
// goes with the legacy one.
constexpr unsigned int owns_after_giving_up(unsigned int owns, unsigned int match)
{
	unsigned int gone = match;
	if (match & vga_resource::legacy_memory)
		gone |= vga_resource::normal_memory;
	if (match & vga_resource::legacy_io)
		gone |= vga_resource::normal_io;
	return owns & ~gone;
}

// Whether the other device keeps the acquirer out: it holds a lock on a
// resource at stake.
template <typename Dev>
constexpr bool conflicts(const Dev &other, unsigned int at_stake)
{
	return (other.locks & at_stake) != 0;
}

// The locks of an acquired request.
template <typename Dev>
constexpr void count_lock(Dev &dev, unsigned int rsrc)
{
	dev.locks |= rsrc & vga_resource::legacy_mask;
	if (rsrc & vga_resource::legacy_io)
		dev.io_lock_cnt++;
	if (rsrc & vga_resource::legacy_memory)
		dev.mem_lock_cnt++;
	if (rsrc & vga_resource::normal_io)
		dev.io_norm_cnt++;
	if (rsrc & vga_resource::normal_memory)
		dev.mem_norm_cnt++;
}

// Counts a release down; whether `locks` changed (the waiters are then
// woken).
template <typename Dev>
constexpr bool count_release(Dev &dev, unsigned int rsrc)
{
	const unsigned int old_locks = dev.locks;
	if ((rsrc & vga_resource::normal_io) && dev.io_norm_cnt > 0) {
		dev.io_norm_cnt--;
		if (dev.decodes & vga_resource::legacy_io)
			rsrc |= vga_resource::legacy_io;
	}
	if ((rsrc & vga_resource::normal_memory) && dev.mem_norm_cnt > 0) {
		dev.mem_norm_cnt--;
		if (dev.decodes & vga_resource::legacy_memory)
			rsrc |= vga_resource::legacy_memory;
	}
	if ((rsrc & vga_resource::legacy_io) && dev.io_lock_cnt > 0)
		dev.io_lock_cnt--;
	if ((rsrc & vga_resource::legacy_memory) && dev.mem_lock_cnt > 0)
		dev.mem_lock_cnt--;
	if (dev.io_lock_cnt == 0)
		dev.locks &= ~vga_resource::legacy_io;
	if (dev.mem_lock_cnt == 0)
		dev.locks &= ~vga_resource::legacy_memory;
	return dev.locks != old_locks;
}

// ---------------------------------------------------------------------
// Decode changes.

struct decode_change {
	unsigned int old_decodes;
	// Removed resources that were locked: their counts are now 0 and the
	// caller releases them.
	unsigned int release;
	// The change in vga_decode_count: -1, 0 or 1.
	int decode_count_delta;
};

template <typename Dev>
constexpr decode_change change_decodes(Dev &dev, unsigned int new_decodes)
{
	decode_change c{dev.decodes, 0, 0};
	const unsigned int removed = c.old_decodes & ~new_decodes;
	dev.owns &= ~removed;
	dev.decodes = new_decodes;
	// Only what was both removed and locked is released: a normal bit in
	// the release would also drop the legacy kind the device still
	// decodes and holds.
	const unsigned int locked = removed & dev.locks;
	if (locked & vga_resource::legacy_io)
		dev.io_lock_cnt = 0;
	if (locked & vga_resource::legacy_memory)
		dev.mem_lock_cnt = 0;
	c.release = locked;
	const bool decoded = c.old_decodes & vga_resource::legacy_mask;
	const bool decodes = new_decodes & vga_resource::legacy_mask;
	c.decode_count_delta = decoded == decodes ? 0 : decodes ? 1 : -1;
	return c;
}

// ---------------------------------------------------------------------
// The boot framebuffer.

// Whether a memory resource [start, end] (both non-zero) holds the
// framebuffer the boot loader described at base, size bytes long.
constexpr bool holds_framebuffer(u64 start, u64 end, u64 base, u64 size)
{
	return start && end && base >= start && base + size < end;
}

} // namespace vgaarb_rules
