// SCSI command pass-through as user programs see it: the SG_IO header and
// its vector entries, the older send-command record, the CD packet-command
// record, bsg's version-4 header and the commands of both interfaces.
// Little-endian, 64-bit layouts unless a name says 32.
#pragma once

#include <varno/types.h>

// The ioctl commands of the pass-through interface.
namespace sg_cmd {
inline constexpr unsigned int send_command = 1;		// old interface, inline data
inline constexpr unsigned int set_timeout = 0x2201;	// clock ticks
inline constexpr unsigned int get_timeout = 0x2202;	// the result is the value
inline constexpr unsigned int emulated_host = 0x2203;
inline constexpr unsigned int get_queue_depth = 0x2270; // bsg
inline constexpr unsigned int set_queue_depth = 0x2271; // bsg
inline constexpr unsigned int get_reserved_size = 0x2272;
inline constexpr unsigned int set_reserved_size = 0x2275;
inline constexpr unsigned int get_version = 0x2282;
inline constexpr unsigned int io = 0x2285; // SG_IO
inline constexpr unsigned int eject = 0x5309;
inline constexpr unsigned int close_tray = 0x5319;
inline constexpr unsigned int cd_get_capability = 0x5331;
inline constexpr unsigned int probe_host = 0x5385;
inline constexpr unsigned int get_idlun = 0x5382;
inline constexpr unsigned int get_bus_number = 0x5386;
inline constexpr unsigned int get_pci_name = 0x5387;
inline constexpr unsigned int cd_packet_command = 0x5393;
} // namespace sg_cmd
inline constexpr unsigned int SG_IO = sg_cmd::io;

// What the get-version command stores.
inline constexpr int SG_VERSION_NUM = 30527;

// dxfer_direction of the SG_IO header.
namespace sg_dxfer {
inline constexpr int none = -1;
inline constexpr int to_dev = -2;
inline constexpr int from_dev = -3;
inline constexpr int to_from_dev = -4;
inline constexpr int unknown = -5;
} // namespace sg_dxfer

inline constexpr int SG_INTERFACE_ID = 'S';
inline constexpr unsigned int SG_MAX_CDB = 16;
inline constexpr unsigned int SG_SENSE_BUFFER = 96; // the request's own sense buffer
inline constexpr unsigned int SG_INFO_CHECK = 1;    // bit of `info`: some status is non-zero

struct sg_iovec {
	u64 iov_base;
	u64 iov_len;
};
static_assert(sizeof(sg_iovec) == 16);

struct sg_io_hdr {
	s32 interface_id;
	s32 dxfer_direction;
	u8 cmd_len;
	u8 mx_sb_len;
	u16 iovec_count;
	u32 dxfer_len;
	u64 dxferp;
	u64 cmdp;
	u64 sbp;
	u32 timeout;
	u32 flags;
	s32 pack_id;
	u32 pad0;
	u64 usr_ptr;
	u8 status;
	u8 masked_status;
	u8 msg_status;
	u8 sb_len_wr;
	u16 host_status;
	u16 driver_status;
	s32 resid;
	u32 duration;
	u32 info;
	u32 pad1;
};
static_assert(sizeof(sg_io_hdr) == 88);
static_assert(__builtin_offsetof(sg_io_hdr, cmd_len) == 8 && __builtin_offsetof(sg_io_hdr, dxferp) == 16);
static_assert(__builtin_offsetof(sg_io_hdr, timeout) == 40 && __builtin_offsetof(sg_io_hdr, usr_ptr) == 56);
static_assert(__builtin_offsetof(sg_io_hdr, status) == 64 && __builtin_offsetof(sg_io_hdr, host_status) == 68);
static_assert(__builtin_offsetof(sg_io_hdr, resid) == 72 && __builtin_offsetof(sg_io_hdr, info) == 80);

// The old interface: the command block follows the two lengths, and the
// data to the device follows the command block.
struct scsi_ioctl_command {
	u32 inlen;
	u32 outlen;
	u8 data[];
};
static_assert(sizeof(scsi_ioctl_command) == 8);
inline constexpr unsigned int SCSI_IOCTL_MAX_DATA = 4096;

