// The event filter language: parse errors with their positions and texts,
// precedence and parentheses, the operator and operand limits, the
// compiled tree (folding, links, the walk), the leaf comparisons on every
// field kind, and the string matchers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kapi.h"
#include "trace_events_filter_kernel.h"

namespace {

// A record with a field of every kind the language compares.
struct test_rec {
	struct trace_entry ent;
	int pid;
	char comm[16];
	u32 name; // location of a string after the fixed part
	u64 big;
	u8 small;
	s8 tiny;
	short half;
	const char *ptr;
	char tail[64];
};

std::vector<ftrace_event_field> make_fields(bool function_event)
{
	auto f = [](const char *type, const char *name, int offset, int size, int is_signed, int filter_type) {
		return ftrace_event_field{{}, name, type, filter_type, offset, size, is_signed};
	};
	if (function_event) {
		return {f("unsigned long", "ip", 8, 8, 0, FILTER_TRACE_FN),
			f("unsigned long", "parent_ip", 16, 8, 0, FILTER_TRACE_FN)};
	}
	return {
		f("unsigned short", "common_type", 0, 2, 0, FILTER_OTHER),
		f("int", "common_pid", 4, 4, 1, FILTER_OTHER),
		f("int", "pid", offsetof(test_rec, pid), 4, 1, FILTER_OTHER),
		f("char[16]", "comm", offsetof(test_rec, comm), 16, 1, FILTER_STATIC_STRING),
		f("__data_loc char[]", "name", offsetof(test_rec, name), 4, 1, FILTER_DYN_STRING),
		f("u64", "big", offsetof(test_rec, big), 8, 0, FILTER_OTHER),
		f("u8", "small", offsetof(test_rec, small), 1, 0, FILTER_OTHER),
		f("s8", "tiny", offsetof(test_rec, tiny), 1, 1, FILTER_OTHER),
		f("short", "half", offsetof(test_rec, half), 2, 1, FILTER_OTHER),
		f("const char *", "ptr", offsetof(test_rec, ptr), 8, 0, FILTER_PTR_STRING),
		f("char[3]", "odd", offsetof(test_rec, tail), 3, 0, FILTER_OTHER),
	};
}

std::vector<ftrace_event_field> record_fields = make_fields(false);
std::vector<ftrace_event_field> function_fields = make_fields(true);
struct ftrace_event_call record_call = {};
struct ftrace_event_call function_call = {};

} // namespace

// The registry's field lookup, over the two test events.
extern "C" struct ftrace_event_field *trace_find_event_field(struct ftrace_event_call *call, const char *name)
{
	auto &fields = call == &function_call ? function_fields : record_fields;
	for (auto &f : fields) {
		if (!std::strcmp(f.name, name))
			return &f;
	}
	return nullptr;
}

namespace {

// A filter compiled for a test event, freed at the end.
struct Filter {
	event_filter *filter = nullptr;
	int ret;
	explicit Filter(const std::string &text, bool set_str = true, ftrace_event_call *call = &record_call)
	{
		ret = create_event_filter(call, text.c_str(), set_str, &filter);
	}
	~Filter() { free_event_filter(filter); }
	std::string text() const { return filter && filter->filter_string ? filter->filter_string : ""; }
	int match(test_rec &r) const { return filter_match_preds(filter, &r); }
};

// The parse state's error after parsing and compiling `text`.
struct Parsed {
	int ret;
	int lasterr;
	explicit Parsed(const std::string &text, ftrace_event_call *call = &record_call)
	{
		event_filter *filter = nullptr;
		filter_parse_state *ps = nullptr;
		ret = create_filter_start(text.c_str(), false, &ps, &filter);
		if (!ret)
			ret = replace_preds(call, filter, ps, text.c_str(), false);
		lasterr = ps->lasterr;
		create_filter_finish(ps);
		free_event_filter(filter);
	}
};

test_rec make_rec()
{
	test_rec r = {};
	r.pid = 16;
	std::strcpy(r.comm, "bash");
	std::strcpy(r.tail, "/bin/sh");
	r.name = static_cast<u32>((8u << 16) | offsetof(test_rec, tail));
	r.big = 0x100000000ull;
	r.small = 0xff;
	r.tiny = -3;
	r.half = -2;
	r.ptr = "hello world";
	return r;
}

} // namespace

