// Block tracing's text on the running kernel: the operation letters and
// command dumps of the block events, and the lines the "blk" tracer prints
// for its records.
#include <varno/blkdev.h>
#include <varno/blktrace.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/trace_seq.h>
#include "trace.h"
#include "trace_iterator.h"

KTEST(blktrace, operation_letters_and_command_dumps)
{
	static const struct {
		u64 rw;
		int bytes;
		const char *want;
	} cases[] = {
		{REQ_WRITE, 4096, "W"},
		{0, 4096, "R"},
		{0, 0, "N"},
		{REQ_FLUSH | REQ_WRITE | REQ_FUA | REQ_SYNC, 0, "FWFS"},
		{REQ_DISCARD, 4096, "D"},
		{REQ_DISCARD | REQ_WRITE, 4096, "W"},
		{REQ_DISCARD | REQ_SECURE, 4096, "DE"},
		{REQ_RAHEAD | REQ_META, 4096, "RAM"},
	};
	for (const auto &c : cases) {
		char rwbs[RWBS_LEN];
		blk_fill_rwbs(rwbs, c.rw, c.bytes);
		KT_EXPECT(!strcmp(rwbs, c.want));
	}

	static const struct {
		unsigned char cmd[BLK_MAX_CDB];
		unsigned short len;
		const char *want;
	} cmds[] = {
		{{0x12, 0, 0, 0, 0x24, 0}, 6, "12 00 00 00 24 00"},
		{{0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, "28 00 .."},
		{{0, 0}, 2, "00 .."},
		{{0x00}, 1, "00"},
	};
	struct request rq = {};
	rq.cmd_type = REQ_TYPE_BLOCK_PC;
	for (const auto &c : cmds) {
		char buf[3 * BLK_MAX_CDB];
		rq.cmd = const_cast<unsigned char *>(c.cmd);
		rq.cmd_len = c.len;
		blk_dump_cmd(buf, &rq);
		KT_EXPECT(!strcmp(buf, c.want));
	}
	rq.cmd_type = REQ_TYPE_FS;
	char buf[8] = "x";
	blk_dump_cmd(buf, &rq);
	KT_EXPECT(!strcmp(buf, ""));
}

namespace {

constexpr u32 dev_8_0 = 8u << 20;

struct ktest_blk_record {
	alignas(8) struct blk_io_trace t;
	unsigned char pdu[32];
};

// The default line of one record, after the context columns.
bool line_is(ktest_blk_record *rec, const char *want)
{
	static struct trace_iterator iter;
	memset(&iter, 0, sizeof(iter));
	trace_seq_init(&iter.seq);
	auto *ent = reinterpret_cast<struct trace_entry *>(&rec->t);
	ent->type = TRACE_BLK;
	ent->pid = 0; // named "<idle>"
	iter.ent = ent;
	iter.ent_size = static_cast<int>(sizeof(rec->t) + rec->t.pdu_len);
	struct trace_event *event = ftrace_find_event(TRACE_BLK);
	if (!event || event->funcs->trace(&iter, 0, event) != TRACE_TYPE_HANDLED)
		return false;
	const size_t len = strlen(want);
	const bool ok = iter.seq.len == len && !memcmp(iter.seq.buffer, want, len);
	if (!ok)
		printk(KERN_INFO "blktrace ktest: got \"%.*s\", expected \"%s\"\n", static_cast<int>(iter.seq.len),
		       iter.seq.buffer, want);
	return ok;
}

ktest_blk_record record(u32 action, u64 sector, u32 bytes, u16 error = 0)
{
	ktest_blk_record r = {};
	r.t.action = action;
	r.t.sector = sector;
	r.t.bytes = bytes;
	r.t.error = error;
	r.t.device = dev_8_0;
	return r;
}

} // namespace

KTEST(blktrace, tracer_lines_of_each_kind)
{
	constexpr u32 write = BLK_TC_ACT(BLK_TC_WRITE);
	ktest_blk_record r = record(BLK_TA_QUEUE | write, 2048, 4096);
	KT_EXPECT(line_is(&r, "  8,0    Q   W 2048 + 8 [<idle>]\n"));
	r = record(BLK_TA_COMPLETE | write, 2048, 4096, 5);
	KT_EXPECT(line_is(&r, "  8,0    C   W 2048 + 8 [5]\n"));
	r = record(BLK_TA_COMPLETE, 2048, 0, 0);
	KT_EXPECT(line_is(&r, "  8,0    C   N 2048 [0]\n"));
	r = record(BLK_TA_PLUG, 0, 0);
	KT_EXPECT(line_is(&r, "  8,0    P   N [<idle>]\n"));
	r = record(BLK_TA_ISSUE | BLK_TC_ACT(BLK_TC_SYNC) | BLK_TC_ACT(BLK_TC_FUA) | write, 8, 512);
	KT_EXPECT(line_is(&r, "  8,0    D WFS 8 + 1 [<idle>]\n"));

	// Abort and driver data have no text of their own.
	r = record(BLK_TA_ABORT, 0, 0);
	KT_EXPECT(line_is(&r, "Unknown action 10\n"));
	r = record(BLK_TA_DRV_DATA, 0, 0);
	KT_EXPECT(line_is(&r, "Unknown action 11\n"));

	// Payloads: the depth, the split point, the remap record, a command.
	r = record(BLK_TA_UNPLUG_IO, 0, 0);
	r.t.pdu_len = 8;
	r.pdu[7] = 3;
	KT_EXPECT(line_is(&r, "  8,0    U   N [<idle>] 3\n"));
	r = record(BLK_TA_SPLIT | write, 100, 4096);
	r.t.pdu_len = 8;
	r.pdu[7] = 104;
	KT_EXPECT(line_is(&r, "  8,0    X   W 100 / 104 [<idle>]\n"));
	r = record(BLK_TA_REMAP | write, 2056, 4096);
	const struct blk_io_trace_remap remap = {__builtin_bswap32(dev_8_0 | 1), __builtin_bswap32(dev_8_0),
						 __builtin_bswap64(8)};
	memcpy(r.pdu, &remap, sizeof(remap));
	r.t.pdu_len = sizeof(remap);
	KT_EXPECT(line_is(&r, "  8,0    A   W 2056 + 8 <- (8,1) 8\n"));
	r = record(BLK_TA_ISSUE | BLK_TC_ACT(BLK_TC_PC), 0, 36);
	r.t.pdu_len = 16;
	r.pdu[0] = 0x12;
	r.pdu[1] = 1;
	r.pdu[2] = 2;
	r.pdu[3] = 3;
	KT_EXPECT(line_is(&r, "  8,0    D   R 36 (12 01 02 03 00 ..) [<idle>]\n"));
	r = record(BLK_TA_COMPLETE | BLK_TC_ACT(BLK_TC_PC), 0, 0, 2);
	r.t.pdu_len = 2;
	r.pdu[0] = 0x12;
	KT_EXPECT(line_is(&r, "  8,0    C   N (12 00) [2]\n"));

	// A message note.
	r = record(BLK_TN_MESSAGE, 0, 0);
	memcpy(r.pdu, "hello", 5);
	r.t.pdu_len = 5;
	KT_EXPECT(line_is(&r, "  8,0    m   N hello\n"));
}
