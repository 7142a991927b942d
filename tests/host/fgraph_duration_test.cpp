// The duration column of the function-graph listing: microseconds with
// as many decimals as fit 7 digits, " us ", and blanks to the width.
#include <gtest/gtest.h>

#include <string>

#include "kapi.h"
#include "trace_kernel.h"

extern "C" enum print_line_t trace_print_graph_duration(unsigned long long duration, struct trace_seq *s);

namespace {

std::string duration_text(unsigned long long ns)
{
	static struct trace_seq s;
	trace_seq_init(&s);
	EXPECT_EQ(trace_print_graph_duration(ns, &s), TRACE_TYPE_HANDLED);
	return std::string(reinterpret_cast<const char *>(s.buffer), s.len);
}

TEST(GraphDuration, KeepsSevenDigitsAndPadsShortNumbers)
{
	const struct {
		unsigned long long ns;
		const char *text;
	} cases[] = {
		{5, "0.005 us    "},
		{0, "0.000 us    "},
		{999, "0.999 us    "},
		{1234, "1.234 us    "},
		{15000, "15.000 us   "},
		{150000, "150.000 us  "},
		{1234567, "1234.567 us "},
		{12345678, "12345.67 us "},
		{123456789, "123456.7 us "},
		{1234567890, "1234567 us "},
		{12345678901ULL, "12345678 us "},
	};
	for (const auto &c : cases)
		EXPECT_EQ(duration_text(c.ns), c.text) << c.ns;
}

TEST(GraphDuration, AFullBufferIsAPartialLine)
{
	static struct trace_seq s;
	trace_seq_init(&s);
	while (trace_seq_putc(&s, 'x'))
		;
	EXPECT_EQ(trace_print_graph_duration(1234, &s), TRACE_TYPE_PARTIAL_LINE);
}

} // namespace