TEST(EventFilterParse, ErrorsTable)
{
	struct Case {
		const char *text;
		int ret;
		int err;
	};
	const Case cases[] = {
		{"pid == 1", 0, FILT_ERR_NONE},
		{"pid = 1", -EINVAL, FILT_ERR_INVALID_OP},
		{"pid ! 1", -EINVAL, FILT_ERR_INVALID_OP},
		{"pid == 1 | pid == 2", -EINVAL, FILT_ERR_INVALID_OP},
		{"(pid == 1", -EINVAL, FILT_ERR_UNBALANCED_PAREN},
		{"pid == 1)", -EINVAL, FILT_ERR_UNBALANCED_PAREN},
		{"((pid == 1) || pid == 2", -EINVAL, FILT_ERR_UNBALANCED_PAREN},
		{"pid == (1)(2)", -EINVAL, FILT_ERR_TOO_MANY_OPERANDS},
		{"nosuch == 1", -EINVAL, FILT_ERR_FIELD_NOT_FOUND},
		{"pid ~ 1", -EINVAL, FILT_ERR_ILLEGAL_FIELD_OP},
		{"comm < a", -EINVAL, FILT_ERR_ILLEGAL_FIELD_OP},
		{"name & 1", -EINVAL, FILT_ERR_ILLEGAL_FIELD_OP},
		{"pid == 1x", -EINVAL, FILT_ERR_ILLEGAL_INTVAL},
		{"small == -1", -EINVAL, FILT_ERR_ILLEGAL_INTVAL},
		{"odd == 1", -EINVAL, FILT_ERR_INVALID_OP},
		{"pid ==", -EINVAL, FILT_ERR_MISSING_FIELD},
		{"&& pid == 1", -EINVAL, FILT_ERR_INVALID_FILTER},
		{"pid", -EINVAL, FILT_ERR_INVALID_FILTER},
		{"", -EINVAL, FILT_ERR_INVALID_FILTER},
		{"pid == 1 && comm == sh || pid != 3", 0, FILT_ERR_NONE},
		{"common_pid > 0 && common_type != 3", 0, FILT_ERR_NONE},
	};
	for (const Case &c : cases) {
		Parsed p(c.text);
		EXPECT_EQ(p.ret, c.ret) << c.text;
		EXPECT_EQ(p.lasterr, c.err) << c.text;
	}
}

TEST(EventFilterParse, ErrorReportFollowsTheText)
{
	struct Case {
		const char *text;
		const char *shown;
	};
	const Case cases[] = {
		{"pid = 1", "pid = 1\n^\nparse_error: Invalid operator\n"},
		{"(pid == 1", "(pid == 1\n^\nparse_error: Unbalanced parens\n"},
		{"pid == 1x", "pid == 1x\n^\nparse_error: Illegal integer value\n"},
		{"&& pid == 1", "&& pid == 1\n^\nparse_error: Meaningless filter expression\n"},
		{"comm < a", "comm < a\n^\nparse_error: Illegal operation for field type\n"},
	};
	for (const Case &c : cases) {
		Filter f(c.text);
		EXPECT_EQ(f.ret, -EINVAL) << c.text;
		ASSERT_NE(f.filter, nullptr);
		EXPECT_EQ(f.text(), c.shown);
		EXPECT_EQ(f.filter->root, nullptr);
	}
	// Without the text, nothing is kept to report.
	Filter quiet("pid = 1", false);
	EXPECT_EQ(quiet.ret, -EINVAL);
	EXPECT_EQ(quiet.filter->filter_string, nullptr);
	// A good filter keeps its text as written.
	Filter good("pid == 1");
	EXPECT_EQ(good.text(), "pid == 1");
}

TEST(EventFilterParse, FunctionEventOnlyFiltersOnIp)
{
	Parsed ok("ip == foo || ip != bar", &function_call);
	EXPECT_EQ(ok.ret, 0);
	Parsed other("parent_ip == 1", &function_call);
	EXPECT_EQ(other.ret, -EINVAL);
	EXPECT_EQ(other.lasterr, FILT_ERR_IP_FIELD_ONLY);
	EXPECT_STREQ(err_text[FILT_ERR_IP_FIELD_ONLY], "Only 'ip' field is supported for function trace");
	// The ip leaves have no comparison: they only serve perf.
	Filter f("ip == foo", true, &function_call);
	ASSERT_EQ(f.ret, 0);
	test_rec r = make_rec();
	EXPECT_EQ(f.match(r), 0);
}

