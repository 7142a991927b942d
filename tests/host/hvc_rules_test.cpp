// The hypervisor console's arithmetic: the kernel console's chunks with a
// CR before each LF, what each back-end answer does to a chunk, and the
// polling thread's back-off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../drivers/tty/hvc/hvc_rules.h"

namespace {

using hvc_rules::console_write;
using hvc_rules::next_poll_interval;

// A back end that answers from a script (then accepts everything) and
// records every call and the bytes it accepted.
struct ScriptedBackEnd {
	std::vector<int> answers; // the next answers; a positive one caps the count
	std::vector<std::string> calls;
	std::string accepted;

	int operator()(const char *buf, int n)
	{
		calls.emplace_back(buf, static_cast<size_t>(n));
		int answer = n;
		if (!answers.empty()) {
			answer = answers.front();
			answers.erase(answers.begin());
			if (answer > n)
				answer = n;
		}
		if (answer > 0)
			accepted.append(buf, static_cast<size_t>(answer));
		return answer;
	}
};

std::string write_all(const std::string &text, ScriptedBackEnd &back_end)
{
	console_write(text.data(), text.size(), back_end);
	return back_end.accepted;
}

TEST(HvcConsoleChunks, CrBeforeEachLfInChunksOfSixteen)
{
	struct Case {
		const char *why;
		std::string text;
		std::vector<std::string> calls;
	} cases[] = {
		{"one line", "ab\n", {"ab\r\n"}},
		{"empty text sends nothing", "", {}},
		{"text without LF", "abc", {"abc"}},
		{"two LFs in a row", "\n\n", {"\r\n\r\n"}},
		{"forty bytes", std::string(40, 'x'), {std::string(16, 'x'), std::string(16, 'x'), std::string(8, 'x')}},
		{"a CR fills the chunk: its LF starts the next", std::string(15, 'x') + "\nyz",
		 {std::string(15, 'x') + "\r", "\nyz"}},
		{"an LF that fits with its CR", std::string(14, 'x') + "\n", {std::string(14, 'x') + "\r\n"}},
		{"a CR of the text is kept and its LF still gets one", "a\r\nb", {"a\r\r\nb"}},
	};
	for (const Case &c : cases) {
		ScriptedBackEnd back_end;
		write_all(c.text, back_end);
		EXPECT_EQ(back_end.calls, c.calls) << c.why;
	}
}

TEST(HvcConsoleChunks, EachAnswerOfTheBackEnd)
{
	const std::string text = std::string(20, 'a') + "\n" + std::string(10, 'b');
	const std::string sent = std::string(20, 'a') + "\r\n" + std::string(10, 'b');
	struct Case {
		const char *why;
		std::vector<int> answers;
		std::string accepted;
		size_t calls;
	} cases[] = {
		{"everything accepted", {}, sent, 2},
		{"partial acceptance keeps the rest at the front", {5, 5, 5, 5, 5, 5, 5}, sent, 7},
		{"-EAGAIN retries the same chunk", {-EAGAIN, -EAGAIN}, sent, 4},
		{"-EIO loses the first chunk", {-EIO}, sent.substr(16), 2},
		{"0 loses the first chunk", {0}, sent.substr(16), 2},
		{"-EIO after a partial acceptance loses the chunk's rest", {4, -EIO}, sent.substr(0, 4) + sent.substr(20),
		 3},
	};
	for (const Case &c : cases) {
		ScriptedBackEnd back_end;
		back_end.answers = c.answers;
		EXPECT_EQ(write_all(text, back_end), c.accepted) << c.why;
		EXPECT_EQ(back_end.calls.size(), c.calls) << c.why;
	}
}

TEST(HvcConsoleChunks, RetriedChunkIsTheSameBytes)
{
	ScriptedBackEnd back_end;
	back_end.answers = {-EAGAIN, -EAGAIN, 3};
	write_all("hello\n", back_end);
	ASSERT_EQ(back_end.calls.size(), 4u);
	EXPECT_EQ(back_end.calls[0], "hello\r\n");
	EXPECT_EQ(back_end.calls[1], "hello\r\n");
	EXPECT_EQ(back_end.calls[2], "hello\r\n");
	EXPECT_EQ(back_end.calls[3], "lo\r\n");
	EXPECT_EQ(back_end.accepted, "hello\r\n");
}

TEST(HvcPollBackOff, GrowsBySixtyFourthsUpToTheMaximum)
{
	struct Case {
		u32 timeout, next;
	} cases[] = {
		{0, 1}, {10, 11}, {63, 63 + 1}, {64, 66}, {1000, 1016}, {1999, 1999 + 31 + 1}, {2000, 2000}, {2030, 2030},
	};
	for (const Case &c : cases)
		EXPECT_EQ(next_poll_interval(c.timeout), c.next) << c.timeout;
}

TEST(HvcPollBackOff, IdleIntervalApproachesTwoSecondsAndStays)
{
	u32 t = hvc_rules::POLL_INTERVAL_MIN;
	int steps = 0;
	while (t < hvc_rules::POLL_INTERVAL_MAX && steps < 10000) {
		const u32 next = next_poll_interval(t);
		ASSERT_GT(next, t);
		t = next;
		steps++;
	}
	EXPECT_GE(t, hvc_rules::POLL_INTERVAL_MAX);
	EXPECT_LT(t, hvc_rules::POLL_INTERVAL_MAX + hvc_rules::POLL_INTERVAL_MAX / 64 + 1);
	EXPECT_EQ(next_poll_interval(t), t);
	// Some hundreds of idle passes, not thousands: a few minutes at most.
	EXPECT_LT(steps, 400);
}

} // namespace
