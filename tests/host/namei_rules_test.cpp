// The permission decision (mode bits by owner, group and others, with the
// DAC capability overrides) and the length rules of the path-name copy.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../../fs/namei_rules.h"

namespace {

using namei_rules::mode_permission;

constexpr int R = 4, W = 2, X = 1;
constexpr unsigned REG = 0100000, DIR = 0040000, FIFO = 0010000;

enum Who { OWNER, GROUP, OTHER };

int check(unsigned mode, Who who, int mask, bool dac_override = false, bool read_search = false,
	  std::vector<int> *asked = nullptr)
{
	return mode_permission(
		mode, who == OWNER, [&] { return who == GROUP; }, mask,
		[&](int cap) {
			if (asked)
				asked->push_back(cap);
			return cap == 1 ? dac_override : cap == 2 ? read_search : false;
		});
}

struct Row {
	unsigned mode;
	Who who;
	int mask;
	bool dac_override, read_search;
	int expect;
};

TEST(NameiPermission, Table)
{
	const Row rows[] = {
		// The owner uses the owner bits only, even when others may more.
		{REG | 0644, OWNER, R | W, false, false, 0},
		{REG | 0644, OWNER, X, false, false, -EACCES},
		{REG | 0077, OWNER, R, false, false, -EACCES},
		{REG | 0077, GROUP, R, false, false, 0},
		{REG | 0077, OTHER, R | W | X, false, false, 0},
		// The group its bits, others theirs.
		{REG | 0640, GROUP, R, false, false, 0},
		{REG | 0640, GROUP, W, false, false, -EACCES},
		{REG | 0604, GROUP, R, false, false, -EACCES},
		{REG | 0604, OTHER, R, false, false, 0},
		{REG | 0600, OTHER, R, false, false, -EACCES},
		// Bits outside read, write and execute are not asked of the mode.
		{REG | 0600, OWNER, R | 0x20, false, false, 0},
		{REG | 0, OWNER, 0x20, false, false, 0},
		// DAC override: everything on a file, except executing one with
		// no execute bit at all.
		{REG | 0000, OTHER, R | W, true, false, 0},
		{REG | 0000, OTHER, X, true, false, -EACCES},
		{REG | 0001, OWNER, X, true, false, 0},
		{REG | 0100, OTHER, X, true, false, 0},
		// Read-search: reading any file, never writing or executing.
		{REG | 0000, OTHER, R, false, true, 0},
		{REG | 0000, OTHER, W, false, true, -EACCES},
		{REG | 0000, OTHER, R | W, false, true, -EACCES},
		{REG | 0000, OTHER, X, false, true, -EACCES},
		{REG | 0111, OTHER, R | X, false, true, -EACCES},
		// Directories: override grants all; read-search grants reading and
		// searching but not writing.
		{DIR | 0000, OTHER, X, true, false, 0},
		{DIR | 0000, OTHER, W | X, true, false, 0},
		{DIR | 0000, OTHER, R | X, false, true, 0},
		{DIR | 0000, OTHER, W | X, false, true, -EACCES},
		{DIR | 0700, OTHER, X, false, false, -EACCES},
		{DIR | 0701, OTHER, X, false, false, 0},
		// A fifo is a plain non-directory.
		{FIFO | 0620, GROUP, W, false, false, 0},
		{FIFO | 0600, OTHER, W, false, true, -EACCES},
	};
	for (const Row &r : rows)
		EXPECT_EQ(check(r.mode, r.who, r.mask, r.dac_override, r.read_search), r.expect)
			<< std::oct << "mode " << r.mode << " who " << r.who << " mask " << r.mask << " caps "
			<< r.dac_override << r.read_search;
}

TEST(NameiPermission, CapabilitiesAskedOnlyWhenBitsRefuse)
{
	std::vector<int> asked;
	EXPECT_EQ(check(REG | 0644, OWNER, R, true, true, &asked), 0);
	EXPECT_TRUE(asked.empty());
	EXPECT_EQ(check(REG | 0000, OTHER, R, false, true, &asked), 0);
	EXPECT_EQ(asked, (std::vector<int>{1, 2}));
	asked.clear();
	// Executing a file with no execute bit: override is not even asked.
	EXPECT_EQ(check(REG | 0000, OTHER, X, true, true, &asked), -EACCES);
	EXPECT_TRUE(asked.empty());
}

TEST(NameiPermission, OwnerNeverAsksGroup)
{
	bool asked = false;
	EXPECT_EQ(mode_permission(
			  REG | 0070, true, [&] { asked = true; return true; }, R, [](int) { return false; }),
		  -EACCES);
	EXPECT_FALSE(asked);
}

// A filename record of the kernel's size: 32 bytes, so 4064 are embedded.
struct FakeName {
	const char *name;
	const char *uptr;
	void *aname;
	bool separate;
};
static_assert(sizeof(FakeName) == 32);

struct Copier {
	std::string src;  // the "user" string (without NUL if unterminated)
	bool terminated = true;
	bool fault = false;
	int copies = 0;
	std::set<void *> buffers, records;