TEST(EventFilterParse, OperandLimit)
{
	const std::string ok = "comm == " + std::string(255, 'a');
	EXPECT_EQ(Parsed(ok).ret, 0);
	const std::string quoted = "comm == \"" + std::string(255, 'b') + "\"";
	EXPECT_EQ(Parsed(quoted).ret, 0);
	Parsed too_long("comm == " + std::string(256, 'a'));
	EXPECT_EQ(too_long.ret, -EINVAL);
	EXPECT_EQ(too_long.lasterr, FILT_ERR_OPERAND_TOO_LONG);
}

TEST(EventFilterParse, OperatorLimit)
{
	// k comparisons joined by k - 1 "&&": 2k - 1 operators.
	auto chain = [](int k, const char *prefix = "") {
		std::string s = prefix;
		for (int i = 0; i < k; i++)
			s += i ? "&&pid==1" : "pid==1";
		return s;
	};
	Filter most(chain(8192)); // 16,383 operators
	ASSERT_EQ(most.ret, 0);
	EXPECT_EQ(most.filter->n_preds, 16383);
	test_rec r = make_rec();
	EXPECT_EQ(most.match(r), 0);
	r.pid = 1;
	EXPECT_EQ(most.match(r), 1);

	Parsed over(chain(8192, "&&")); // 16,384
	EXPECT_EQ(over.ret, -ENOSPC);
	EXPECT_EQ(over.lasterr, FILT_ERR_TOO_MANY_PREDS);
	Filter shown(chain(8193));
	EXPECT_EQ(shown.ret, -ENOSPC);
	const std::string tail = "\n^\nparse_error: Too many terms in predicate expression\n";
	EXPECT_EQ(shown.text().substr(shown.text().size() - tail.size()), tail);
}

TEST(EventFilterMatch, ComparisonsTable)
{
	struct Case {
		const char *text;
		int match;
	};
	const Case cases[] = {
		{"pid == 16", 1},
		{"pid == 0x10", 1},
		{"pid == 020", 1},
		{"pid != 16", 0},
		{"pid == 1 2", 0},
		{"pid == 1 6", 1}, // blanks end nothing: the value is 16
		{"pid < 17", 1},
		{"pid <= 16", 1},
		{"pid > 16", 0},
		{"pid >= 16", 1},
		{"pid & 0x10", 1},
		{"pid & 0x0f", 0},
		{"pid > -1", 1},
		{"big & 0x100000000", 1},
		{"big == 4294967296", 1},
		{"big > 0xffffffff", 1},
		{"small == 0x1ff", 1}, // cut to the field's width
		{"small > 254", 1},
		{"tiny < 0", 1},
		{"tiny == -3", 1},
		{"half < -1", 1},
		{"half > 0", 0},
		{"common_pid == 0", 1},
		{"comm == bash", 1},
		{"comm == bas", 0},
		{"comm != bash", 0},
		{"comm ~ *sh", 1},
		{"comm ~ ba*", 1},
		{"comm ~ *as*", 1},
		{"comm ~ \"!ba*\"", 0}, // "!" outside quotes is an operator
		{"comm ~ *zz*", 0},
		{"comm ~ bash", 1},
		{"comm ~ sh*", 0},
		{"name == /bin/sh", 1},
		{"name ~ */sh", 1},
		{"name ~ /bin*", 1},
		{"name ~ *in/*", 1},
		{"name ~ *bash", 0},
		{"ptr == \"hello world\"", 1},
		{"ptr ~ \"*o w*\"", 1},
		{"ptr ~ hello*", 1},
		{"ptr ~ *world", 1},
		{"ptr != hello", 1},
		{"pid == 16 && comm == bash", 1},
		{"pid == 1 || comm == bash", 1},
		{"pid == 1 || comm == sh", 0},
		{"pid == 16 && (comm == sh || big > 5)", 1},
		{"(pid == 1 || pid == 16) && (comm == sh || comm == bash)", 1},
		{"(pid == 1 || pid == 2) && (comm == sh || comm == bash)", 0},
		{"pid == 1 || pid == 2 && comm == bash", 0}, // && binds tighter
		{"pid == 16 || pid == 2 && comm == sh", 1},
		{"(pid == 16 || pid == 2) && comm == sh", 0},
		{"pid==16&&comm==bash", 1},
	};
	test_rec r = make_rec();
	for (const Case &c : cases) {
		Filter f(c.text);
		ASSERT_EQ(f.ret, 0) << c.text << ": " << f.text();
		EXPECT_NE(f.filter->root, nullptr) << c.text;
		EXPECT_EQ(f.match(r), c.match) << c.text;
	}
}

