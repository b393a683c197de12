#!/usr/bin/env python3
"""The C interface from Python through ctypes, run by run_in_lab.sh inside a
namespace of its own (see capi_test.c for the services it expects).

The structs are initialised by the library's exported init functions, so this
file declares only the fields it uses. Result is the first layout: a library
whose result struct has grown since writes only that much of it.

Besides the results, it holds the library to what it may do to a Python host:
nothing on standard output, and Ctrl-C (SIGINT) after a run and during one
still raises KeyboardInterrupt and runs the host's finally blocks, the run's
firewall rule removed first. Before that was so, a SIGINT ended the host with
status 0 at once; so the last line, "capi_ctypes_test: every check holds",
is what tells success.

The library: NATDETECT_LIB when set, else ctypes.util.find_library("natdetect").
"""
import ctypes
import ctypes.util
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ABI_VERSION = 1
TEXT_SIZE = 64
ERR_ARGUMENT, ERR_ABI, ERR_BUSY, ERR_INTERRUPTED = -1, -2, -3, -4

LOG_FN = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t, ctypes.c_void_p)


class Options(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("abi_version", ctypes.c_uint32),
        ("interface_name", ctypes.c_char_p),
        ("port", ctypes.c_int),
        ("ipv6", ctypes.c_int),
        ("server_time", ctypes.c_int64),
        ("rule_max_age", ctypes.c_int),
        ("stun_server", ctypes.c_char_p),
        ("stun_fallback", ctypes.c_char_p),
        ("stun_fallback_ip", ctypes.c_char_p),
        ("addr_url", ctypes.c_char_p),
        ("connect_url", ctypes.c_char_p),
        ("sign_key", ctypes.c_char_p),
        ("log_buffer", ctypes.c_void_p),
        ("log_buffer_size", ctypes.c_size_t),
        ("log_callback", LOG_FN),
        ("log_user", ctypes.c_void_p),
        ("log_stdout", ctypes.c_int),
    ]


class Result(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("abi_version", ctypes.c_uint32),
        ("hint", ctypes.c_int),
        ("nat", ctypes.c_int),
        ("raw_nat", ctypes.c_int),
        ("ipv6", ctypes.c_int),
        ("local_ip", ctypes.c_char * TEXT_SIZE),
        ("public_ip", ctypes.c_char * TEXT_SIZE),
        ("external_port", ctypes.c_int),
        ("listen_port", ctypes.c_int),
        ("map_method", ctypes.c_int),
        ("upnp_levels", ctypes.c_int),
        ("mapped_port", ctypes.c_int),
        ("connection_arrived", ctypes.c_int),
        ("connection_public", ctypes.c_int),
        ("connection_from", ctypes.c_char * TEXT_SIZE),
        ("connection_from_port", ctypes.c_int),
        ("duration_ms", ctypes.c_int64),
        ("log_length", ctypes.c_size_t),
        ("log_truncated", ctypes.c_int),
        ("mapping", ctypes.c_int),
        ("filtering", ctypes.c_int),
        ("port_preserved", ctypes.c_int),
        ("hairpin", ctypes.c_int),
        ("cgnat", ctypes.c_int),
        ("double_nat", ctypes.c_int),
        ("host_firewall", ctypes.c_int),
        ("udp_blocked", ctypes.c_int),
        ("p2p", ctypes.c_int),
        ("advice", ctypes.c_int),
    ]


OPTIONS_FIRST_SIZE = Options.log_user.offset + ctypes.sizeof(ctypes.c_void_p)
RESULT_FIRST_SIZE = Result.log_truncated.offset + ctypes.sizeof(ctypes.c_int)


def load_library():
    path = os.environ.get("NATDETECT_LIB") or ctypes.util.find_library("natdetect")
    if not path:
        sys.exit("capi_ctypes_test: libnatdetect not found (set NATDETECT_LIB)")
    lib = ctypes.CDLL(path)
    lib.natdetect_options_init_size.argtypes = [ctypes.POINTER(Options), ctypes.c_size_t]
    lib.natdetect_result_init_size.argtypes = [ctypes.POINTER(Result), ctypes.c_size_t]
    lib.natdetect_run.argtypes = [ctypes.POINTER(Options), ctypes.POINTER(Result)]
    lib.natdetect_run.restype = ctypes.c_int
    lib.natdetect_run_json.argtypes = [ctypes.POINTER(Options), ctypes.c_char_p, ctypes.c_size_t]
    lib.natdetect_run_json.restype = ctypes.c_int
    lib.natdetect_version.restype = ctypes.c_char_p
    lib.natdetect_struct_size.argtypes = [ctypes.c_int]
    lib.natdetect_struct_size.restype = ctypes.c_size_t
    for name in ("natdetect_nat_text", "natdetect_hint_text", "natdetect_map_method_text", "natdetect_mapping_text",
                 "natdetect_filtering_text", "natdetect_host_firewall_text", "natdetect_p2p_text",
                 "natdetect_advice_text"):
        getattr(lib, name).argtypes = [ctypes.c_int]
        getattr(lib, name).restype = ctypes.c_char_p
    return lib


