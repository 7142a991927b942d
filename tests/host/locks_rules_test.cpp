// The byte-range lock engine, run on a model list: a struct flock turned
// into a range (overflow and negative lengths), the conflict rule, and how
// lock and unlock requests merge, trim, split and replace an owner's locks,
// checked against a byte map of what each owner holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../../fs/locks_rules.h"

namespace {

using namespace locks_rules;

constexpr s64 max = offset_max;

// ---- struct flock to a byte range ----

struct RangeCase {
	int whence;
	s64 pos, size, l_start, l_len;
	int err;
	s64 start, end;
};

TEST(locks_rules, flock_range_table)
{
	const RangeCase cases[] = {
		{0, 0, 0, 0, 0, 0, 0, max},
		{0, 0, 0, 10, 5, 0, 10, 14},
		{0, 0, 0, 10, -5, 0, 5, 9},
		{0, 0, 0, 10, -10, 0, 0, 9},
		{0, 0, 0, 10, -11, -err_inval, 0, 0},
		{0, 0, 0, 0, INT64_MIN, -err_inval, 0, 0},
		{0, 0, 0, -1, 1, -err_inval, 0, 0},
		{0, 0, 0, INT64_MIN, 1, -err_inval, 0, 0},
		{0, 0, 0, max, 1, 0, max, max},
		{0, 0, 0, max, 0, 0, max, max},
		{0, 0, 0, max, 2, -err_overflow, 0, 0},
		{0, 0, 0, 1, max, 0, 1, max},
		{0, 0, 0, 2, max, -err_overflow, 0, 0},
		{0, 0, 0, 0, max, 0, 0, max - 1},
		{1, 100, 0, -100, 1, 0, 0, 0},
		{1, 100, 0, -101, 1, -err_inval, 0, 0},
		{1, max, 0, 1, 1, -err_overflow, 0, 0},
		{1, max, 0, 0, 1, 0, max, max},
		{2, 0, 50, -10, 10, 0, 40, 49},
		{2, 0, 50, -10, 0, 0, 40, max},
		{2, 0, 50, 0, -50, 0, 0, 49},
		{2, 0, 50, max - 50, 0, 0, max, max},
		{2, 0, 50, max - 49, 0, -err_overflow, 0, 0},
		{2, 0, 50, -51, 1, -err_inval, 0, 0},
		{3, 0, 0, 0, 1, -err_inval, 0, 0},
		{-1, 0, 0, 0, 1, -err_inval, 0, 0},
		{7, 0, 0, 0, 1, -err_inval, 0, 0},
	};
	for (const RangeCase &c : cases) {
		byte_range r{-7, -7};
		const int err = flock_range(c.whence, c.pos, c.size, c.l_start, c.l_len, r);
		SCOPED_TRACE(::testing::Message() << "whence " << c.whence << " pos " << c.pos << " size " << c.size
						  << " start " << c.l_start << " len " << c.l_len);
		EXPECT_EQ(err, c.err);
		if (!c.err) {
			EXPECT_EQ(r.start, c.start);
			EXPECT_EQ(r.end, c.end);
		} else {
			EXPECT_EQ(r.start, -7); // untouched on failure
		}
	}
}

TEST(locks_rules, owner_hash_stays_in_its_buckets)
{
	EXPECT_EQ(hash_64(0, 7), 0u);
	u64 key = 0x123456789abcdefULL;
	for (int i = 0; i < 1000; i++) {
		EXPECT_LT(hash_64(key, 7), 128u);
		key = key * 6364136223846793005ULL + 1442695040888963407ULL;
	}
	// Keys a pointer's alignment apart land in different buckets.
	EXPECT_NE(hash_64(0xffff888000001000ULL, 7), hash_64(0xffff888000001040ULL, 7));
}

// ---- The engine on a model list ----

struct Lock {
	Lock *fl_next = nullptr;
	s64 fl_start = 0, fl_end = 0;
	unsigned char fl_type = 0;
	int owner = 0;
	bool posix = true;
	bool exists = false; // FL_EXISTS
};

struct List {
	Lock *head = nullptr;
	int wakes = 0;
	int live = 0; // records on the list