TEST(EventFilterMatch, SmallFieldKeepsTheFullValue)
{
	Filter f("small == 0x1ff");
	ASSERT_EQ(f.ret, 0);
	ASSERT_EQ(f.filter->n_preds, 1);
	EXPECT_EQ(f.filter->preds[0].val, 511u);
}

TEST(EventFilterMatch, NoFilterOrNoTreePassesEverything)
{
	test_rec r = make_rec();
	EXPECT_EQ(filter_match_preds(nullptr, &r), 1);
	Filter bad("pid = 1");
	EXPECT_EQ(bad.match(r), 1);
}

namespace {

int counted_calls;
int counting_pred(struct filter_pred *, void *)
{
	counted_calls++;
	return 1;
}

} // namespace

TEST(EventFilterMatch, ShortCircuitSkipsTheRest)
{
	// With b true, c is never evaluated.
	Filter f("pid == 16 && (comm == bash || big == 3)");
	ASSERT_EQ(f.ret, 0);
	event_filter *filter = f.filter;
	filter_pred *c = nullptr;
	for (int i = 0; i < filter->n_preds; i++) {
		if (filter->preds[i].field && !std::strcmp(filter->preds[i].field->name, "big"))
			c = &filter->preds[i];
	}
	ASSERT_NE(c, nullptr);
	c->fn = counting_pred;
	counted_calls = 0;
	test_rec r = make_rec();
	EXPECT_EQ(f.match(r), 1);
	EXPECT_EQ(counted_calls, 0);
	std::strcpy(r.comm, "sh");
	EXPECT_EQ(f.match(r), 1);
	EXPECT_EQ(counted_calls, 1);
	// A false left side of "&&" skips the right side entirely.
	r.pid = 3;
	EXPECT_EQ(f.match(r), 0);
	EXPECT_EQ(counted_calls, 1);
}

namespace {

int count_visits(enum move_type, struct filter_pred *, int *, void *data)
{
	(*static_cast<int *>(data))++;
	return WALK_PRED_DEFAULT;
}

} // namespace

TEST(EventFilterTree, LinksFoldingAndWalk)
{
	// Postfix: pid 1 == comm a == big 2 == || &&; preds in that order.
	Filter f("pid == 1 && (comm == a || big == 2)");
	ASSERT_EQ(f.ret, 0);
	event_filter *filter = f.filter;
	ASSERT_EQ(filter->n_preds, 5);
	filter_pred *p = filter->preds;
	EXPECT_EQ(p[0].left, FILTER_PRED_INVALID);
	EXPECT_EQ(p[3].op, OP_OR);
	EXPECT_EQ(p[3].left, 1);
	EXPECT_EQ(p[3].right, 2);
	EXPECT_EQ(p[1].parent, 3);
	EXPECT_EQ(p[2].parent, 3 | FILTER_PRED_IS_RIGHT);
	EXPECT_EQ(p[4].op, OP_AND);
	EXPECT_EQ(filter->root, &p[4]);
	EXPECT_EQ(p[4].left, 0);
	EXPECT_EQ(p[4].right, 3);
	EXPECT_EQ(p[3].parent, 4 | FILTER_PRED_IS_RIGHT);
	// The "||" below a different operator folds alone; the root does not.
	EXPECT_EQ(p[4].ops, nullptr);
	ASSERT_NE(p[3].ops, nullptr);
	EXPECT_EQ(p[3].val, 2u);
	EXPECT_EQ(p[3].ops[0], 1);
	EXPECT_EQ(p[3].ops[1], 2);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(p[i].index & FILTER_PRED_FOLD, 0) << i;

	// A well-formed tree: every inner node three times, every leaf once.
	int visits = 0;
	EXPECT_EQ(walk_pred_tree(filter->preds, filter->root, count_visits, &visits), 0);
	EXPECT_EQ(visits, 2 * 3 + 3);
	EXPECT_EQ(walk_pred_tree(nullptr, filter->root, count_visits, &visits), -EINVAL);

	// A chain of one operator folds into one flat list at the root.
	Filter chain("pid == 1 || pid == 2 || pid == 3 || pid == 16");
	ASSERT_EQ(chain.ret, 0);
	filter_pred *root = chain.filter->root;
	ASSERT_NE(root->ops, nullptr);
	EXPECT_EQ(root->val, 4u);
	std::vector<int> leaves(root->ops, root->ops + root->val);
	EXPECT_EQ(leaves, (std::vector<int>{0, 1, 3, 5}));
	test_rec r = make_rec();
	EXPECT_EQ(chain.match(r), 1);
}

