// SCSI command pass-through: the per-opcode command filter, command-block
// lengths, the SG_IO and version-4 header checks, time-outs, the status
// word's split, vector shortening, the commands a partition may be sent
// and the records' layouts.
#include <gtest/gtest.h>

#include "kapi.h"

#include "../../block/scsi_ioctl-rules.h"

namespace {

using namespace scsi_rules;

constexpr blk_cmd_filter filter = default_filter();

TEST(ScsiFilter, SetsHoldTheirOpcodesAndNothingElse)
{
	int reads = 0, writes = 0;
	for (int op = 0; op < 256; op++) {
		reads += in_set(filter.read_ok, static_cast<u8>(op));
		writes += in_set(filter.write_ok, static_cast<u8>(op));
	}
	EXPECT_EQ(reads, 43);
	EXPECT_EQ(writes, 28);
	for (u8 op : kReadSafe)
		EXPECT_TRUE(in_set(filter.read_ok, op)) << std::hex << int(op);
	for (u8 op : kWriteSafe)
		EXPECT_TRUE(in_set(filter.write_ok, op)) << std::hex << int(op);
}

TEST(ScsiFilter, WhoMaySendWhat)
{
	struct row {
		u8 op;
		bool write_perm;
		bool rawio;
		int want;
	} rows[] = {
		{0x12, false, false, 0},      // INQUIRY: any opener
		{0x25, false, false, 0},      // READ CAPACITY (10)
		{0x2A, false, false, -EPERM}, // WRITE (10) on a read-only open
		{0x2A, true, false, 0},	      // ... and on a writable one
		{0x8A, false, false, -EPERM}, // WRITE (16)
		{0x35, true, false, 0},	      // SYNCHRONIZE CACHE (10)
		{0xA3, false, false, 0},      // in both sets: read-safe wins
		{0xA3, true, false, 0},
		{0x91, true, false, -EPERM},  // SYNCHRONIZE CACHE (16): in neither set
		{0x91, true, true, 0},	      // raw I/O sends anything
		{0xFF, false, true, 0},
		{0xFF, true, false, -EPERM},
		{0x04, false, false, -EPERM}, // FORMAT UNIT
	};
	for (const row &r : rows)
		EXPECT_EQ(verify_command(filter, r.op, r.write_perm, r.rawio), r.want)
			<< std::hex << int(r.op) << " write " << r.write_perm << " rawio " << r.rawio;
}

TEST(ScsiFilter, CommandSizeByGroup)
{
	EXPECT_EQ(command_size(0x00), 6u);
	EXPECT_EQ(command_size(0x12), 6u);
	EXPECT_EQ(command_size(0x28), 10u);
	EXPECT_EQ(command_size(0x5A), 10u);
	EXPECT_EQ(command_size(0x7F), 12u);
	EXPECT_EQ(command_size(0x88), 16u);
	EXPECT_EQ(command_size(0xA8), 12u);
	EXPECT_EQ(command_size(0xE0), 10u);
}

sg_io_hdr header(int id, u8 cmd_len, u32 len, int dir)
{
	sg_io_hdr h{};
	h.interface_id = id;
	h.cmd_len = cmd_len;
	h.dxfer_len = len;
	h.dxfer_direction = dir;
	return h;
}

TEST(SgIoHeader, Checks)
{
	struct row {
		sg_io_hdr h;
		int want;
	} rows[] = {
		{header('S', 6, 36, sg_dxfer::from_dev), 0},
		{header('S', 10, 512, sg_dxfer::to_dev), 1},
		{header('S', 16, 512, sg_dxfer::to_from_dev), 0},
		{header('S', 6, 0, sg_dxfer::none), 0},
		{header('S', 6, 0, 12345), 0}, // no data: the direction is not looked at
		{header('T', 6, 36, sg_dxfer::from_dev), -EINVAL},
		{header('S', 17, 36, sg_dxfer::from_dev), -EINVAL},
		{header('S', 6, 1024 * 512, sg_dxfer::from_dev), 0},
		{header('S', 6, 1024 * 512 + 1, sg_dxfer::from_dev), -EIO},
		{header('S', 6, 0xffffffff, sg_dxfer::from_dev), -EIO},
		{header('S', 6, 36, sg_dxfer::none), -EINVAL},
		{header('S', 6, 36, sg_dxfer::unknown), -EINVAL},
		{header('S', 6, 36, 0), -EINVAL},
	};
	for (const row &r : rows)
		EXPECT_EQ(sg_io_check(r.h, 1024), r.want)
			<< r.h.interface_id << " " << int(r.h.cmd_len) << " " << r.h.dxfer_len << " " << r.h.dxfer_direction;
}

TEST(SgIoHeader, TimeOuts)
{
	constexpr unsigned int hz = 250;
	EXPECT_EQ(pass_through_timeout(250, 0, hz), 1750u);    // 1000 ms raised to 7 s
	EXPECT_EQ(pass_through_timeout(0, 0, hz), 15000u);     // none anywhere: 60 s
	EXPECT_EQ(pass_through_timeout(0, 5000, hz), 5000u);   // the queue's default
	EXPECT_EQ(pass_through_timeout(0, 100, hz), 1750u);    // raised too
	EXPECT_EQ(pass_through_timeout(25000, 5000, hz), 25000u);
	EXPECT_EQ(clock_to_ticks(100, hz), 250u);
	EXPECT_EQ(ticks_to_clock(15000, hz), 6000u);
	EXPECT_EQ(old_interface_timing(0x04, hz).timeout, 1800000u);
	EXPECT_EQ(old_interface_timing(0x04, hz).retries, 1);
	EXPECT_EQ(old_interface_timing(0xA5, hz).timeout, 75000u);
	EXPECT_EQ(old_interface_timing(0x37, hz).retries, 1);
	EXPECT_EQ(old_interface_timing(0x1B, hz).timeout, 15000u);
	EXPECT_EQ(old_interface_timing(0x1B, hz).retries, 5);
}

TEST(SgIoHeader, StatusWordSplit)
{
	sg_io_hdr h{};
	fill_status(h, 0x08070602);
	EXPECT_EQ(h.status, 0x02);
	EXPECT_EQ(h.masked_status, 0x01);
	EXPECT_EQ(h.msg_status, 0x06);
	EXPECT_EQ(h.host_status, 0x07);
	EXPECT_EQ(h.driver_status, 0x08);
	EXPECT_EQ(h.info, SG_INFO_CHECK);
	fill_status(h, 0);
	EXPECT_EQ(h.info, 0u);
	fill_status(h, 0x01); // a status whose masked form is 0
	EXPECT_EQ(h.masked_status, 0);
	EXPECT_EQ(h.info, 0u);
}

TEST(SgIoHeader, VectorShortenedToTheTransfer)
{
	sg_iovec v[3] = {{0x1000, 4096}, {0x3000, 4096}, {0x5000, 4096}};
	EXPECT_EQ(shorten_iov(v, 3, 5000), 2u);
	EXPECT_EQ(v[0].iov_len, 4096u);
	EXPECT_EQ(v[1].iov_len, 904u);
	sg_iovec w[2] = {{0x1000, 4096}, {0x3000, 4096}};
	EXPECT_EQ(shorten_iov(w, 2, 4096), 1u);
	EXPECT_EQ(w[0].iov_len, 4096u);
	sg_iovec u[2] = {{0x1000, 100}, {0x3000, 100}};
	EXPECT_EQ(shorten_iov(u, 2, 500), 2u); // holds less: unchanged
	EXPECT_EQ(u[1].iov_len, 100u);
}

TEST(SgIoHeader, ReservedSizeAndPartitions)
{
	EXPECT_EQ(reserved_size(1 << 30, 1024), 524288);
	EXPECT_EQ(reserved_size(4096, 1024), 4096);
	EXPECT_EQ(reserved_size(-1, 1024), -EINVAL);
	EXPECT_EQ(partition_command(sg_cmd::get_version), partition_answer::allowed);
	EXPECT_EQ(partition_command(sg_cmd::set_reserved_size), partition_answer::allowed);
	EXPECT_EQ(partition_command(sg_cmd::cd_get_capability), partition_answer::refused_quietly);
	EXPECT_EQ(partition_command(sg_cmd::io), partition_answer::refused_unless_rawio);
	EXPECT_EQ(partition_command(sg_cmd::send_command), partition_answer::refused_unless_rawio);
}

TEST(SgIoHeader, CdDirections)
{
	EXPECT_EQ(cgc_to_dxfer(cgc_dir::unknown).dxfer_direction, sg_dxfer::unknown);
	EXPECT_EQ(cgc_to_dxfer(cgc_dir::write).dxfer_direction, sg_dxfer::to_dev);
	EXPECT_EQ(cgc_to_dxfer(cgc_dir::read).dxfer_direction, sg_dxfer::from_dev);
	EXPECT_EQ(cgc_to_dxfer(cgc_dir::none).dxfer_direction, sg_dxfer::none);
	EXPECT_FALSE(cgc_to_dxfer(4).ok);
}

TEST(SgV4Header, Checks)
{
	sg_io_v4 h{};
	h.guard = 'Q';
	EXPECT_EQ(sg_v4_check(h), 0);
	h.subprotocol = SG_V4_SUBPROTOCOL_TRANSPORT;
	EXPECT_EQ(sg_v4_check(h), 0);
	h.subprotocol = 1;
	EXPECT_EQ(sg_v4_check(h), -EINVAL);
	h.subprotocol = 0;
	h.protocol = 1;
	EXPECT_EQ(sg_v4_check(h), -EINVAL);
	h.protocol = 0;
	h.guard = 'P';
	EXPECT_EQ(sg_v4_check(h), -EINVAL);
}

// A command block longer than a request's 16-bit length is refused, not
// sent cut short.
TEST(SgV4Header, CommandBlockFitsTheRequestLength)
{
	static const struct {
		u32 request_len;
		int want;
	} cases[] = {
		{0, 0}, {16, 0}, {32, 0}, {0xffff, 0}, {0x10000, -EINVAL}, {0x10010, -EINVAL}, {0xffffffffu, -EINVAL},
	};
	for (const auto &c : cases) {
		sg_io_v4 h{};
		h.guard = 'Q';
		h.request_len = c.request_len;
		EXPECT_EQ(sg_v4_check(h), c.want) << c.request_len;
	}
}

} // namespace
