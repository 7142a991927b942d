// Scripts: a file whose first two bytes are "#!" runs the interpreter its
// first line names, with the line's optional argument and the script's
// path in front of the caller's arguments.
#include <varno/binfmts.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/string.h>

namespace {

int load_script(struct varno_binprm *bprm)
{
	if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
		return -ENOEXEC;
	// The script file is done with: from here an -ENOEXEC ends the search.
	allow_write_access(bprm->file);
	fput(bprm->file);
	bprm->file = nullptr;

	struct script_line line;
	int retval = script_parse_line(bprm->buf, &line);
	if (retval)
		return retval;
	char interp[BINPRM_BUF_SIZE];
	strncpy(interp, line.interp, sizeof(interp) - 1);
	interp[sizeof(interp) - 1] = '\0';

	// Pushed downwards: the last pushed becomes the first argument.
	retval = remove_arg_zero(bprm);
	if (retval)
		return retval;
	retval = copy_strings_kernel(1, &bprm->interp, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	if (line.arg) {
		retval = copy_strings_kernel(1, &line.arg, bprm);
		if (retval < 0)
			return retval;
		bprm->argc++;
	}
	const char *name = interp;
	retval = copy_strings_kernel(1, &name, bprm);
	if (retval)
		return retval;
	bprm->argc++;
	retval = bprm_change_interp(interp, bprm);
	if (retval < 0)
		return retval;

	struct file *file = open_exec(interp);
	if (IS_ERR(file))
		return static_cast<int>(PTR_ERR(file));
	bprm->file = file;
	retval = prepare_binprm(bprm);
	if (retval < 0)
		return retval;
	return search_binary_handler(bprm);
}

struct varno_binfmt script_format = {
	.lh = LIST_HEAD_INIT(script_format.lh),
	.module = nullptr,
	.load_binary = load_script,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
};

int __init init_script_binfmt()
{
	register_binfmt(&script_format);
	return 0;
}

} // namespace

// The format is built in and stays; this takes it off the list.
extern "C" void exit_script_binfmt(void)
{
	unregister_binfmt(&script_format);
}

core_initcall(init_script_binfmt);
