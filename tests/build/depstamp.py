"""The stamp of a source check that the build runs: the stamp file, and
beside it a depfile naming every file and folder the check read, so that
the build runs the check again only when one of them changed (a folder
changes when a file is added to it or taken from it)."""
import os


def write_stamp(stamp, inputs):
    """Writes STAMP.d, then STAMP itself."""
    def escape(path):
        return os.path.abspath(path).replace(" ", "\\ ").replace("$", "$$")
    with open(stamp + ".d", "w", encoding="utf-8") as f:
        f.write(escape(stamp) + ":")
        for path in inputs:
            f.write(" \\\n " + escape(path))
        f.write("\n")
    with open(stamp, "w", encoding="utf-8") as f:
        f.write("ok\n")
