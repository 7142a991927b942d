// The EFI boot set-up as the kernel holds it after an EFI boot (the flags
// and the system table copy; the memory map itself is given back with the
// boot-services memory before these tests run), the memory-map queries on
// a made-up map, and the variable-store reserve against a firmware
// stand-in.
#include <asm/efi_rules.h>
#include <asm/page.h>
#include <varno/efi.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/string.h>

namespace {

bool booted_by_efi()
{
	return efi_enabled(EFI_BOOT);
}

} // namespace

KTEST(efi, flags_follow_the_boot)
{
	if (!booted_by_efi()) {
		KT_EXPECT(!efi_enabled(EFI_MEMMAP));
		KT_EXPECT(!efi_enabled(EFI_SYSTEM_TABLES));
		KT_EXPECT_EQ(efi_mem_type(0x100000), 0u);
		KT_SKIP("not booted by EFI");
	}
	KT_EXPECT(efi_enabled(EFI_64BIT));
	KT_EXPECT(efi_enabled(EFI_SYSTEM_TABLES));
	KT_EXPECT(efi_runtime_supported());
	// "noefi" leaves the runtime services and the memory map alone.
	KT_EXPECT_EQ(efi_enabled(EFI_RUNTIME_SERVICES), !disable_runtime);
	if (disable_runtime)
		KT_EXPECT(!efi_enabled(EFI_MEMMAP) && !memmap.map);
	// The kernel's copy until virtual mode, the firmware's own table
	// through its mapping after.
	KT_ASSERT(efi.systab != nullptr);
	KT_EXPECT_EQ(efi.systab->hdr.signature, EFI_SYSTEM_TABLE_SIGNATURE);
	KT_EXPECT_EQ(efi_systab.hdr.signature, EFI_SYSTEM_TABLE_SIGNATURE);
	KT_EXPECT((efi_systab.hdr.revision >> 16) >= 1u);
	KT_EXPECT(efi.runtime != 0);
	KT_EXPECT_EQ(efi.runtime, static_cast<unsigned long>(efi_systab.runtime));
	KT_EXPECT(efi_phys.systab != nullptr);
}

