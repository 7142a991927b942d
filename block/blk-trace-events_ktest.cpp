// The block events' records as raw trace reads see them: a request's
// command string right after its __data_loc word, with its whole room
// named and zeroed, a file-system request with no command, and a request
// allocation traced without a bio.
#include <trace/events/block.h>
#include <varno/ktest.h>
#include <varno/ktest_trace_event.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/ring_buffer.h>
#include <varno/smp.h>
#include <varno/string.h>
#include "../kernel/trace/trace.h"

namespace {

// Copies out the last record of `type` on this CPU's buffer (the caller
// keeps preemption off from the firing on), with its length.
template <typename Record>
bool last_record(int type, Record *out, size_t room, unsigned *length)
{
	struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
	bool found = false;
	while (struct ring_buffer_event *event =
		       ring_buffer_consume(buffer, smp_processor_id(), nullptr, nullptr)) {
		auto *rec = static_cast<Record *>(ring_buffer_event_data(event));
		if (rec->ent.type != type)
			continue;
		*length = ring_buffer_event_length(event);
		memcpy(out, rec, *length < room ? *length : room);
		found = true;
	}
	return found;
}

// Leaves stale bytes where this CPU's next record goes: a record of
// `length` bytes filled with 0xa5 and given back at once (the last thing
// reserved, its room is reused), as a wrapped buffer would hold them.
bool leave_stale_bytes(size_t length)
{
	struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
	struct ring_buffer_event *event = ring_buffer_lock_reserve(buffer, length);
	if (!event)
		return false;
	memset(ring_buffer_event_data(event), 0xa5, length);
	ring_buffer_discard_commit(buffer, event);
	return true;
}

} // namespace

KTEST(block_trace_events, pass_through_command_string_names_its_whole_room)
{
	KtestEnabledEvent on("block", "block_rq_issue");
	KT_ASSERT(on.ok());

	// Two trailing zero bytes: the dump is cut short ("... 00 .."), yet
	// the string still owns three bytes per command byte.
	static const unsigned char cdb[16] = {0x88, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0x08, 0, 0};
	struct request rq = {};
	rq.cmd_type = REQ_TYPE_BLOCK_PC;
	rq.cmd = rq.__cmd;
	memcpy(rq.__cmd, cdb, sizeof(cdb));
	rq.cmd_len = 16;
	rq.__data_len = 4096;
	rq.__sector = 1234;

	alignas(8) unsigned char raw[160];
	memset(raw, 0xa5, sizeof(raw));
	unsigned length = 0;
	bool found, stale;
	{
		PreemptDisableGuard on_this_cpu;
		stale = leave_stale_bytes(sizeof(raw));
		trace_block_rq_issue(nullptr, &rq);
		found = last_record(on.type(), reinterpret_cast<block_rq_record *>(raw), sizeof(raw), &length);
	}
	KT_ASSERT(stale);
	KT_ASSERT(found);
	const auto *rec = reinterpret_cast<const block_rq_record *>(raw);
	KT_EXPECT_EQ(rec->cmd, trace_data_loc(60, 48));
	KT_EXPECT(length >= 112);
	KT_EXPECT_EQ(rec->sector, 0u);
	KT_EXPECT_EQ(rec->nr_sector, 0u);
	KT_EXPECT_EQ(rec->bytes, 4096u);
	KT_EXPECT_EQ(rec->dev, 0u);
	const char *text = ftrace_get_str(rec, rec->cmd);
	KT_EXPECT_STREQ(text, "88 00 00 00 00 00 00 00 10 00 00 00 00 08 00 ..");
	// Nothing past the text but zeros, to the end of the string's room.
	for (size_t i = strlen(text); i < 48; i++)
		KT_EXPECT_EQ(raw[60 + i], 0);
	// The reserved size counts the record's tail padding too: those last
	// bytes, after the string's room, are zeroed like the rest.
	for (size_t i = 60 + 48; i < sizeof(block_rq_record) + 48; i++)
		KT_EXPECT_EQ(raw[i], 0);
}

KTEST(block_trace_events, file_system_request_records_no_bytes_and_an_empty_command)
{
	KtestEnabledEvent on("block", "block_rq_issue");
	KT_ASSERT(on.ok());
	struct request rq = {};
	rq.cmd_type = REQ_TYPE_FS;
	rq.cmd = rq.__cmd;
	rq.cmd_flags = REQ_WRITE;
	rq.__data_len = 4096;
	rq.__sector = 1234;

	alignas(8) unsigned char raw[96];
	unsigned length = 0;
	bool found;
	{
		PreemptDisableGuard on_this_cpu;
		trace_block_rq_issue(nullptr, &rq);
		found = last_record(on.type(), reinterpret_cast<block_rq_record *>(raw), sizeof(raw), &length);
	}
	KT_ASSERT(found);
	const auto *rec = reinterpret_cast<const block_rq_record *>(raw);
	KT_EXPECT_EQ(rec->cmd, trace_data_loc(60, 1));
	KT_EXPECT_STREQ(ftrace_get_str(rec, rec->cmd), "");
	KT_EXPECT_EQ(rec->bytes, 0u);
	KT_EXPECT_EQ(rec->sector, 1234u);
	KT_EXPECT_EQ(rec->nr_sector, 8u);
	KT_EXPECT_STREQ(rec->rwbs, "W");
}

KTEST(block_trace_events, request_allocation_without_a_bio_records_zeros)
{
	KtestEnabledEvent on("block", "block_getrq");
	KT_ASSERT(on.ok());
	block_bio_record rec;
	memset(&rec, 0xa5, sizeof(rec));
	unsigned length = 0;
	bool found;
	{
		PreemptDisableGuard on_this_cpu;
		trace_block_getrq(nullptr, nullptr, 1);
		found = last_record(on.type(), &rec, sizeof(rec), &length);
	}
	KT_ASSERT(found);
	KT_EXPECT(length >= sizeof(block_bio_record));
	KT_EXPECT_EQ(rec.dev, 0u);
	KT_EXPECT_EQ(rec.sector, 0u);
	KT_EXPECT_EQ(rec.nr_sector, 0u);
	KT_EXPECT_STREQ(rec.comm, current->comm);
}

KTEST(block_trace_events, requeue_record_places_the_command_after_its_word)
{
	KtestEnabledEvent on("block", "block_rq_requeue");
	KT_ASSERT(on.ok());
	static const unsigned char cdb[6] = {0x12, 0, 0, 0, 0x24, 0};
	struct request rq = {};
	rq.cmd_type = REQ_TYPE_BLOCK_PC;
	rq.cmd = rq.__cmd;
	memcpy(rq.__cmd, cdb, sizeof(cdb));
	rq.cmd_len = 6;
	rq.errors = -5;

	alignas(8) unsigned char raw[96];
	unsigned length = 0;
	bool found;
	{
		PreemptDisableGuard on_this_cpu;
		trace_block_rq_requeue(nullptr, &rq);
		found = last_record(on.type(), reinterpret_cast<block_rq_with_error_record *>(raw), sizeof(raw),
				    &length);
	}
	KT_ASSERT(found);
	const auto *rec = reinterpret_cast<const block_rq_with_error_record *>(raw);
	KT_EXPECT_EQ(rec->cmd, trace_data_loc(44, 18));
	KT_EXPECT(length >= 48 + 18);
	KT_EXPECT_EQ(rec->errors, -5);
	KT_EXPECT_STREQ(ftrace_get_str(rec, rec->cmd), "12 00 00 00 24 00");
}
