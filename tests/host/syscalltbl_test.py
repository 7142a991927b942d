#!/usr/bin/env python3
"""The system-call table generator: the real list parses into 545 routable
slots, and every kind of malformed list is refused with its line."""
import importlib.util
import os
import sys
import tempfile
import unittest

SCRIPTS, TABLE = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
# Loading the generator must leave no compiled copy in the source tree.
sys.dont_write_bytecode = True
spec = importlib.util.spec_from_file_location("syscalltbl", os.path.join(SCRIPTS, "syscalltbl.py"))
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)


class RealList(unittest.TestCase):
    def setUp(self):
        with open(TABLE) as f:
            self.rows = gen.parse(f.read(), TABLE)

    def test_known_slots(self):
        by_number = {n: (abi, name, entry) for n, abi, name, entry in self.rows}
        self.assertEqual(by_number[0], ("64", "read", "sys_read"))
        self.assertEqual(by_number[15], ("64", "rt_sigreturn", "stub_rt_sigreturn"))
        self.assertEqual(by_number[39], ("64", "getpid", "sys_getpid"))
        self.assertEqual(by_number[231], ("64", "exit_group", "sys_exit_group"))
        self.assertEqual(by_number[319], ("64", "memfd_create", "sys_memfd_create"))
        self.assertEqual(by_number[512], ("x32", "rt_sigaction", "compat_sys_rt_sigaction"))
        self.assertEqual(by_number[544], ("x32", "io_submit", "compat_sys_io_submit"))
        for missing in (134, 174, 177, 178, 180, 185, 205, 211, 214, 215, 236, 317, 318, 320, 511):
            self.assertNotIn(missing, by_number)

    def test_table_has_every_slot(self):
        text = gen.render_table(self.rows)
        slots = [line for line in text.splitlines() if line.startswith("\t&")]
        self.assertEqual(len(slots), 545)
        self.assertEqual(slots[134].split(",")[0], "\t&sys_ni_syscall")
        self.assertEqual(slots[39].split(",")[0], "\t&sys_getpid")

    def test_numbers_header(self):
        text = gen.render_unistd(self.rows)
        self.assertIn("#define __NR_getpid 39\n", text)
        self.assertIn("#define __NR_x32_rt_sigaction 512\n", text)
        self.assertIn("#define NR_syscalls_64 545\n", text)


class BadLists(unittest.TestCase):
    CASES = [
        ("0 64 read\n", "expected"),
        ("x 64 read sys_read\n", "bad number"),
        ("545 x32 foo sys_foo\n", "beyond"),
        ("1 32 read sys_read\n", "unknown abi"),
        ("512 64 foo sys_foo\n", "does not match"),
        ("3 x32 foo sys_foo\n", "does not match"),
        ("1 64 read sys_read\n1 64 write sys_write\n", "listed twice"),
        ("1 64 read sys_read\n2 64 read sys_read2\n", "listed twice"),
        ("1 64 read sys-read\n", "bad name"),
    ]

    def test_refused_with_line(self):
        for text, why in self.CASES:
            with self.subTest(text=text):
                with self.assertRaises(gen.TableError) as ctx:
                    gen.parse(text, "t.tbl")
                self.assertIn(why, str(ctx.exception))
                self.assertIn("t.tbl:", str(ctx.exception))

    def test_refused_list_writes_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            bad = os.path.join(d, "bad.tbl")
            with open(bad, "w") as f:
                f.write("1 64 read sys_read\n1 64 write sys_write\n")
            self.assertEqual(gen.main([bad, "--outdir", os.path.join(d, "out")]), 1)
            self.assertFalse(os.path.exists(os.path.join(d, "out")))

    def test_comments_and_blank_lines(self):
        rows = gen.parse("# a comment\n\n39 64 getpid sys_getpid # trailing\n")
        self.assertEqual(rows, [(39, "64", "getpid", "sys_getpid")])


if __name__ == "__main__":
    unittest.main()
