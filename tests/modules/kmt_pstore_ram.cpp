// Test module, not a feature: a persistent-store back end that keeps its
// records in a RAM region the boot line reserved (memmap=1M$ADDR), which
// a warm reset of the machine leaves as it was. Registers as "ramtest"
// through pstore_register.
//
// Parameters: region, the region's physical address; crash, when 1, an
// oops right after registering unless the region already holds records
// (the boot after the reset), so that the log is saved and (with
// oops=panic and panic=N) the machine resets.
#include <asm/ioremap.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/pstore.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>

namespace {

unsigned long region;
int crash;
module_param(region, ulong, 0444);
module_param(crash, int, 0444);

constexpr unsigned long REGION_SIZE = 1UL << 20;
constexpr unsigned long SLOT_SIZE = 16 * 1024;
constexpr unsigned long NR_SLOTS = REGION_SIZE / SLOT_SIZE;
constexpr u32 SLOT_MAGIC = 0x52545350; // "PSTR"
constexpr size_t BUF_SIZE = 8000;

// One record in the region; the data follows the header.
struct ram_slot {
	u32 magic;
	u32 type;
	u64 id;
	s32 count;
	u32 part;
	u32 compressed;
	u32 size;
	s64 time_sec;
	u64 reserved[3];
};
static_assert(sizeof(ram_slot) == 64);
static_assert(sizeof(ram_slot) + BUF_SIZE <= SLOT_SIZE);

char *base;
unsigned long read_cursor; // the next slot a loading pass looks at; read_mutex

ram_slot *slot(unsigned long n) { return reinterpret_cast<ram_slot *>(base + n * SLOT_SIZE); }

int ramtest_open(struct pstore_info *)
{
	read_cursor = 0;
	return 0;
}

ssize_t ramtest_read(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time, char **buf,
		     bool *compressed, struct pstore_info *)
{
	for (; read_cursor < NR_SLOTS; read_cursor++) {
		ram_slot *s = slot(read_cursor);
		if (s->magic != SLOT_MAGIC || s->size > BUF_SIZE)
			continue;
		char *copy = static_cast<char *>(kmalloc(s->size ? s->size : 1, GFP_KERNEL));
		if (!copy)
			return -ENOMEM;
		memcpy(copy, s + 1, s->size);
		*id = s->id;
		*type = static_cast<enum pstore_type_id>(s->type);
		*count = s->count;
		time->tv_sec = s->time_sec;
		time->tv_nsec = 0;
		*buf = copy;
		*compressed = s->compressed;
		read_cursor++;
		return static_cast<ssize_t>(s->size);
	}
	return 0;
}

// Runs inside a dump, perhaps in a panic: no allocation, no sleeping.
int ramtest_write_buf(enum pstore_type_id type, enum kmsg_dump_reason, u64 *id, unsigned int part,
		      const char *buf, bool compressed, size_t size, struct pstore_info *)
{
	if (size > BUF_SIZE)
		return -EINVAL;
	for (unsigned long n = 0; n < NR_SLOTS; n++) {
		ram_slot *s = slot(n);
		if (s->magic == SLOT_MAGIC)
			continue;
		s->type = type;
		s->id = n;
		s->count = 0;
		s->part = part;
		s->compressed = compressed;
		s->size = static_cast<u32>(size);
		s->time_sec = get_seconds();
		memcpy(s + 1, buf, size);
		// The record counts only once it is whole.
		__atomic_store_n(&s->magic, SLOT_MAGIC, __ATOMIC_RELEASE);
		*id = n;
		return 0;
	}
	return -ENOSPC;
}

int ramtest_erase(enum pstore_type_id type, u64 id, int, struct timespec, struct pstore_info *)
{
	if (id >= NR_SLOTS)
		return -EINVAL;
	ram_slot *s = slot(id);
	if (s->magic != SLOT_MAGIC || s->type != static_cast<u32>(type))
		return -ENOENT;
	s->magic = 0;
	return 0;
}

char ramtest_buf[BUF_SIZE];

struct pstore_info ramtest_info = {
	.owner = THIS_MODULE,
	.name = "ramtest",
	.buf_lock = __SPIN_LOCK_UNLOCKED(ramtest_info.buf_lock),
	.buf = ramtest_buf,
	.bufsize = BUF_SIZE,
	.read_mutex = {},
	.flags = 0,
	.open = ramtest_open,
	.close = nullptr,
	.read = ramtest_read,
	.write = nullptr,
	.write_buf = ramtest_write_buf,
	.erase = ramtest_erase,
	.data = nullptr,
};

bool region_holds_records()
{
	for (unsigned long n = 0; n < NR_SLOTS; n++) {
		if (slot(n)->magic == SLOT_MAGIC)
			return true;
	}
	return false;
}

int __init kmt_pstore_ram_init(void)
{
	if (!region)
		return -EINVAL;
	base = static_cast<char *>(ioremap_cache(region, REGION_SIZE));
	if (!base)
		return -ENOMEM;
	int err = pstore_register(&ramtest_info);
	if (err) {
		iounmap(base);
		return err;
	}
	if (crash && !region_holds_records()) {
		pr_emerg("kmt_pstore_ram: oopsing on request\n");
		volatile int *nowhere = nullptr;
		*nowhere = 1;
	}
	return 0;
}

} // namespace

module_init(kmt_pstore_ram_init);
