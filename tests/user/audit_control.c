/* The audit control protocol over a NETLINK_AUDIT socket: the status
 * query (acknowledged before its reply) and changes of the enabled state,
 * the rate and backlog limits; bad values, short payloads, unknown and old
 * types refused with EINVAL or EOPNOTSUPP; an unprivileged sender refused
 * with EPERM; the daemon's registration, after which a user message comes
 * back as a record of its own type, and while auditing is off only the
 * type logged regardless does; a rule added, refused as a duplicate,
 * listed, deleted and refused as missing, each change recorded; bad
 * rules refused with EINVAL; a type-exclusion rule that stops the records
 * of its type; the tree trim and make-equivalent requests; the feature query and the (empty) rule list at the end;
 * unregistration. The machine is put back as the test found it.
 * Every wait is a blocking receive. */
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include "audit_nl.h"
#include "check.h"

static void unprivileged_sender_is_refused(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int s = open_audit_unprivileged();
		struct audit_status st = {0};
		st.mask = AUDIT_STATUS_ENABLED;
		/* Reading the copy of every record needs the audit-read
		 * capability. */
		errno = 0;
		if (open_audit_groups(1 << (AUDIT_NLGRP_READLOG - 1)) != -1 || errno != EPERM) {
			printf("unprivileged: joined the read-only group (errno %d)\n", errno);
			_exit(5);
		}
		int get = request(s, AUDIT_GET, NULL, 0);
		int set = set_status(s, &st, sizeof(st));
		int user = request(s, AUDIT_USER, "x", 1);
		struct audit_rule_data *r = new_rule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
		rule_field(r, AUDIT_PID, AUDIT_EQUAL, 1);
		int add = request(s, AUDIT_ADD_RULE, r, rule_size(r));
		if (get != -EPERM || set != -EPERM || user != -EPERM || add != -EPERM) {
			printf("unprivileged: get %d set %d user %d add %d\n", get, set, user, add);
			_exit(4);
		}
		_exit(0);
	}
	CHECK_CHILD_OK(pid);
}

static void bad_requests_are_refused(int s)
{
	struct audit_status st = {0};
	st.mask = AUDIT_STATUS_BACKLOG_WAIT_TIME;
	st.backlog_wait_time = 100;
	CHECK_EQ(set_status(s, &st, 36), -EINVAL);
	st.backlog_wait_time = 150001;
	CHECK_EQ(set_status(s, &st, sizeof(st)), -EINVAL);
	memset(&st, 0, sizeof(st));
	st.mask = AUDIT_STATUS_ENABLED;
	st.enabled = 3;
	CHECK_EQ(set_status(s, &st, sizeof(st)), -EINVAL);
	st.mask = AUDIT_STATUS_FAILURE;
	st.failure = 7;
	CHECK_EQ(set_status(s, &st, sizeof(st)), -EINVAL);
	CHECK_EQ(request(s, 1099, NULL, 0), -EINVAL);
	CHECK_EQ(request(s, 3000, NULL, 0), -EINVAL);
	CHECK_EQ(request(s, AUDIT_ADD, NULL, 0), -EOPNOTSUPP);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, "short", 5), -EINVAL);
	/* Someone else cannot unregister the daemon. */
	struct audit_status now;
	CHECK_EQ(get_status(s, &now), 0);
	if (now.pid == 0) {
		memset(&st, 0, sizeof(st));
		st.mask = AUDIT_STATUS_PID;
		st.pid = 0;
		CHECK_EQ(set_status(s, &st, sizeof(st)), -EACCES);
	}
}

/* The kernel form lists back as the rule was given. */
static int is_test_rule(const struct audit_rule_data *r, size_t len)
{
	return len >= sizeof(*r) + r->buflen && r->flags == AUDIT_FILTER_EXIT && r->action == AUDIT_ALWAYS &&
	       r->field_count == 2 && r->fields[0] == AUDIT_PID && r->fieldflags[0] == AUDIT_EQUAL &&
	       r->values[0] == 424242 && r->fields[1] == AUDIT_FILTERKEY && r->values[1] == 17 &&
	       r->buflen == 17 && !memcmp(r->buf, "audit_control_key", 17) && r->mask[62 / 32] == 1u << (62 % 32);
}

/* The rules listed, up to the end of the listing: how many there were,
 * and how many were the test rule. */
