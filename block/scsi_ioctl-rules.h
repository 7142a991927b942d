// The plain-value rules of SCSI command pass-through: the per-opcode
// command filter, command-block lengths, the checks of an SG_IO or bsg
// header, time-outs, the status word's split, shortening a vector to the
// transfer length and the commands allowed on a partition. Checked on
// their own; scsi_ioctl.cpp and bsg.cpp call these.
#pragma once

#include <uapi/varno/sg.h>
#include <varno/errno.h>
#include <varno/types.h>

namespace scsi_rules {

// Opcodes any opener may send: they only read.
inline constexpr u8 kReadSafe[] = {
	0x00, 0x03, 0x08, 0x12, 0x1A, 0x1B, 0x1C, 0x23, 0x25, 0x28, 0x2B, 0x2F, 0x37, 0x3C, 0x3E,
	0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4D, 0x4E, 0x51, 0x52, 0x5A, 0x5C,
	0x88, 0x8F, 0x9E, 0xA0, 0xA3, 0xA4, 0xA8, 0xAC, 0xAD, 0xB9, 0xBA, 0xBC, 0xBE,
};
static_assert(sizeof(kReadSafe) == 43);

// Opcodes an opener with write access may also send.
inline constexpr u8 kWriteSafe[] = {
	0x04, 0x0A, 0x15, 0x19, 0x1E, 0x2A, 0x2E, 0x35, 0x3F, 0x4C, 0x53, 0x54, 0x55, 0x58,
	0x5B, 0x5D, 0x8A, 0xA1, 0xA2, 0xA3, 0xA6, 0xA7, 0xAA, 0xAE, 0xB6, 0xBB, 0xBF, 0xEA,
};
static_assert(sizeof(kWriteSafe) == 28);

// Two 256-bit sets indexed by opcode.
struct blk_cmd_filter {
	u64 read_ok[4];
	u64 write_ok[4];
};

constexpr bool in_set(const u64 (&set)[4], u8 op) { return (set[op >> 6] >> (op & 63)) & 1; }

constexpr blk_cmd_filter default_filter()
{
	blk_cmd_filter f{};
	for (u8 op : kReadSafe)
		f.read_ok[op >> 6] |= 1ULL << (op & 63);
	for (u8 op : kWriteSafe)
		f.write_ok[op >> 6] |= 1ULL << (op & 63);
	return f;
}

// 0 or -EPERM: raw-I/O holders send anything; others a read-safe opcode,
// or a write-safe one when the device is open for writing.
constexpr int verify_command(const blk_cmd_filter &f, u8 opcode, bool has_write_perm, bool rawio)
{
	if (rawio)
		return 0;
	if (in_set(f.read_ok, opcode))
		return 0;
	if (has_write_perm && in_set(f.write_ok, opcode))
		return 0;
	return -EPERM;
}

// Command-block length by opcode group.
inline constexpr u8 scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};
constexpr unsigned int command_size(u8 opcode) { return scsi_command_size_tbl[opcode >> 5]; }

// What a partition may be sent: a few harmless commands always, the
// CD capability query never, anything else only by raw-I/O holders (the
// caller logs that refusal).
enum class partition_answer { allowed, refused_quietly, refused_unless_rawio };
constexpr partition_answer partition_command(unsigned int cmd)
{
	switch (cmd) {
	case sg_cmd::get_idlun:
	case sg_cmd::get_bus_number:
	case sg_cmd::get_pci_name:
	case sg_cmd::probe_host:
	case sg_cmd::get_version:
	case sg_cmd::set_timeout:
	case sg_cmd::get_timeout:
	case sg_cmd::get_reserved_size:
	case sg_cmd::set_reserved_size:
	case sg_cmd::emulated_host:
		return partition_answer::allowed;
	case sg_cmd::cd_get_capability:
		return partition_answer::refused_quietly;
	default:
		return partition_answer::refused_unless_rawio;
	}
}

// The first checks of an SG_IO header: -EINVAL, -EIO, or the request's
// direction (0 read, 1 write).
constexpr int sg_io_check(const sg_io_hdr &h, unsigned int max_hw_sectors)
{
	if (h.interface_id != SG_INTERFACE_ID)
		return -EINVAL;
	if (h.cmd_len > SG_MAX_CDB)
		return -EINVAL;
	if (static_cast<u64>(h.dxfer_len) > (static_cast<u64>(max_hw_sectors) << 9))
		return -EIO;
	if (!h.dxfer_len)
		return 0;
	switch (h.dxfer_direction) {
	case sg_dxfer::to_dev:
		return 1;
	case sg_dxfer::from_dev:
	case sg_dxfer::to_from_dev:
		return 0;
	default:
		return -EINVAL;
	}
}

