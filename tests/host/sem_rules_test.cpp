// The semaphore operation engine against a model: a vector applies all or
// nothing, blocks at the first element that must wait (or fails there with
// IPC_NOWAIT), refuses values above SEMVMX and adjustments outside a
// 16-bit range, records the caller on every touched semaphore, and the
// exit-time reversal clamps to 0..SEMVMX.
#include <gtest/gtest.h>

#include <varno/sem_rules.h>

namespace {

constexpr short UNDO = SEM_UNDO, NOWAIT = IPC_NOWAIT;

struct Case {
	const char *name;
	int before[2];
	short adj_before[2];
	struct sembuf ops[3];
	int nops;
	sem_result want;
	int blocking;  // when blocked or again
	int after[2];  // values afterwards
	short adj_after[2];
};

TEST(SemRules, VectorsApplyAllOrNothing)
{
	static const Case cases[] = {
		{"decrement", {3, 0}, {0, 0}, {{0, -2, 0}}, 1, sem_result::done, 0, {1, 0}, {0, 0}},
		{"decrement below zero blocks", {1, 0}, {0, 0}, {{0, -2, 0}}, 1, sem_result::blocked, 0, {1, 0}, {0, 0}},
		{"with IPC_NOWAIT", {1, 0}, {0, 0}, {{0, -2, NOWAIT}}, 1, sem_result::again, 0, {1, 0}, {0, 0}},
		{"wait for zero", {3, 0}, {0, 0}, {{0, 0, 0}}, 1, sem_result::blocked, 0, {3, 0}, {0, 0}},
		{"zero reached", {0, 0}, {0, 0}, {{0, 0, 0}}, 1, sem_result::done, 0, {0, 0}, {0, 0}},
		{"second element blocks, first rolled back",
		 {0, 0}, {0, 0}, {{0, 1, UNDO}, {1, -1, 0}}, 2, sem_result::blocked, 1, {0, 0}, {0, 0}},
		{"NOWAIT only on the blocking element counts",
		 {0, 0}, {0, 0}, {{0, 1, NOWAIT}, {1, -1, 0}}, 2, sem_result::blocked, 1, {0, 0}, {0, 0}},
		{"above SEMVMX", {32767, 0}, {0, 0}, {{0, 1, 0}}, 1, sem_result::range, 0, {32767, 0}, {0, 0}},
		{"range error after an applied element",
		 {5, 32760}, {0, 0}, {{0, -1, UNDO}, {1, 10, 0}}, 2, sem_result::range, 0, {5, 32760}, {0, 0}},
		{"undo recorded", {5, 0}, {0, 0}, {{0, -2, UNDO}, {1, 3, UNDO}}, 2, sem_result::done, 0, {3, 3}, {2, -3}},
		{"adjustment would overflow",
		 {0, 0}, {-32768, 0}, {{0, 1, UNDO}}, 1, sem_result::range, 0, {0, 0}, {-32768, 0}},
		{"same semaphore twice", {1, 0}, {0, 0}, {{0, 1, 0}, {0, -2, 0}}, 2, sem_result::done, 0, {0, 0}, {0, 0}},
		{"three elements, the last blocks",
		 {2, 2}, {0, 0}, {{0, -1, UNDO}, {1, -1, UNDO}, {0, -2, 0}}, 3, sem_result::blocked, 2, {2, 2}, {0, 0}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct sem sems[2] = {{c.before[0], 7, 0}, {c.before[1], 7, 0}};
		short adj[2] = {c.adj_before[0], c.adj_before[1]};
		int blocking = -1;
		sem_result r = sem_perform_atomic(sems, adj, c.ops, c.nops, 42, &blocking);
		EXPECT_EQ(static_cast<int>(r), static_cast<int>(c.want));
		if (r == sem_result::blocked || r == sem_result::again) {
			EXPECT_EQ(blocking, c.blocking);
		}
		EXPECT_EQ(sems[0].semval, c.after[0]);
		EXPECT_EQ(sems[1].semval, c.after[1]);
		EXPECT_EQ(adj[0], c.adj_after[0]);
		EXPECT_EQ(adj[1], c.adj_after[1]);
		for (int i = 0; i < c.nops; i++)
			EXPECT_EQ(sems[c.ops[i].sem_num].sempid, r == sem_result::done ? 42 : 7);
	}
}

// A random walk of operations, checked against a model that applies an
// undone operation and later its reversal: the value after the reversal
// is what it would have been without the undone operations, clamped.
TEST(SemRules, UndoReversesAgainstModel)
{
	unsigned seed = 12345;
	auto next = [&seed]() { return (seed = seed * 1103515245 + 12345) >> 16; };
	for (int round = 0; round < 200; round++) {
		struct sem sems[2] = {{0, 0, 0}, {0, 0, 0}};
		short adj[2] = {0, 0};
		long others[2] = {0, 0}; // what the operations without undo did
		for (int step = 0; step < 50; step++) {
			struct sembuf op = {static_cast<u16>(next() % 2), static_cast<s16>(static_cast<int>(next() % 21) - 10),
					    static_cast<s16>((next() & 1) ? UNDO : 0)};
			op.sem_flg |= NOWAIT;
			int blocking;
			sem_result r = sem_perform_atomic(sems, adj, &op, 1, 1, &blocking);
			if (r == sem_result::done && !(op.sem_flg & UNDO))
				others[op.sem_num] += op.sem_op;
		}
		sem_apply_undo(sems, adj, 2, 9);
		for (int i = 0; i < 2; i++) {
			long want = others[i] < 0 ? 0 : others[i];
			// The walk started at zero and never let a value go negative,
			// so the undone operations' net effect is exactly -adj.
			EXPECT_EQ(sems[i].semval, want > SEMVMX ? SEMVMX : want);
		}
	}
}

TEST(SemRules, ReversalClampsAndRecordsThePid)
{
	struct sem sems[3] = {{1, 5, 0}, {32760, 5, 0}, {4, 5, 0}};
	const short adj[3] = {-3, 20, 0};
	sem_apply_undo(sems, adj, 3, 9);
	EXPECT_EQ(sems[0].semval, 0);
	EXPECT_EQ(sems[0].sempid, 9);
	EXPECT_EQ(sems[1].semval, SEMVMX);
	EXPECT_EQ(sems[2].semval, 4);
	EXPECT_EQ(sems[2].sempid, 5); // untouched without an adjustment
}

} // namespace