static int list_rules(int s, int *test_rules)
{
	*test_rules = 0;
	if (request(s, AUDIT_LIST_RULES, NULL, 0) != 0)
		return -1;
	int n = 0;
	while (receive(s)) {
		if (in.nlh.nlmsg_type == NLMSG_DONE)
			return (in.nlh.nlmsg_flags & NLM_F_MULTI) ? n : -1;
		if (in.nlh.nlmsg_type != AUDIT_LIST_RULES)
			continue;
		CHECK(in.nlh.nlmsg_flags & NLM_F_MULTI);
		n++;
		if (is_test_rule((const struct audit_rule_data *)(in.buf + NLMSG_HDRLEN),
				 in.nlh.nlmsg_len - NLMSG_HDRLEN))
			++*test_rules;
	}
	return -1;
}

/* Registered and enabled: each change is recorded to this daemon. */
static void rules_are_added_listed_and_deleted(int s)
{
	int mine;
	int before = list_rules(s, &mine);
	CHECK(before >= 0);
	CHECK_EQ(mine, 0);
	struct audit_rule_data *r = new_rule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	rule_field(r, AUDIT_PID, AUDIT_EQUAL, 424242);
	rule_string(r, AUDIT_FILTERKEY, "audit_control_key");
	r->mask[62 / 32] |= 1u << (62 % 32);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, r, rule_size(r)), 0);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, "op=\"add rule\" key=\"audit_control_key\" list=4 res=1"));
	CHECK(strstr(text, "): auid=") != NULL);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, r, rule_size(r)), -EEXIST);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, "op=\"add rule\" key=\"audit_control_key\" list=4 res=0"));
	CHECK_EQ(list_rules(s, &mine), before + 1);
	CHECK_EQ(mine, 1);
	CHECK_EQ(request(s, AUDIT_DEL_RULE, r, rule_size(r)), 0);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, "op=\"remove rule\" key=\"audit_control_key\" list=4 res=1"));
	CHECK_EQ(request(s, AUDIT_DEL_RULE, r, rule_size(r)), -ENOENT);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, "op=\"remove rule\" key=\"audit_control_key\" list=4 res=0"));
	CHECK_EQ(list_rules(s, &mine), before);
	CHECK_EQ(mine, 0);

	/* A bad field, a bad operator, a string beyond the message, a
	 * list that takes no rules. */
	r = new_rule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	rule_field(r, 99, AUDIT_EQUAL, 1);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, r, rule_size(r)), -EINVAL);
	r = new_rule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	rule_field(r, AUDIT_PID, 0x40000001, 1);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, r, rule_size(r)), -EINVAL);
	r = new_rule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	rule_string(r, AUDIT_FILTERKEY, "cut_short");
	CHECK_EQ(request(s, AUDIT_ADD_RULE, r, sizeof(*r) + 3), -EINVAL);
	r = new_rule(AUDIT_FILTER_ENTRY, AUDIT_ALWAYS);
	rule_field(r, AUDIT_PID, AUDIT_EQUAL, 1);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, r, rule_size(r)), -EINVAL);
	r->field_count = AUDIT_MAX_FIELDS + 1;
	r->flags = AUDIT_FILTER_EXIT;
	CHECK_EQ(request(s, AUDIT_ADD_RULE, r, rule_size(r)), -EINVAL);
}

/* A type-exclusion rule stops the records of its type and no other. */
static void excluded_type_is_not_recorded(int s)
{
	const int excluded = AUDIT_FIRST_USER_MSG + 1;
	struct audit_rule_data *r = new_rule(AUDIT_FILTER_TYPE, AUDIT_NEVER);
	rule_field(r, AUDIT_MSGTYPE, AUDIT_EQUAL, (uint32_t)excluded);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, r, rule_size(r)), 0);
	CHECK_EQ(request(s, excluded, "excluded_marker", 15), 0);
	CHECK_EQ(request(s, AUDIT_FIRST_USER_MSG + 2, "after_marker", 12), 0);
	while (next_record(s)) {
		CHECK(!strstr(text, "excluded_marker"));
		if (strstr(text, "after_marker"))
			break;
	}
	CHECK_EQ(in.nlh.nlmsg_type, AUDIT_FIRST_USER_MSG + 2);
	CHECK_EQ(request(s, AUDIT_DEL_RULE, r, rule_size(r)), 0);
	/* Without the rule the type is recorded again. */
	CHECK_EQ(request(s, excluded, "included_marker", 15), 0);
	CHECK(wait_for(s, excluded, "included_marker"));
}

/* A make-equivalent payload: the two lengths, then both paths. */
static size_t equiv_payload(unsigned char *buf, const char *old_path, const char *new_path)
{
	uint32_t sizes[2] = {(uint32_t)strlen(old_path), (uint32_t)strlen(new_path)};
	memcpy(buf, sizes, sizeof(sizes));
	memcpy(buf + sizeof(sizes), old_path, sizes[0]);
	memcpy(buf + sizeof(sizes) + sizes[0], new_path, sizes[1]);
	return sizeof(sizes) + sizes[0] + sizes[1];
}