	~List()
	{
		while (head) {
			Lock *n = head->fl_next;
			delete head;
			head = n;
		}
	}

	// The engine's policy.
	bool is_posix(const Lock *l) const { return l->posix; }
	bool same_owner(const Lock *a, const Lock *b) const { return a->owner == b->owner; }
	bool must_exist(const Lock *r) const { return r->exists; }
	void insert(Lock **at, Lock *l)
	{
		l->fl_next = *at;
		*at = l;
		live++;
	}
	void remove(Lock **at)
	{
		Lock *l = *at;
		*at = l->fl_next;
		wakes++;
		live--;
		delete l;
	}
	void wake(Lock *) { wakes++; }
	void copy(Lock *to, Lock *from)
	{
		to->fl_start = from->fl_start;
		to->fl_end = from->fl_end;
		to->fl_type = from->fl_type;
		to->owner = from->owner;
		to->posix = from->posix;
		to->exists = false;
	}
	void take_private(Lock *, Lock *) {}

	// A request with `spares` records given; the unused ones are freed.
	int apply(int owner, int type, s64 start, s64 end, int spares = 2, bool exists = false)
	{
		Lock request;
		request.owner = owner;
		request.fl_type = static_cast<unsigned char>(type);
		request.fl_start = start;
		request.fl_end = end;
		request.exists = exists;
		Lock *spare = spares >= 1 ? new Lock : nullptr;
		Lock *spare2 = spares >= 2 ? new Lock : nullptr;
		const int ret = posix_apply(&head, &request, spare, spare2, *this);
		delete spare;
		delete spare2;
		return ret;
	}

	Lock *conflict(int owner, int type, s64 start, s64 end)
	{
		Lock request;
		request.owner = owner;
		request.fl_type = static_cast<unsigned char>(type);
		request.fl_start = start;
		request.fl_end = end;
		return first_posix_conflict(head, &request, *this);
	}