	int run(bool empty_ok, int *empty, FakeName **out)
	{
		auto copy = [&](char *dst, long limit) -> long {
			++copies;
			if (fault)
				return -EFAULT;
			long n = 0;
			for (; n < limit; ++n) {
				char c = n < static_cast<long>(src.size()) ? src[n] : (terminated ? '\0' : 'x');
				dst[n] = c;
				if (!c)
					return n;
			}
			return limit;
		};
		auto alloc_buffer = [&]() -> void * {
			void *p = ::operator new(4096);
			buffers.insert(p);
			return p;
		};
		auto free_buffer = [&](void *p) {
			ASSERT_EQ(buffers.erase(p), 1u);
			::operator delete(p);
		};
		auto alloc_record = [&]() -> FakeName * {
			auto *r = new FakeName{};
			records.insert(r);
			return r;
		};
		auto free_record = [&](FakeName *r) {
			ASSERT_EQ(records.erase(r), 1u);
			delete r;
		};
		return namei_rules::copy_name<FakeName>(copy, alloc_buffer, free_buffer, alloc_record, free_record,
							empty_ok, empty, out);
	}
	~Copier()
	{
		for (void *p : buffers)
			::operator delete(p);
		for (void *r : records)
			delete static_cast<FakeName *>(r);
	}
};

TEST(NameiGetname, LengthLimits)
{
	struct Case {
		size_t len;
		bool terminated;
		int expect;
		bool separate;
		int copies;
	} cases[] = {
		{1, true, 0, false, 1},     {4063, true, 0, false, 1},      {4064, true, 0, true, 2},
		{4095, true, 0, true, 2},   {4096, false, -ENAMETOOLONG, false, 2}, {9000, false, -ENAMETOOLONG, false, 2},
	};
	for (const Case &c : cases) {
		Copier cp;
		cp.src.assign(c.len, 'a');
		cp.terminated = c.terminated;
		FakeName *out = nullptr;
		int empty = 0;
		EXPECT_EQ(cp.run(false, &empty, &out), c.expect) << c.len;
		EXPECT_EQ(cp.copies, c.copies) << c.len;
		EXPECT_EQ(empty, 0);
		if (c.expect == 0) {
			ASSERT_NE(out, nullptr);
			EXPECT_EQ(out->separate, c.separate) << c.len;
			EXPECT_EQ(std::strlen(out->name), c.len);
			// Embedded: the name sits right after the record.
			if (!c.separate) {
				EXPECT_EQ(out->name, reinterpret_cast<const char *>(out) + sizeof(FakeName));
			}
			EXPECT_EQ(cp.buffers.size(), 1u);
			EXPECT_EQ(cp.records.size(), c.separate ? 1u : 0u);
		} else {
			EXPECT_TRUE(cp.buffers.empty());
			EXPECT_TRUE(cp.records.empty());
		}
	}
}

TEST(NameiGetname, EmptyAndFault)
{
	{
		Copier cp;
		FakeName *out = nullptr;
		int empty = 0;
		EXPECT_EQ(cp.run(false, &empty, &out), -ENOENT);
		EXPECT_EQ(empty, 1);
		EXPECT_TRUE(cp.buffers.empty());
	}
	{
		Copier cp;
		FakeName *out = nullptr;
		int empty = 0;
		EXPECT_EQ(cp.run(true, &empty, &out), 0);
		EXPECT_EQ(empty, 1);
		ASSERT_NE(out, nullptr);
		EXPECT_STREQ(out->name, "");
	}
	{
		Copier cp;
		cp.src = "abc";
		cp.fault = true;
		FakeName *out = nullptr;
		EXPECT_EQ(cp.run(false, nullptr, &out), -EFAULT);
		EXPECT_TRUE(cp.buffers.empty());
	}
}

} // namespace

#include "kapi_rename_on.h"
#include <varno/kdev_t.h>
#include "kapi_rename_off.h"

namespace {

TEST(NameiDeviceNumbers, Encodings)
{
	kern_dev_t dev = MKDEV(0x123u, 0x45678u);
	EXPECT_EQ(MAJOR(dev), 0x123u);
	EXPECT_EQ(MINOR(dev), 0x45678u);
	// Minor bits 0-7 low, the major in 8-19, minor bits 8-19 above.
	EXPECT_EQ(new_encode_dev(dev), 0x45612378u);
	EXPECT_EQ(new_decode_dev(0x45612378u), dev);
	EXPECT_EQ(old_encode_dev(MKDEV(8u, 1u)), 0x0801);
	EXPECT_EQ(old_decode_dev(0x0801), MKDEV(8u, 1u));
	EXPECT_TRUE(old_valid_dev(MKDEV(255u, 255u)));
	EXPECT_FALSE(old_valid_dev(MKDEV(256u, 0u)));
}

} // namespace
