// tblk's SCSI command responder. A tblk disk answers the packet requests
// that SG_IO and bsg send it as a small direct-access device would:
// INQUIRY, TEST UNIT READY, READ CAPACITY (10) and (16), READ and WRITE
// (10) and (16), REQUEST SENSE, MODE SENSE (6) and SYNCHRONIZE CACHE; any
// other opcode ends with CHECK CONDITION and ILLEGAL REQUEST sense. Not a
// model of any real target beyond what those commands need.
#include <varno/tblk_scsi.h>

#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mm.h>
#include <varno/string.h>

namespace {

enum class opcode : u8 {
	test_unit_ready = 0x00,
	request_sense = 0x03,
	inquiry = 0x12,
	mode_sense_6 = 0x1A,
	read_capacity_10 = 0x25,
	read_10 = 0x28,
	write_10 = 0x2A,
	synchronize_cache_10 = 0x35,
	read_16 = 0x88,
	write_16 = 0x8A,
	synchronize_cache_16 = 0x91,
	service_action_in_16 = 0x9E,
};
constexpr u8 kReadCapacity16 = 0x10; // service action of SERVICE ACTION IN (16)

constexpr unsigned int kSenseLen = 18; // fixed-format sense
constexpr u8 kSenseFixedCurrent = 0x70;
constexpr unsigned int kInquiryLen = 36;
constexpr u8 kCachingPage = 0x08;
constexpr u8 kAllPages = 0x3F;

u32 get_be(const u8 *p, unsigned int n)
{
	u32 v = 0;
	for (unsigned int i = 0; i < n; i++)
		v = (v << 8) | p[i];
	return v;
}
u64 get_be64(const u8 *p) { return (static_cast<u64>(get_be(p, 4)) << 32) | get_be(p + 4, 4); }
void put_be(u8 *p, u64 v, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		p[i] = static_cast<u8>(v >> (8 * (n - 1 - i)));
}

struct outcome {
	u8 key;
	u8 asc;
};
constexpr outcome kGood = {0, 0};

// Walks the request's data segments: a flat cursor over its bytes.
class data_cursor {
public:
	explicit data_cursor(struct request *rq) : rq_(rq) {}

	// Calls fn(page, offset, len) over the next `len` bytes, piece by piece; stops
	// at the first error or when the segments end. The bytes done.
	template <typename Fn> unsigned int walk(unsigned int len, Fn fn, int *err)
	{
		unsigned int done = 0;
		unsigned int skip = pos_;
		struct req_iterator iter;
		struct bio_vec bv;
		rq_for_each_segment(bv, rq_, iter) {
			if (done == len)
				break;
			if (skip >= bv.bv_len) {
				skip -= bv.bv_len;
				continue;
			}
			unsigned int n = min(bv.bv_len - skip, len - done);
			*err = fn(bv.bv_page, bv.bv_offset + skip, n);
			skip = 0;
			if (*err)
				break;
			done += n;
		}
		pos_ += done;
		return done;
	}