	std::string text() const
	{
		std::string s;
		for (Lock *l = head; l; l = l->fl_next) {
			s += std::to_string(l->owner) + (l->fl_type == type_write ? "W" : "R") + std::to_string(l->fl_start) +
			     "-" + (l->fl_end == max ? std::string("EOF") : std::to_string(l->fl_end)) + " ";
		}
		return s;
	}
};

constexpr int R = type_read, W = type_write, U = type_unlock;

struct Step {
	int owner, type;
	s64 start, end;
	int spares;
	int result;
	bool exists = false;
};

struct EngineCase {
	const char *name;
	std::vector<Step> steps;
	const char *list; // the list afterwards, in order
};

TEST(locks_rules, engine_table)
{
	const EngineCase cases[] = {
		{"same type neighbours merge", {{1, W, 0, 9, 2, 0}, {1, W, 10, 19, 2, 0}}, "1W0-19 "},
		{"same type neighbours merge from below", {{1, R, 10, 19, 2, 0}, {1, R, 0, 9, 2, 0}}, "1R0-19 "},
		{"different types stay apart", {{1, W, 0, 9, 2, 0}, {1, R, 10, 19, 2, 0}}, "1W0-9 1R10-19 "},
		{"a gap keeps same types apart", {{1, W, 0, 9, 2, 0}, {1, W, 11, 19, 2, 0}}, "1W0-9 1W11-19 "},
		{"a bridge merges three", {{1, W, 0, 9, 2, 0}, {1, W, 20, 29, 2, 0}, {1, W, 10, 19, 2, 0}}, "1W0-29 "},
		{"overlap merges", {{1, R, 0, 9, 2, 0}, {1, R, 5, 14, 2, 0}, {1, R, 2, 3, 2, 0}}, "1R0-14 "},
		{"read inside write splits in three", {{1, W, 0, 19, 2, 0}, {1, R, 5, 9, 2, 0}}, "1W0-4 1R5-9 1W10-19 "},
		{"a split without its second record changes nothing",
		 {{1, W, 0, 19, 2, 0}, {1, R, 5, 9, 1, -err_nolck}},
		 "1W0-19 "},
		{"unlocking the middle leaves two", {{1, W, 0, 19, 2, 0}, {1, U, 5, 9, 2, 0}}, "1W0-4 1W10-19 "},
		{"the middle unlock needs the second record",
		 {{1, W, 0, 19, 2, 0}, {1, U, 5, 9, 0, -err_nolck}},
		 "1W0-19 "},
		{"unlocking nothing succeeds", {{1, W, 0, 9, 2, 0}, {1, U, 20, 29, 2, 0}}, "1W0-9 "},
		{"unlocking nothing with FL_EXISTS", {{1, W, 0, 9, 2, 0}, {1, U, 20, 29, 2, -err_noent, true}}, "1W0-9 "},
		{"unlocking something with FL_EXISTS", {{1, W, 0, 9, 2, 0}, {1, U, 5, 29, 2, 0, true}}, "1W0-4 "},
		{"a new lock needs its record", {{1, W, 0, 9, 0, -err_nolck}}, ""},
		{"a merge needs no record", {{1, W, 0, 9, 2, 0}, {1, W, 5, 14, 0, 0}}, "1W0-14 "},
		{"a retype in place needs no record", {{1, W, 0, 9, 2, 0}, {1, R, 0, 9, 0, 0}}, "1R0-9 "},
		{"covering several locks of other types", {{1, R, 0, 4, 2, 0}, {1, R, 10, 14, 2, 0}, {1, W, 0, 19, 2, 0}},
		 "1W0-19 "},
		{"covering mixed locks merges the same type",
		 {{1, W, 0, 4, 2, 0}, {1, R, 6, 8, 2, 0}, {1, W, 10, 14, 2, 0}, {1, W, 3, 11, 2, 0}},
		 "1W0-14 "},
		{"trimming both neighbours", {{1, W, 0, 9, 2, 0}, {1, R, 10, 19, 2, 0}, {1, U, 5, 14, 2, 0}},
		 "1W0-4 1R15-19 "},
		{"to the end of the file merges without overflow",
		 {{1, W, 10, max, 2, 0}, {1, W, 0, 9, 2, 0}, {1, W, 5, max, 2, 0}},
		 "1W0-EOF "},
		{"unlocking the tail of a lock to the end", {{1, R, 0, max, 2, 0}, {1, U, 100, max, 2, 0}}, "1R0-99 "},
		{"a lock at the largest offset", {{1, W, max, max, 2, 0}, {1, W, max - 1, max - 1, 2, 0}},
		 "1W9223372036854775806-EOF "},
		{"other owners are left alone and new ones appended",
		 {{1, R, 0, 9, 2, 0}, {2, R, 0, 9, 2, 0}, {1, U, 0, 9, 2, 0}, {3, R, 5, 5, 2, 0}},
		 "2R0-9 3R5-5 "},
		{"an owner's locks stay together and sorted",
		 {{1, R, 50, 59, 2, 0}, {2, R, 0, 9, 2, 0}, {1, R, 0, 9, 2, 0}, {1, R, 20, 29, 2, 0}},
		 "1R0-9 1R20-29 1R50-59 2R0-9 "},
	};
	for (const EngineCase &c : cases) {
		SCOPED_TRACE(c.name);
		List list;
		for (const Step &s : c.steps)
			EXPECT_EQ(list.apply(s.owner, s.type, s.start, s.end, s.spares, s.exists), s.result);
		EXPECT_EQ(list.text(), c.list);
	}
}

TEST(locks_rules, changes_wake_the_waiters_of_changed_locks)
{
	List list;
	ASSERT_EQ(list.apply(1, W, 0, 19, 2), 0);
	const int before = list.wakes;
	ASSERT_EQ(list.apply(1, U, 5, 9, 2), 0); // left and right both change
	EXPECT_GE(list.wakes - before, 2);
	const int again = list.wakes;
	ASSERT_EQ(list.apply(1, U, 0, max, 2), 0); // both removed
	EXPECT_EQ(list.wakes - again, 2);
	EXPECT_EQ(list.head, nullptr);
}

TEST(locks_rules, conflicts_table)
{
	List list;
	ASSERT_EQ(list.apply(1, W, 10, 19), 0);
	ASSERT_EQ(list.apply(1, R, 30, 39), 0);
	ASSERT_EQ(list.apply(2, R, 50, max), 0);
	struct {
		int owner, type;
		s64 start, end;
		int holder; // 0: no conflict
	} rows[] = {
		{2, R, 0, 9, 0},    {2, R, 9, 10, 1},	{2, W, 19, 19, 1}, {2, R, 20, 29, 0}, {2, R, 30, 39, 0},
		{2, W, 39, 40, 1},  {2, W, 40, 49, 0},	{1, W, 0, max, 2}, {1, R, 60, 60, 0}, {3, R, 0, max, 1},
		{3, W, 45, 55, 2},  {1, W, 10, 39, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(::testing::Message() << r.owner << " " << r.type << " " << r.start << "-" << r.end);
		Lock *c = list.conflict(r.owner, r.type, r.start, r.end);
		EXPECT_EQ(c ? c->owner : 0, r.holder);
	}
}

// The byte map: what each owner holds of bytes 0 .. size - 1.
struct Model {
	static constexpr int size = 40;
	static constexpr int owners = 3;
	int held[owners + 1][size];

	Model()
	{
		for (auto &o : held)
			for (int &b : o)
				b = -1;
	}

	bool conflicts(int owner, int type, int start, int end) const
	{
		for (int o = 1; o <= owners; o++) {
			if (o == owner)
				continue;
			for (int b = start; b <= end; b++)
				if (held[o][b] == W || (held[o][b] == R && type == W))
					return true;
		}
		return false;
	}

	void apply(int owner, int type, int start, int end)
	{
		for (int b = start; b <= end; b++)
			held[owner][b] = type == U ? -1 : type;
	}

	// The list the engine must keep: each owner's maximal runs, the owners
	// in the order they first appear in `order`.
	std::string expected(const std::vector<int> &order) const
	{
		std::string s;
		for (int o : order) {
			for (int b = 0; b < size;) {
				if (held[o][b] < 0) {
					b++;
					continue;
				}
				int e = b;
				while (e + 1 < size && held[o][e + 1] == held[o][b])
					e++;
				s += std::to_string(o) + (held[o][b] == W ? "W" : "R") + std::to_string(b) + "-" +
				     std::to_string(e) + " ";
				b = e + 1;
			}
		}
		return s;
	}
};

TEST(locks_rules, random_requests_match_the_byte_map)
{
	u64 seed = 0x9e3779b97f4a7c15ULL;
	auto next = [&seed](int bound) {
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		return static_cast<int>((seed >> 33) % static_cast<u64>(bound));
	};
	for (int round = 0; round < 400; round++) {
		List list;
		Model model;
		for (int step = 0; step < 40; step++) {
			const int owner = 1 + next(Model::owners);
			const int type = next(3);
			const int a = next(Model::size), b = next(Model::size);
			const int start = a < b ? a : b, end = a < b ? b : a;
			SCOPED_TRACE(::testing::Message() << "round " << round << " step " << step << ": owner " << owner
							  << " type " << type << " " << start << "-" << end << " on "
							  << list.text());
			const bool model_conflict = type != U && model.conflicts(owner, type, start, end);
			if (type != U) {
				ASSERT_EQ(list.conflict(owner, type, start, end) != nullptr, model_conflict);
			}
			if (model_conflict)
				continue;
			ASSERT_EQ(list.apply(owner, type, start, end), 0);
			model.apply(owner, type, start, end);
			// The owners' order on the list: by first appearance.
			std::vector<int> order;
			for (Lock *l = list.head; l; l = l->fl_next)
				if (order.empty() || order.back() != l->owner)
					order.push_back(l->owner);
			// Each owner's locks are together.
			std::vector<int> sorted = order;
			std::sort(sorted.begin(), sorted.end());
			ASSERT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
			ASSERT_EQ(list.text(), model.expected(order));
		}
	}
}

} // namespace