/* The tree requests, each recorded: a trim, and make-equivalent refused
 * for a short payload or lengths past it, failing for a missing path and
 * done when no tree holds the old path. */
static void trees_are_trimmed_and_made_equivalent(int s)
{
	CHECK_EQ(request(s, AUDIT_TRIM, NULL, 0), 0);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, " op=trim res=1"));
	unsigned char buf[256];
	size_t len = equiv_payload(buf, "/audit_control_none", "/");
	CHECK_EQ(request(s, AUDIT_MAKE_EQUIV, buf, 4), -EINVAL);
	CHECK_EQ(request(s, AUDIT_MAKE_EQUIV, buf, len - 1), -EINVAL);
	CHECK_EQ(request(s, AUDIT_MAKE_EQUIV, buf, len), -ENOENT);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, " op=make_equiv old=\"/audit_control_none\" new=\"/\" res=0"));
	len = equiv_payload(buf, "/", "/");
	CHECK_EQ(request(s, AUDIT_MAKE_EQUIV, buf, len), 0);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, " op=make_equiv old=\"/\" new=\"/\" res=1"));
}

int main(void)
{
	int s = open_audit();
	CHECK(s >= 0);
	if (s < 0)
		return check_result();

	/* The acknowledgement comes before the reply. */
	CHECK_EQ(send_msg(s, AUDIT_GET, NLM_F_ACK, NULL, 0), NLMSG_HDRLEN);
	CHECK(receive(s));
	CHECK_EQ(in.nlh.nlmsg_type, NLMSG_ERROR);
	CHECK(receive(s));
	CHECK_EQ(in.nlh.nlmsg_type, AUDIT_GET);

	struct audit_status was;
	CHECK_EQ(get_status(s, &was), 0);
	CHECK_EQ(was.version, 2);
	CHECK_EQ(was.mask, 0);
	CHECK(was.enabled <= 2);
	if (was.enabled == 2) {
		printf("SKIP: the audit configuration is locked\n");
		return check_result();
	}
	CHECK_EQ(was.pid, 0);

	bad_requests_are_refused(s);
	unprivileged_sender_is_refused();

	/* Enabled with limits of the test's own. */
	struct audit_status st = {0};
	st.mask = AUDIT_STATUS_ENABLED | AUDIT_STATUS_RATE_LIMIT | AUDIT_STATUS_BACKLOG_LIMIT;
	st.enabled = 1;
	st.rate_limit = 5000;
	st.backlog_limit = 321;
	CHECK_EQ(set_status(s, &st, sizeof(st)), 0);
	struct audit_status now;
	CHECK_EQ(get_status(s, &now), 0);
	CHECK_EQ(now.enabled, 1);
	CHECK_EQ(now.rate_limit, 5000);
	CHECK_EQ(now.backlog_limit, 321);

	/* Registered, records come to this socket. */
	memset(&st, 0, sizeof(st));
	st.mask = AUDIT_STATUS_PID;
	st.pid = (uint32_t)getpid();
	CHECK_EQ(set_status(s, &st, sizeof(st)), 0);
	CHECK_EQ(get_status(s, &now), 0);
	CHECK_EQ(now.pid, (uint32_t)getpid());
	/* The registration's own record was written before it took effect;
	 * the next change is the first this daemon is sent. */
	memset(&st, 0, sizeof(st));
	st.mask = AUDIT_STATUS_RATE_LIMIT;
	st.rate_limit = 4000;
	CHECK_EQ(set_status(s, &st, sizeof(st)), 0);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, "audit_rate_limit=4000 old=5000"));
	char want[64];

	/* The read-only group gets a copy of each record. */
	int reader = open_audit_groups(1 << (AUDIT_NLGRP_READLOG - 1));
	CHECK(reader >= 0);
	const char marker[] = "audit_control user marker";
	CHECK_EQ(request(s, AUDIT_USER, marker, sizeof(marker)), 0);
	if (reader >= 0) {
		CHECK(wait_for(reader, AUDIT_USER, "msg='audit_control user marker'"));
		close(reader);
	}
	CHECK(wait_for(s, AUDIT_USER, "msg='audit_control user marker'"));
	snprintf(want, sizeof(want), "pid=%d uid=0", getpid());
	CHECK(strstr(text, want) != NULL);
	CHECK(strncmp(text, "audit(", 6) == 0);

	rules_are_added_listed_and_deleted(s);
	excluded_type_is_not_recorded(s);
	trees_are_trimmed_and_made_equivalent(s);

	/* With auditing off, only the type logged regardless is. */
	memset(&st, 0, sizeof(st));
	st.mask = AUDIT_STATUS_ENABLED;
	st.enabled = 0;
	CHECK_EQ(set_status(s, &st, sizeof(st)), 0);
	CHECK_EQ(request(s, AUDIT_FIRST_USER_MSG, "off_marker_ignored", 18), 0);
	CHECK_EQ(request(s, AUDIT_USER_AVC, "off_marker_logged", 17), 0);
	while (next_record(s)) {
		CHECK(!strstr(text, "off_marker_ignored"));
		if (in.nlh.nlmsg_type == AUDIT_USER_AVC && strstr(text, "off_marker_logged"))
			break;
	}
	CHECK_EQ(in.nlh.nlmsg_type, AUDIT_USER_AVC);

	/* The features and the rule list. */
	CHECK_EQ(request(s, AUDIT_GET_FEATURE, NULL, 0), 0);
	CHECK(wait_for(s, AUDIT_GET_FEATURE, NULL));
	struct audit_features af;
	CHECK_EQ(in.nlh.nlmsg_len, NLMSG_HDRLEN + sizeof(af));
	memcpy(&af, in.buf + NLMSG_HDRLEN, sizeof(af));
	CHECK_EQ(af.vers, AUDIT_FEATURE_VERSION);
	CHECK_EQ(af.features & (1u << AUDIT_FEATURE_LOGINUID_IMMUTABLE), 0);
	/* A feature set and cleared again (never locked: locks stay until
	 * reboot); a short request is refused. */
	struct audit_features change = {AUDIT_FEATURE_VERSION, 1u << AUDIT_FEATURE_LOGINUID_IMMUTABLE,
					1u << AUDIT_FEATURE_LOGINUID_IMMUTABLE, 0};
	CHECK_EQ(request(s, AUDIT_SET_FEATURE, &change, 12), -EINVAL);
	CHECK_EQ(request(s, AUDIT_SET_FEATURE, &change, sizeof(change)), 0);
	CHECK_EQ(request(s, AUDIT_GET_FEATURE, NULL, 0), 0);
	CHECK(wait_for(s, AUDIT_GET_FEATURE, NULL));
	memcpy(&af, in.buf + NLMSG_HDRLEN, sizeof(af));
	CHECK(af.features & (1u << AUDIT_FEATURE_LOGINUID_IMMUTABLE));
	change.features = 0;
	CHECK_EQ(request(s, AUDIT_SET_FEATURE, &change, sizeof(change)), 0);
	CHECK_EQ(request(s, AUDIT_GET_FEATURE, NULL, 0), 0);
	CHECK(wait_for(s, AUDIT_GET_FEATURE, NULL));
	memcpy(&af, in.buf + NLMSG_HDRLEN, sizeof(af));
	CHECK_EQ(af.features & (1u << AUDIT_FEATURE_LOGINUID_IMMUTABLE), 0);
	/* Nobody signalled the daemon. */
	CHECK_EQ(request(s, AUDIT_SIGNAL_INFO, NULL, 0), 0);
	CHECK(wait_for(s, AUDIT_SIGNAL_INFO, NULL));
	struct audit_sig_info sig;
	CHECK_EQ(in.nlh.nlmsg_len, NLMSG_HDRLEN + sizeof(sig));
	memcpy(&sig, in.buf + NLMSG_HDRLEN, sizeof(sig));
	CHECK_EQ(sig.pid, 0xffffffffu);
	CHECK_EQ(sig.uid, 0xffffffffu);
	/* No rule of the test is left. */
	int mine;
	CHECK(list_rules(s, &mine) >= 0);
	CHECK_EQ(mine, 0);

	/* Unregistered by itself, and the settings put back. */
	memset(&st, 0, sizeof(st));
	st.mask = AUDIT_STATUS_PID;
	CHECK_EQ(set_status(s, &st, sizeof(st)), 0);
	memset(&st, 0, sizeof(st));
	st.mask = AUDIT_STATUS_ENABLED | AUDIT_STATUS_RATE_LIMIT | AUDIT_STATUS_BACKLOG_LIMIT;
	st.enabled = was.enabled;
	st.rate_limit = was.rate_limit;
	st.backlog_limit = was.backlog_limit;
	CHECK_EQ(set_status(s, &st, sizeof(st)), 0);
	CHECK_EQ(get_status(s, &now), 0);
	CHECK_EQ(now.pid, 0);
	CHECK_EQ(now.enabled, was.enabled);
	CHECK_EQ(now.rate_limit, was.rate_limit);
	CHECK_EQ(now.backlog_limit, was.backlog_limit);
	close(s);
	return check_result();
}