LIB = load_library()


def new_options(**fields):
    options = Options()
    assert LIB.natdetect_options_init_size(ctypes.byref(options), ctypes.sizeof(Options)) == 0
    for name, value in fields.items():
        setattr(options, name, value.encode() if isinstance(value, str) else value)
    return options


def new_result():
    result = Result()
    assert LIB.natdetect_result_init_size(ctypes.byref(result), ctypes.sizeof(Result)) == 0
    return result


def lab_services(**more):
    fields = {
        "addr_url": os.environ["ND_LAB_ADDR_URL"],
        "connect_url": os.environ["ND_LAB_CONNECT_URL"],
        "sign_key": os.environ["ND_LAB_KEY"],
        "stun_fallback_ip": "",
        "ipv6": 1,
    }
    fields.update(more)
    return fields


class StdoutCapture:
    """What is written to file descriptor 1 (not just sys.stdout) meanwhile."""

    def __enter__(self):
        sys.stdout.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(1)
        os.dup2(self.file.fileno(), 1)
        return self

    def __exit__(self, *exc):
        sys.stdout.flush()
        os.dup2(self.saved, 1)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode(errors="replace")
        self.file.close()


def tagged_rules():
    listing = subprocess.run(["ip6tables", "-S", "INPUT"], capture_output=True, text=True, check=True).stdout
    return [line for line in listing.splitlines() if "zel_nat_" in line]