namespace {

// A made-up memory map of descriptors 48 bytes apart, put in place of the
// kernel's for one test with the map flag set.
class MadeUpMap {
public:
	MadeUpMap() : saved_(memmap), had_flag_(efi_enabled(EFI_MEMMAP))
	{
		memset(bytes_, 0xcc, sizeof(bytes_));
		put(0, EFI_CONVENTIONAL_MEMORY, 0x100000, 16, EFI_MEMORY_WB);
		put(1, EFI_RUNTIME_SERVICES_CODE, 0x200000, 2, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
		put(2, EFI_MEMORY_MAPPED_IO, 0xfec00000, 1, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC);
		memmap.map = bytes_;
		memmap.map_end = bytes_ + sizeof(bytes_);
		memmap.nr_map = NR;
		memmap.desc_size = DESC_SIZE;
		efi_set_flag(EFI_MEMMAP);
	}
	~MadeUpMap()
	{
		memmap = saved_;
		if (!had_flag_)
			__atomic_fetch_and(&efi.flags, ~(1UL << EFI_MEMMAP), __ATOMIC_RELAXED);
	}

private:
	static constexpr int NR = 3;
	static constexpr unsigned long DESC_SIZE = 48;
	void put(int i, u32 type, u64 start, u64 pages, u64 attr)
	{
		efi_memory_desc_t md{type, 0, start, 0, pages, attr};
		memcpy(bytes_ + i * DESC_SIZE, &md, sizeof(md));
	}
	u8 bytes_[NR * DESC_SIZE];
	struct efi_memory_map saved_;
	bool had_flag_;
};

} // namespace

KTEST(efi, queries_step_by_the_descriptor_size)
{
	MadeUpMap map;
	const struct {
		unsigned long addr;
		u32 type;
		u64 attr;
	} cases[] = {
		{0xfffff, 0, 0},
		{0x100000, EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_WB},
		{0x10ffff, EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_WB},
		{0x110000, 0, 0},
		{0x201fff, EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB},
		{0xfec00800, EFI_MEMORY_MAPPED_IO, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC},
		{0xfec01000, 0, 0},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(efi_mem_type(c.addr), c.type);
		KT_EXPECT_EQ(efi_mem_attributes(c.addr), c.attr);
	}
	// Without the map flag nothing is answered.
	__atomic_fetch_and(&efi.flags, ~(1UL << EFI_MEMMAP), __ATOMIC_RELAXED);
	KT_EXPECT_EQ(efi_mem_type(0x100000), 0u);
	KT_EXPECT_EQ(efi_mem_attributes(0x100000), 0u);
}

namespace {

// A variable store of remaining bytes, counting the firmware's calls.
u64 store_remaining;
u64 store_after_gc;
int queries, writes;

efi_status_t fake_query(u32, u64 *storage, u64 *remaining, u64 *max)
{
	queries++;
	*storage = 64 * 1024;
	*remaining = store_remaining;
	*max = 32 * 1024;
	return EFI_SUCCESS;
}

efi_status_t fake_set(efi_char16_t *name, efi_guid_t *vendor, u32 attr, unsigned long size, void *)
{
	writes++;
	const efi_char16_t dummy[] = {'D', 'U', 'M', 'M', 'Y', 0};
	if (memcmp(name, dummy, sizeof(dummy)) || !efi_guidcmp_equal(*vendor, EFI_DUMMY_GUID) || attr != 7)
		return EFI_INVALID_PARAMETER;
	if (size)
		store_remaining = store_after_gc;
	return EFI_OUT_OF_RESOURCES;
}

// Puts the stand-ins in the runtime slots for one test, and back after.
class FakeStore {
public:
	FakeStore(u64 remaining, u64 after_gc)
		: query_(efi.query_variable_info), set_(efi.set_variable), paranoia_(efi_no_storage_paranoia)
	{
		store_remaining = remaining;
		store_after_gc = after_gc;
		queries = writes = 0;
		efi.query_variable_info = fake_query;
		efi.set_variable = fake_set;
		efi_no_storage_paranoia = false;
	}
	~FakeStore()
	{
		efi.query_variable_info = query_;
		efi.set_variable = set_;
		efi_no_storage_paranoia = paranoia_;
	}

private:
	efi_query_variable_info_t *query_;
	efi_set_variable_t *set_;
	bool paranoia_;
};

} // namespace

KTEST(efi, variable_store_keeps_its_reserve)
{
	constexpr u32 nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
	{
		// Exactly 5120 bytes left: passes with one query.
		FakeStore store(10240, 10240);
		KT_EXPECT_EQ(efi_query_variable_store(nv, 5120), EFI_SUCCESS);
		KT_EXPECT_EQ(queries, 1);
		KT_EXPECT_EQ(writes, 0);
	}
	{
		// 5119 left: the dummy write, a second query, still short.
		FakeStore store(10240, 10240);
		KT_EXPECT_EQ(efi_query_variable_store(nv, 5121), EFI_OUT_OF_RESOURCES);
		KT_EXPECT_EQ(queries, 2);
		KT_EXPECT_EQ(writes, 1);
	}
	{
		// The firmware collected garbage: the write may go ahead.
		FakeStore store(10240, 20480);
		KT_EXPECT_EQ(efi_query_variable_store(nv, 5121), EFI_SUCCESS);
		KT_EXPECT_EQ(queries, 2);
	}
	{
		// Volatile variables are not checked; the check can be switched off.
		FakeStore store(100, 100);
		KT_EXPECT_EQ(efi_query_variable_store(EFI_VARIABLE_BOOTSERVICE_ACCESS, 5000), EFI_SUCCESS);
		KT_EXPECT_EQ(queries, 0);
		efi_no_storage_paranoia = true;
		KT_EXPECT_EQ(efi_query_variable_store(nv, 50), EFI_SUCCESS);
		KT_EXPECT_EQ(writes, 0);
	}
}
