// devpts mount options: the parser, the remount rule and the listing text.
#include "devpts_options.h"

#include <varno/errno.h>
#include <varno/parser.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max, Opt_err };

const struct match_token tokens[] = {
	{Opt_uid, "uid=%u"},   {Opt_gid, "gid=%u"},		  {Opt_mode, "mode=%o"},
	{Opt_ptmxmode, "ptmxmode=%o"}, {Opt_newinstance, "newinstance"}, {Opt_max, "max=%d"},
	{Opt_err, nullptr},
};

constexpr umode_t mode_mask = 07777;

void set_defaults(enum pts_parse_op op, struct pts_mount_opts *opts)
{
	opts->setuid = 0;
	opts->setgid = 0;
	opts->uid = GLOBAL_ROOT_UID;
	opts->gid = GLOBAL_ROOT_GID;
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	opts->max = NR_UNIX98_PTY_MAX;
	if (op == pts_parse_op::mount)
		opts->newinstance = 0;
}

} // namespace

extern "C" int devpts_parse_options(char *data, enum pts_parse_op op, struct pts_mount_opts *opts,
				    const struct pts_id_map *map, bool *bogus)
{
	substring_t args[MAX_OPT_ARGS];
	char *p;

	*bogus = false;
	set_defaults(op, opts);
	while ((p = strsep(&data, ",")) != nullptr) {
		if (!*p)
			continue;
		int option;
		switch (match_token(p, tokens, args)) {
		case Opt_uid: {
			if (match_int(&args[0], &option))
				return -EINVAL;
			kuid_t uid = map->uid(static_cast<uid_t>(option));
			if (!uid_valid(uid))
				return -EINVAL;
			opts->uid = uid;
			opts->setuid = 1;
			break;
		}
		case Opt_gid: {
			if (match_int(&args[0], &option))
				return -EINVAL;
			kgid_t gid = map->gid(static_cast<gid_t>(option));
			if (!gid_valid(gid))
				return -EINVAL;
			opts->gid = gid;
			opts->setgid = 1;
			break;
		}
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->mode = static_cast<umode_t>(option & mode_mask);
			break;
		case Opt_ptmxmode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->ptmxmode = static_cast<umode_t>(option & mode_mask);
			break;
		case Opt_newinstance:
			if (op == pts_parse_op::mount)
				opts->newinstance = 1;
			break;
		case Opt_max:
			if (match_int(&args[0], &option) || option < 0 || option > NR_UNIX98_PTY_MAX)
				return -EINVAL;
			opts->max = option;
			break;
		default:
			*bogus = true;
			return -EINVAL;
		}
	}
	return 0;
}

extern "C" int devpts_remount_options(char *data, struct pts_mount_opts *opts, const struct pts_id_map *map,
				      bool *bogus)
{
	struct pts_mount_opts copy = *opts;
	int err = devpts_parse_options(data, pts_parse_op::remount, &copy, map, bogus);
	if (err)
		return err;
	*opts = copy;
	return 0;
}

extern "C" int devpts_format_options(char *buf, size_t len, const struct pts_mount_opts *opts, uid_t uid, gid_t gid)
{
	int n = 0;
	auto room = [&]() { return static_cast<size_t>(n) < len ? len - static_cast<size_t>(n) : 0; };
	if (len)
		buf[0] = '\0';
	if (opts->setuid)
		n += scnprintf(buf + n, room(), ",uid=%u", uid);
	if (opts->setgid)
		n += scnprintf(buf + n, room(), ",gid=%u", gid);
	n += scnprintf(buf + n, room(), ",mode=%03o", opts->mode);
	n += scnprintf(buf + n, room(), ",ptmxmode=%03o", opts->ptmxmode);
	if (opts->max < NR_UNIX98_PTY_MAX)
		n += scnprintf(buf + n, room(), ",max=%d", opts->max);
	return n;
}