	unsigned int done() const { return pos_; }

private:
	struct request *rq_;
	unsigned int pos_ = 0;
};

// Copies a reply of `len` bytes (cut to the allocation length and the
// buffer) into the request's data.
unsigned int reply(struct request *rq, const u8 *data, unsigned int len, unsigned int alloc)
{
	if (rq_data_dir(rq) == WRITE)
		return 0;
	data_cursor c(rq);
	int err = 0;
	unsigned int n = min(len, alloc);
	const u8 *p = data;
	c.walk(n, [&p](struct page *page, unsigned int off, unsigned int m) {
		memcpy(static_cast<char *>(page_address(page)) + off, p, m);
		p += m;
		return 0;
	}, &err);
	return c.done();
}

unsigned int inquiry(struct request *rq, const u8 *cdb, outcome *o)
{
	u8 buf[kInquiryLen] = {};
	unsigned int alloc = get_be(cdb + 3, 2);
	if (cdb[1] & 1) {
		// Vital product data: only the list of supported pages.
		if (cdb[2] != 0) {
			*o = {TBLK_SENSE_ILLEGAL_REQUEST, TBLK_ASC_INVALID_FIELD};
			return 0;
		}
		u8 vpd[5] = {0, 0, 0, 1, 0};
		return reply(rq, vpd, sizeof(vpd), alloc);
	}
	if (cdb[2]) {
		*o = {TBLK_SENSE_ILLEGAL_REQUEST, TBLK_ASC_INVALID_FIELD};
		return 0;
	}
	buf[0] = 0x00; // direct-access block device
	buf[2] = 0x05; // version
	buf[3] = 0x02; // response data format
	buf[4] = kInquiryLen - 5;
	memcpy(buf + 8, "VARNO   ", 8);
	memcpy(buf + 16, "tblk RAM disk   ", 16);
	memcpy(buf + 32, "0001", 4);
	return reply(rq, buf, sizeof(buf), alloc);
}

unsigned int mode_sense(struct request *rq, const u8 *cdb, const struct tblk_scsi_target *t, outcome *o)
{
	u8 page = cdb[2] & 0x3f;
	bool dbd = cdb[1] & 0x08;
	if (page != kAllPages && page != kCachingPage) {
		*o = {TBLK_SENSE_ILLEGAL_REQUEST, TBLK_ASC_INVALID_FIELD};
		return 0;
	}
	u8 buf[4 + 8 + 20] = {};
	unsigned int len = 4;
	buf[2] = t->read_only ? 0x80 : 0; // write protected
	if (!dbd) {
		buf[3] = 8;
		u64 blocks = t->capacity_sectors / (t->logical_block_size / 512);
		put_be(buf + len, blocks > 0xffffff ? 0xffffff : blocks, 4);
		put_be(buf + len + 4, t->logical_block_size, 4);
		len += 8;
	}
	buf[len] = kCachingPage;
	buf[len + 1] = 18;
	buf[len + 2] = t->write_cache ? 0x04 : 0; // write cache enabled
	len += 20;
	buf[0] = static_cast<u8>(len - 1);
	return reply(rq, buf, len, cdb[4]);
}

unsigned int read_capacity(struct request *rq, const struct tblk_scsi_target *t, bool sixteen, unsigned int alloc)
{
	u64 blocks = t->capacity_sectors / (t->logical_block_size / 512);
	u64 last = blocks ? blocks - 1 : 0;
	u8 buf[32] = {};
	if (!sixteen) {
		put_be(buf, last > 0xffffffffULL ? 0xffffffffULL : last, 4);
		put_be(buf + 4, t->logical_block_size, 4);
		return reply(rq, buf, 8, 8);
	}
	put_be(buf, last, 8);
	put_be(buf + 8, t->logical_block_size, 4);
	return reply(rq, buf, sizeof(buf), alloc);
}

unsigned int read_write(struct request *rq, const struct tblk_scsi_target *t, u64 lba, u32 count, bool write,
			outcome *o)
{
	u64 blocks = t->capacity_sectors / (t->logical_block_size / 512);
	if (lba > blocks || count > blocks - lba) {
		*o = {TBLK_SENSE_ILLEGAL_REQUEST, TBLK_ASC_LBA_OUT_OF_RANGE};
		return 0;
	}
	if (write && t->read_only) {
		*o = {TBLK_SENSE_DATA_PROTECT, TBLK_ASC_WRITE_PROTECTED};
		return 0;
	}
	u64 bytes = static_cast<u64>(count) * t->logical_block_size;
	// The data must flow the way the command says.
	if (blk_rq_bytes(rq) && (rq_data_dir(rq) == WRITE) != write) {
		*o = {TBLK_SENSE_ILLEGAL_REQUEST, TBLK_ASC_INVALID_FIELD};
		return 0;
	}
	unsigned int len = static_cast<unsigned int>(min(bytes, static_cast<u64>(blk_rq_bytes(rq))));
	u64 pos = lba * t->logical_block_size;
	data_cursor c(rq);
	int err = 0;
	c.walk(len, [&](struct page *page, unsigned int off, unsigned int n) {
		int r = t->rw(t->ctx, pos, page, off, n, write);
		pos += n;
		return r;
	}, &err);
	if (err)
		*o = {TBLK_SENSE_MEDIUM_ERROR, 0x11}; // unrecovered read error
	return c.done();
}

} // namespace

extern "C" int tblk_scsi_execute(struct request *rq, const struct tblk_scsi_target *t)
{
	const u8 *cdb = rq->cmd;
	outcome o = kGood;
	unsigned int done = 0;
	switch (static_cast<opcode>(cdb[0])) {
	case opcode::test_unit_ready:
		break;
	case opcode::request_sense: {
		// Nothing is pending: "no sense".
		u8 sense[kSenseLen] = {kSenseFixedCurrent, 0, 0, 0, 0, 0, 0, kSenseLen - 8};
		done = reply(rq, sense, sizeof(sense), cdb[4]);
		break;
	}
	case opcode::inquiry:
		done = inquiry(rq, cdb, &o);
		break;
	case opcode::mode_sense_6:
		done = mode_sense(rq, cdb, t, &o);
		break;
	case opcode::read_capacity_10:
		done = read_capacity(rq, t, false, 8);
		break;
	case opcode::service_action_in_16:
		if ((cdb[1] & 0x1f) != kReadCapacity16) {
			o = {TBLK_SENSE_ILLEGAL_REQUEST, TBLK_ASC_INVALID_FIELD};
			break;
		}
		done = read_capacity(rq, t, true, get_be(cdb + 10, 4));
		break;
	case opcode::read_10:
	case opcode::write_10:
		done = read_write(rq, t, get_be(cdb + 2, 4), get_be(cdb + 7, 2), cdb[0] == 0x2A, &o);
		break;
	case opcode::read_16:
	case opcode::write_16:
		done = read_write(rq, t, get_be64(cdb + 2), get_be(cdb + 10, 4), cdb[0] == 0x8A, &o);
		break;
	case opcode::synchronize_cache_10:
	case opcode::synchronize_cache_16:
		if (t->flush)
			t->flush(t->ctx);
		break;
	default:
		o = {TBLK_SENSE_ILLEGAL_REQUEST, TBLK_ASC_INVALID_OPCODE};
		break;
	}
	rq->resid_len = blk_rq_bytes(rq) - done;
	if (!o.key) {
		rq->errors = 0;
		return 0;
	}
	rq->errors = TBLK_STATUS_CHECK_CONDITION;
	if (rq->sense) {
		u8 *sense = static_cast<u8 *>(rq->sense);
		memset(sense, 0, kSenseLen);
		sense[0] = kSenseFixedCurrent;
		sense[2] = o.key;
		sense[7] = kSenseLen - 8;
		sense[12] = o.asc;
		rq->sense_len = kSenseLen;
	}
	return -EIO;
}
EXPORT_SYMBOL(tblk_scsi_execute);