TEST(EventFilterTree, DryRunBuildsNothing)
{
	event_filter *filter = nullptr;
	filter_parse_state *ps = nullptr;
	ASSERT_EQ(create_filter_start("pid == 1 && comm == a", false, &ps, &filter), 0);
	EXPECT_EQ(replace_preds(&record_call, nullptr, ps, "", true), 0);
	EXPECT_EQ(replace_preds(&function_call, nullptr, ps, "", true), -EINVAL);
	EXPECT_EQ(ps->lasterr, FILT_ERR_FIELD_NOT_FOUND);
	EXPECT_EQ(filter->preds, nullptr);
	create_filter_finish(ps);
	free_event_filter(filter);
}

TEST(EventFilterGlob, ParseTable)
{
	struct Case {
		const char *glob;
		enum regex_type type;
		const char *search;
		int not_;
	};
	const Case cases[] = {
		{"bash", MATCH_FULL, "bash", 0},   {"ba*", MATCH_FRONT_ONLY, "ba", 0},
		{"*sh", MATCH_END_ONLY, "sh", 0},  {"*as*", MATCH_MIDDLE_ONLY, "as", 0},
		{"!ba*", MATCH_FRONT_ONLY, "ba", 1}, {"ba*sh", MATCH_FRONT_ONLY, "ba", 0},
		{"a*b*c", MATCH_FRONT_ONLY, "a", 0}, {"*", MATCH_END_ONLY, "", 0},
		{"!", MATCH_FULL, "", 1},
	};
	for (const Case &c : cases) {
		std::string buf = c.glob;
		char *search = nullptr;
		int not_ = -1;
		EXPECT_EQ(filter_parse_regex(buf.data(), static_cast<int>(buf.size()), &search, &not_), c.type)
			<< c.glob;
		EXPECT_STREQ(search, c.search) << c.glob;
		EXPECT_EQ(not_, c.not_) << c.glob;
	}
}

TEST(EventFilterGlob, MatchersTable)
{
	struct Case {
		regex_match_func match;
		const char *pattern;
		const char *text;
		int len; // of the region, the NUL included
		int result;
	};
	const Case cases[] = {
		{regex_match_full, "bash", "bash", 5, 1},
		{regex_match_full, "bash", "bashx", 6, 0},
		{regex_match_full, "bas", "bash", 5, 0},
		{regex_match_full, "bash", "bash\0zz", 8, 1},
		{regex_match_front, "ba", "bash", 5, 1},
		{regex_match_front, "sh", "bash", 5, 0},
		{regex_match_middle, "as", "bash", 5, 1},
		{regex_match_middle, "sh", "bash", 3, 0}, // only within the region
		{regex_match_end, "sh", "bash", 5, 1},
		{regex_match_end, "ba", "bash", 5, 0},
		{regex_match_end, "bash", "bash", 5, 1},
		{regex_match_end, "xbash", "bash", 5, 0},
		// The region's end, not the string's: a whole array's trailing NULs.
		{regex_match_end, "sh", "bash\0\0\0", 8, 0},
	};
	for (const Case &c : cases) {
		regex r = {};
		std::strcpy(r.pattern, c.pattern);
		r.len = static_cast<int>(std::strlen(c.pattern));
		std::string text(c.text, static_cast<size_t>(c.len));
		EXPECT_EQ(c.match(text.data(), &r, c.len), c.result) << c.pattern << " in " << c.text;
	}
}
