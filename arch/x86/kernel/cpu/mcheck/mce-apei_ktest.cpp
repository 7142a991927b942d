// Machine-check records through the persistent error-record store, over a
// stand-in store in memory (QEMU's default machine has none): a record
// written before a panic comes back through /dev/mcelog and is cleared,
// records of other creators stay, and a machine without a store reads as
// an empty one.
#include <acpi/apei.h>
#include <asm/mce.h>
#include <varno/cper.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/mutex.h>
#include <varno/string.h>

#include "mce-internal.h"
#include "mce_apei_rules.h"

using namespace mce_apei_rules;

namespace {

constexpr int SLOTS = 4;
constexpr size_t SLOT_SIZE = 512;

struct Slot {
	bool used;
	u64 id;
	u8 data[SLOT_SIZE];
};

struct StandInStore {
	Slot slots[SLOTS];
	int vanishing_slot; // reads of this slot answer -ENOENT; -1: none
	int clears;
};
StandInStore stand_in;

u32 record_length(const struct cper_record_header *r)
{
	return r->record_length;
}

int stand_in_write(const struct cper_record_header *r)
{
	const u32 len = record_length(r);
	if (len > SLOT_SIZE)
		return -EINVAL;
	for (Slot &s : stand_in.slots) {
		if (!s.used) {
			s.used = true;
			s.id = r->record_id;
			memcpy(s.data, r, len);
			return 0;
		}
	}
	return -ENOSPC;
}

Slot *slot_of(u64 id)
{
	for (Slot &s : stand_in.slots)
		if (s.used && s.id == id)
			return &s;
	return nullptr;
}

ssize_t stand_in_read(u64 id, void *buf, size_t buflen)
{
	Slot *s = slot_of(id);
	if (!s || s - stand_in.slots == stand_in.vanishing_slot)
		return -ENOENT;
	const u32 len = record_length(reinterpret_cast<const struct cper_record_header *>(s->data));
	if (len <= buflen)
		memcpy(buf, s->data, len);
	return len;
}

int stand_in_clear(u64 id)
{
	Slot *s = slot_of(id);
	if (!s)
		return -ENOENT;
	s->used = false;
	stand_in.clears++;
	return 0;
}

int stand_in_count()
{
	int n = 0;
	for (const Slot &s : stand_in.slots)
		n += s.used;
	return n;
}

int stand_in_id_at(int pos, u64 *id)
{
	if (pos >= SLOTS)
		return -ENOENT;
	if (!stand_in.slots[pos].used)
		return 0;
	*id = stand_in.slots[pos].id;
	return 1;
}

constexpr struct erst_store_ops stand_in_ops = {stand_in_write, stand_in_read, stand_in_clear, stand_in_count,
						stand_in_id_at};

// The store, its switch, the device's "store read" mark and the log, as
// the test found them; the stand-in (or none) in their place meanwhile.
class StoreScope {
public:
	explicit StoreScope(const struct erst_store_ops *ops)
		: saved_store_(erst_store), saved_disable_(erst_disable), saved_done_(mce_apei_read_done)
	{
		memset(&stand_in, 0, sizeof(stand_in));
		stand_in.vanishing_slot = -1;
		erst_store = ops;
		erst_disable = 0;
		set_done(0);
		clear_log();
	}
	~StoreScope()
	{
		erst_store = saved_store_;
		erst_disable = saved_disable_;
		set_done(saved_done_);
		clear_log();
	}

private:
	static void set_done(int v)
	{
		MutexGuard guard(mce_chrdev_read_mutex);
		mce_apei_read_done = v;
	}
	static void clear_log()
	{
		memset(mcelog.entry, 0, sizeof(mcelog.entry));
		__atomic_store_n(&mcelog.next, 0u, __ATOMIC_SEQ_CST);
	}
	const struct erst_store_ops *saved_store_;
	int saved_disable_;
	int saved_done_;
};

struct mce read_back[MCE_LOG_LEN];

ssize_t read_mcelog(size_t size)
{
	loff_t off = 0;
	memset(read_back, 0, sizeof(read_back));
	return mce_chrdev_ops.read(nullptr, reinterpret_cast<char *>(read_back), size, &off);
}

struct mce fatal_record(u64 status)
{
	struct mce m = {};
	m.status = status;
	m.bank = 3;
	m.addr = 0x1234000;
	m.mcgstatus = 1;
	return m;
}

// A record of another creator, written straight into the store.
int write_foreign_record()
{
	struct cper_mce_record rcd;
	mce_record_build(&rcd, fatal_record(1), cper_next_record_id());
	rcd.hdr.creator_id.b[0] ^= 0xff;
	return erst_write(&rcd.hdr);
}

} // namespace