// A pass-through time-out in ticks: the caller's milliseconds, else the
// queue's default, else 60 s; never below 7 s.
constexpr unsigned long pass_through_timeout(unsigned int timeout_ticks, unsigned int queue_default, unsigned int hz)
{
	unsigned long t = timeout_ticks;
	if (!t)
		t = queue_default;
	if (!t)
		t = 60UL * hz;
	if (t < 7UL * hz)
		t = 7UL * hz;
	return t;
}

// Clock ticks of user space (100 a second) and system ticks.
constexpr unsigned long clock_to_ticks(unsigned long clock, unsigned int hz) { return clock * hz / 100; }
constexpr unsigned long ticks_to_clock(unsigned long ticks, unsigned int hz) { return ticks * 100 / hz; }

// A reserved size to store: -EINVAL for a negative one, else clipped to
// the queue's largest transfer.
constexpr long reserved_size(int value, unsigned int max_sectors)
{
	if (value < 0)
		return -EINVAL;
	u64 max = static_cast<u64>(max_sectors) << 9;
	return static_cast<long>(static_cast<u64>(value) < max ? static_cast<u64>(value) : max);
}

// The request's error word, split into the header's status fields.
constexpr void fill_status(sg_io_hdr &h, u32 errors)
{
	h.status = static_cast<u8>(errors & 0xff);
	h.masked_status = static_cast<u8>((h.status >> 1) & 0x7f);
	h.msg_status = static_cast<u8>((errors >> 8) & 0xff);
	h.host_status = static_cast<u16>((errors >> 16) & 0xff);
	h.driver_status = static_cast<u16>((errors >> 24) & 0xff);
	h.info = 0;
	if (h.masked_status || h.host_status || h.driver_status)
		h.info |= SG_INFO_CHECK;
}

// Shortens a vector that holds more than `len` bytes to exactly `len`:
// the new count (the last entry is cut).
constexpr unsigned int shorten_iov(sg_iovec *iov, unsigned int count, u64 len)
{
	u64 total = 0;
	for (unsigned int i = 0; i < count; i++) {
		if (total + iov[i].iov_len >= len) {
			iov[i].iov_len = len - total;
			return i + 1;
		}
		total += iov[i].iov_len;
	}
	return count;
}

// The CD packet command's data direction as an SG_IO one, or -EINVAL
// wrapped as `ok` false.
struct cgc_direction {
	bool ok;
	int dxfer_direction;
};
constexpr cgc_direction cgc_to_dxfer(u8 data_direction)
{
	switch (data_direction) {
	case cgc_dir::unknown:
		return {true, sg_dxfer::unknown};
	case cgc_dir::write:
		return {true, sg_dxfer::to_dev};
	case cgc_dir::read:
		return {true, sg_dxfer::from_dev};
	case cgc_dir::none:
		return {true, sg_dxfer::none};
	default:
		return {false, 0};
	}
}

// Time-out and retries of an old-interface command by opcode.
struct old_timing {
	unsigned long timeout; // ticks
	int retries;
};
constexpr old_timing old_interface_timing(u8 opcode, unsigned int hz)
{
	switch (opcode) {
	case 0x04: // FORMAT UNIT
	case 0x1D: // SEND DIAGNOSTIC
		return {7200UL * hz, 1};
	case 0xA5: // MOVE MEDIUM
	case 0xB8: // READ ELEMENT STATUS
		return {300UL * hz, 5};
	case 0x37: // READ DEFECT DATA
		return {60UL * hz, 1};
	default:
		return {60UL * hz, 5};
	}
}

// The longest command block a version-4 header may give: what a
// request's 16-bit cmd_len holds. A longer one would be allocated and
// copied whole yet reach the device cut to the low 16 bits of its length.
constexpr u32 SG_V4_MAX_REQUEST_LEN = 0xffff;

// The checks of a version-4 header: 0 or -EINVAL.
constexpr int sg_v4_check(const sg_io_v4 &h)
{
	if (h.guard != SG_V4_GUARD)
		return -EINVAL;
	if (h.protocol != SG_V4_PROTOCOL_SCSI)
		return -EINVAL;
	if (h.subprotocol != SG_V4_SUBPROTOCOL_COMMAND && h.subprotocol != SG_V4_SUBPROTOCOL_TRANSPORT)
		return -EINVAL;
	if (h.request_len > SG_V4_MAX_REQUEST_LEN)
		return -EINVAL;
	return 0;
}

} // namespace scsi_rules