struct cdrom_generic_command {
	u8 cmd[12];
	u8 pad0[4];
	u64 buffer;
	u32 buflen;
	s32 stat;
	u64 sense;
	u8 data_direction;
	u8 pad1[3];
	s32 quiet;
	s32 timeout;
	u8 pad2[4];
	u64 reserved[1];
};
static_assert(sizeof(cdrom_generic_command) == 64);
static_assert(__builtin_offsetof(cdrom_generic_command, buffer) == 16 &&
	      __builtin_offsetof(cdrom_generic_command, sense) == 32 &&
	      __builtin_offsetof(cdrom_generic_command, data_direction) == 40 &&
	      __builtin_offsetof(cdrom_generic_command, timeout) == 48 &&
	      __builtin_offsetof(cdrom_generic_command, reserved) == 56);

// data_direction of the CD packet command.
namespace cgc_dir {
inline constexpr u8 unknown = 0, write = 1, read = 2, none = 3;
}
inline constexpr unsigned int CGC_SENSE_SIZE = 64; // struct request_sense

// The 32-bit program's SG_IO header and vector entry (translated by the
// 32-bit entry, not here).
struct sg_iovec32 {
	u32 iov_base;
	u32 iov_len;
};
static_assert(sizeof(sg_iovec32) == 8);

struct sg_io_hdr32 {
	s32 interface_id;
	s32 dxfer_direction;
	u8 cmd_len;
	u8 mx_sb_len;
	u16 iovec_count;
	u32 dxfer_len;
	u32 dxferp;
	u32 cmdp;
	u32 sbp;
	u32 timeout;
	u32 flags;
	s32 pack_id;
	u32 usr_ptr;
	u8 status;
	u8 masked_status;
	u8 msg_status;
	u8 sb_len_wr;
	u16 host_status;
	u16 driver_status;
	s32 resid;
	u32 duration;
	u32 info;
};
static_assert(sizeof(sg_io_hdr32) == 64);
static_assert(__builtin_offsetof(sg_io_hdr32, usr_ptr) == 40 && __builtin_offsetof(sg_io_hdr32, status) == 44 &&
	      __builtin_offsetof(sg_io_hdr32, info) == 60);

// bsg's version-4 header, host byte order.
struct sg_io_v4 {
	s32 guard;
	u32 protocol;
	u32 subprotocol;
	u32 request_len;
	u64 request;
	u64 request_tag;
	u32 request_attr;
	u32 request_priority;
	u32 request_extra;
	u32 max_response_len;
	u64 response;
	u32 dout_iovec_count;
	u32 dout_xfer_len;
	u32 din_iovec_count;
	u32 din_xfer_len;
	u64 dout_xferp;
	u64 din_xferp;
	u32 timeout;
	u32 flags;
	u64 usr_ptr;
	u32 spare_in;
	u32 driver_status;
	u32 transport_status;
	u32 device_status;
	u32 retry_delay;
	u32 info;
	u32 duration;
	u32 response_len;
	s32 din_resid;
	s32 dout_resid;
	u64 generated_tag;
	u32 spare_out;
	u32 padding;
};
static_assert(sizeof(sg_io_v4) == 160);
static_assert(__builtin_offsetof(sg_io_v4, max_response_len) == 44 && __builtin_offsetof(sg_io_v4, response) == 48);
static_assert(__builtin_offsetof(sg_io_v4, dout_iovec_count) == 56 && __builtin_offsetof(sg_io_v4, din_xferp) == 80);
static_assert(__builtin_offsetof(sg_io_v4, timeout) == 88 && __builtin_offsetof(sg_io_v4, usr_ptr) == 96);
static_assert(__builtin_offsetof(sg_io_v4, driver_status) == 108 && __builtin_offsetof(sg_io_v4, info) == 124);
static_assert(__builtin_offsetof(sg_io_v4, response_len) == 132 && __builtin_offsetof(sg_io_v4, din_resid) == 136);
static_assert(__builtin_offsetof(sg_io_v4, generated_tag) == 144 && __builtin_offsetof(sg_io_v4, padding) == 156);

inline constexpr s32 SG_V4_GUARD = 'Q';
inline constexpr u32 SG_V4_PROTOCOL_SCSI = 0;
inline constexpr u32 SG_V4_SUBPROTOCOL_COMMAND = 0;
inline constexpr u32 SG_V4_SUBPROTOCOL_TRANSPORT = 2;
inline constexpr u32 SG_V4_FLAG_AT_TAIL = 0x10;