namespace {

// The device reads into kernel memory, so it runs with the kernel's
// address limit.
void stored_record_reads(struct ktest *__kt, void *)
{
	KT_ASSERT_EQ(write_foreign_record(), 0);
	struct mce m = fatal_record(0xbe00000000000135ULL);
	KT_ASSERT_EQ(apei_write_mce(&m), 0);
	KT_EXPECT_EQ(apei_check_mce(), 2); // every record counts

	// The stored record as the next boot finds it.
	const struct cper_record_header *hdr = reinterpret_cast<const struct cper_record_header *>(stand_in.slots[1].data);
	KT_EXPECT_EQ(hdr->record_length, MCE_RECORD_LENGTH);
	KT_EXPECT(guid_equal(hdr->creator_id, CPER_CREATOR_VARNO));
	KT_EXPECT_EQ(hdr->flags, CPER_HW_ERROR_FLAGS_PREVERR);

	// The first read gives the stored record alone, and clears it.
	KT_ASSERT_EQ(read_mcelog(sizeof(struct mce)), static_cast<ssize_t>(sizeof(struct mce)));
	KT_EXPECT_EQ(read_back[0].status, m.status);
	KT_EXPECT_EQ(read_back[0].addr, m.addr);
	KT_EXPECT_EQ(read_back[0].bank, m.bank);
	KT_EXPECT_EQ(stand_in.clears, 1);
	KT_EXPECT(!stand_in.slots[1].used);
	KT_EXPECT(stand_in.slots[0].used); // the other creator's stays

	// Then the store has none of ours: reading goes on with the log.
	KT_EXPECT_EQ(read_mcelog(sizeof(read_back)), 0);
	KT_EXPECT_EQ(mce_apei_read_done, 1);
	KT_EXPECT_EQ(apei_check_mce(), 1);
}

} // namespace

KTEST(mce_apei, a_stored_record_is_read_back_through_mcelog_and_cleared)
{
	StoreScope scope(&stand_in_ops);
	ktest_run_in_process(__kt, stored_record_reads, nullptr, true);
}

KTEST(mce_apei, reading_passes_over_records_cleared_meanwhile_and_others)
{
	StoreScope scope(&stand_in_ops);
	struct mce first = fatal_record(0xb000000000000001ULL);
	struct mce second = fatal_record(0xb000000000000002ULL);
	KT_ASSERT_EQ(write_foreign_record(), 0);
	KT_ASSERT_EQ(apei_write_mce(&first), 0);
	KT_ASSERT_EQ(apei_write_mce(&second), 0);
	stand_in.vanishing_slot = 1; // another reader cleared it meanwhile

	struct mce m;
	u64 id = 0;
	KT_ASSERT_EQ(apei_read_mce(&m, &id), static_cast<ssize_t>(sizeof(struct mce)));
	KT_EXPECT_EQ(m.status, second.status);
	KT_EXPECT_EQ(id, stand_in.slots[2].id);
	KT_EXPECT_EQ(apei_clear_mce(id), 0);
	stand_in.vanishing_slot = -1;
	KT_ASSERT_EQ(apei_read_mce(&m, &id), static_cast<ssize_t>(sizeof(struct mce)));
	KT_EXPECT_EQ(m.status, first.status);
	KT_EXPECT_EQ(apei_clear_mce(id), 0);
	KT_EXPECT_EQ(apei_read_mce(&m, &id), 0);
}

namespace {

void storeless_reads(struct ktest *__kt, void *)
{
	struct mce m = fatal_record(0xb000000000000003ULL);
	u64 id;
	KT_EXPECT_EQ(apei_write_mce(&m), -ENODEV);
	KT_EXPECT_EQ(apei_read_mce(&m, &id), static_cast<ssize_t>(-ENODEV));
	KT_EXPECT_EQ(apei_check_mce(), -ENODEV);
	KT_EXPECT_EQ(apei_clear_mce(1), -ENODEV);
	struct mce live = fatal_record(0x9000000000000004ULL);
	mce_log(&live);
	KT_ASSERT_EQ(read_mcelog(sizeof(read_back)), static_cast<ssize_t>(sizeof(struct mce)));
	KT_EXPECT_EQ(read_back[0].status, live.status);
}

} // namespace

KTEST(mce_apei, without_a_store_every_call_answers_no_device_and_mcelog_reads_the_log)
{
	StoreScope scope(nullptr);
	ktest_run_in_process(__kt, storeless_reads, nullptr, true);
}

KTEST(mce_apei, the_store_refuses_what_is_not_an_error_record)
{
	StoreScope scope(&stand_in_ops);
	struct cper_mce_record rcd;
	mce_record_build(&rcd, fatal_record(1), 7);
	rcd.hdr.signature[0] = 'X';
	KT_EXPECT_EQ(erst_write(&rcd.hdr), -EINVAL);
	KT_EXPECT_EQ(apei_check_mce(), 0);
	// A switched-off store is no store.
	erst_disable = 1;
	KT_EXPECT_EQ(erst_get_record_count(), -ENODEV);
}

KTEST(mce_apei, a_firmware_memory_error_is_logged_as_a_bank_1_record)
{
	StoreScope scope(&stand_in_ops);
	struct cper_sec_mem_err err = {};
	err.physical_addr = 0xabc000;
	apei_mce_report_mem_error(2, &err); // no valid address: nothing
	KT_EXPECT_EQ(__atomic_load_n(&mcelog.next, __ATOMIC_SEQ_CST), 0u);
	const struct {
		int sev;
		u64 status;
	} cases[] = {{1, 0x940000000000009fULL}, {2, 0xb40000000000009fULL}, {3, 0xb60000000000009fULL}};
	err.validation_bits = CPER_MEM_VALID_PA;
	for (const auto &c : cases) {
		apei_mce_report_mem_error(c.sev, &err);
		const unsigned int n = __atomic_load_n(&mcelog.next, __ATOMIC_SEQ_CST);
		KT_ASSERT(n >= 1u);
		const struct mce &m = mcelog.entry[n - 1];
		KT_EXPECT_EQ(m.bank, 1);
		KT_EXPECT_EQ(m.status, c.status);
		KT_EXPECT_EQ(m.addr, err.physical_addr);
	}
}