class SilentService:
    """A connect-back service that takes the connection and never answers, so
    a run waits with its rule in place."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.sock.bind(("::1", 0))
        self.sock.listen(8)
        self.url = "http://%s:%d/tcpconn" % (os.environ["ND_LAB_HOST"], self.sock.getsockname()[1])
        return self

    def connections(self):
        self.sock.setblocking(False)
        count = 0
        while True:
            try:
                self.sock.accept()[0].close()
            except BlockingIOError:
                return count
            count += 1

    def __exit__(self, *exc):
        self.sock.close()


class CInterfaceTest(unittest.TestCase):
    def test_layout_and_guards(self):
        self.assertEqual(LIB.natdetect_abi_version(), ABI_VERSION)
        self.assertEqual(LIB.natdetect_struct_size(0), ctypes.sizeof(Options))
        self.assertGreaterEqual(LIB.natdetect_struct_size(1), ctypes.sizeof(Result))
        self.assertRegex(LIB.natdetect_version().decode(), r"^\d+\.\d+\.\d+$")
        options = Options()
        self.assertEqual(LIB.natdetect_options_init_size(ctypes.byref(options), OPTIONS_FIRST_SIZE - 1), ERR_ARGUMENT)
        self.assertEqual(options.struct_size, 0)
        cases = [
            ("options below the first layout", {"struct_size": OPTIONS_FIRST_SIZE - 1}, {}),
            ("options version", {"abi_version": ABI_VERSION + 1}, {}),
            ("result below the first layout", {}, {"struct_size": RESULT_FIRST_SIZE - 1}),
        ]
        for name, option_fields, result_fields in cases:
            with self.subTest(name):
                options, result = new_options(**option_fields), new_result()
                for field, value in result_fields.items():
                    setattr(result, field, value)
                result.hint = 77
                self.assertEqual(LIB.natdetect_run(ctypes.byref(options), ctypes.byref(result)), ERR_ABI)
                self.assertEqual(result.hint, 77)
        self.assertEqual(LIB.natdetect_run(None, ctypes.byref(new_result())), ERR_ARGUMENT)

    def test_texts(self):
        self.assertEqual(LIB.natdetect_nat_text(4), b"symmetric NAT")
        self.assertEqual(LIB.natdetect_nat_text(-1), b"not classified")
        self.assertEqual(LIB.natdetect_map_method_text(0), b"none")
        self.assertEqual(LIB.natdetect_hint_text(99), b"unknown")
        self.assertEqual(LIB.natdetect_mapping_text(2), b"endpoint-independent")
        self.assertEqual(LIB.natdetect_filtering_text(1), b"unknown")
        self.assertEqual(LIB.natdetect_host_firewall_text(0), b"unchanged")
        self.assertEqual(LIB.natdetect_p2p_text(3), b"relay")
        self.assertTrue(LIB.natdetect_advice_text(0x08).startswith(b"UDP gets no answer"))

    def test_ipv6_run_with_services_from_the_options(self):
        lines = []

        def on_line(line, length, _user):
            lines.append(ctypes.string_at(line, length).decode())

        callback = LOG_FN(on_line)
        buffer = ctypes.create_string_buffer(300)
        options = new_options(port=3481, interface_name="lo", log_buffer=ctypes.addressof(buffer),
                              log_buffer_size=len(buffer), log_callback=callback, **lab_services())
        result = new_result()
        with StdoutCapture() as out:
            hint = LIB.natdetect_run(ctypes.byref(options), ctypes.byref(result))
        self.assertEqual(out.text, "", "nothing on the host's standard output")
        self.assertEqual(hint, 6)
        self.assertEqual((result.hint, result.nat, result.raw_nat, result.ipv6), (6, -1, -1, 1))
        self.assertEqual(result.struct_size, ctypes.sizeof(Result))
        self.assertEqual(result.public_ip, b"::1")
        self.assertEqual((result.listen_port, result.external_port), (3481, 3481))
        self.assertEqual((result.connection_arrived, result.connection_public), (1, 0))
        self.assertEqual(result.connection_from, b"::1")
        self.assertEqual(LIB.natdetect_map_method_text(result.map_method), b"none")
        self.assertEqual((result.port_preserved, result.hairpin, result.udp_blocked), (-1, -1, -1))
        self.assertEqual(LIB.natdetect_host_firewall_text(result.host_firewall), b"opened")
        whole = "".join(lines)
        self.assertEqual(len(whole), result.log_length)
        self.assertTrue(all(line.endswith("\n") and line.count("\n") == 1 for line in lines))
        self.assertIn("Build at", lines[0])
        self.assertNotIn(os.environ["ND_LAB_KEY"], whole)
        # 300 bytes hold only the first whole lines
        kept = buffer.value.decode()
        self.assertEqual(result.log_truncated, 1)
        self.assertTrue(whole.startswith(kept) and kept.endswith("\n") and len(kept) < 300)

    def test_log_on_stdout_only_when_asked(self):
        buffer = ctypes.create_string_buffer(65536)
        options = new_options(port=3482, log_stdout=1, log_buffer=ctypes.addressof(buffer),
                              log_buffer_size=len(buffer), **lab_services())
        with StdoutCapture() as out:
            self.assertEqual(LIB.natdetect_run(ctypes.byref(options), ctypes.byref(new_result())), 6)
        # the run's detail log, after the line logged before it began
        self.assertIn("Build at", buffer.value.decode())
        self.assertTrue(out.text.endswith(buffer.value.decode()))

    def test_run_json(self):
        buffer = ctypes.create_string_buffer(4096)
        options = new_options(port=3483, **lab_services())
        with StdoutCapture() as out:
            length = LIB.natdetect_run_json(ctypes.byref(options), buffer, len(buffer))
        self.assertEqual(out.text, "")
        self.assertEqual(length, len(buffer.value))
        found = json.loads(buffer.value)
        want = {"version": LIB.natdetect_version().decode(), "nat": 6, "raw_nat": 6, "nat_type": "not classified",
                "reachable": False, "hint": 6, "ipv6": True, "runs": 1, "public_ip": "::1", "listen_port": 3483,
                "connection_arrived": True, "connection_from": "::1"}
        self.assertEqual({k: found.get(k) for k in want}, want)

    def test_sigint_after_a_run_raises_keyboard_interrupt(self):
        options = new_options(port=3484, **lab_services())
        self.assertEqual(LIB.natdetect_run(ctypes.byref(options), ctypes.byref(new_result())), 6)
        finally_ran = False
        with self.assertRaises(KeyboardInterrupt):
            try:
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(5)
            finally:
                finally_ran = True
        self.assertTrue(finally_ran)

    def test_sigint_during_a_run_removes_the_rule_then_raises_keyboard_interrupt(self):
        buffer = ctypes.create_string_buffer(65536)
        with SilentService() as silent:
            options = new_options(port=3485, log_buffer=ctypes.addressof(buffer), log_buffer_size=len(buffer),
                                  **lab_services(connect_url=silent.url))
            # Ctrl-C from outside once the run's rule is in place
            watcher = subprocess.Popen(
                ["sh", "-c", "for i in $(seq 300); do ip6tables -S INPUT | grep -q zel_nat_ && "
                 "exec kill -INT %d; sleep 0.05; done; exit 1" % os.getpid()])
            finally_ran = False
            with self.assertRaises(KeyboardInterrupt):
                try:
                    LIB.natdetect_run(ctypes.byref(options), ctypes.byref(new_result()))
                finally:
                    finally_ran = True
                    rules_then = tagged_rules()
            self.assertEqual(watcher.wait(timeout=20), 0)
            self.assertTrue(finally_ran)
            self.assertEqual(rules_then, [])
            # the run ended early: one connect-back request, not the second try
            self.assertEqual(silent.connections(), 1)
        log = buffer.value.decode()
        self.assertIn("receive SIG 2\n", log)
        self.assertIn("run stopped by signal 2\n", log)


if __name__ == "__main__":
    outcome = unittest.main(verbosity=2, exit=False).result
    if outcome.wasSuccessful():
        print("capi_ctypes_test: every check holds")
        sys.exit(0)
    sys.exit(1)
