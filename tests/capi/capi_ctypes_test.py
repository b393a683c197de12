#!/usr/bin/env python3
"""The C interface from Python through ctypes, run by run_in_lab.sh inside a
namespace of its own (see capi_test.c for the services it expects).

The library: NATDETECT_LIB when set, else ctypes.util.find_library("natdetect").
"""
import ctypes
import ctypes.util
import os
import sys
import unittest

ABI_VERSION = 1
TEXT_SIZE = 64
ERR_ARGUMENT, ERR_ABI, ERR_BUSY = -1, -2, -3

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


def load_library():
    path = os.environ.get("NATDETECT_LIB") or ctypes.util.find_library("natdetect")
    if not path:
        sys.exit("capi_ctypes_test: libnatdetect not found (set NATDETECT_LIB)")
    lib = ctypes.CDLL(path)
    lib.natdetect_run.argtypes = [ctypes.POINTER(Options), ctypes.POINTER(Result)]
    lib.natdetect_run.restype = ctypes.c_int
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
    options = Options(struct_size=ctypes.sizeof(Options), abi_version=ABI_VERSION)
    for name, value in fields.items():
        setattr(options, name, value.encode() if isinstance(value, str) else value)
    return options


def new_result():
    return Result(struct_size=ctypes.sizeof(Result), abi_version=ABI_VERSION)


def lab_services():
    return {
        "addr_url": os.environ["ND_LAB_ADDR_URL"],
        "connect_url": os.environ["ND_LAB_CONNECT_URL"],
        "sign_key": os.environ["ND_LAB_KEY"],
        "stun_fallback_ip": "",
    }


class CInterfaceTest(unittest.TestCase):
    def test_layout_matches_the_library(self):
        self.assertEqual(LIB.natdetect_abi_version(), ABI_VERSION)
        self.assertEqual(LIB.natdetect_struct_size(0), ctypes.sizeof(Options))
        self.assertEqual(LIB.natdetect_struct_size(1), ctypes.sizeof(Result))
        self.assertRegex(LIB.natdetect_version().decode(), r"^\d+\.\d+\.\d+$")

    def test_mismatched_structs_are_refused_without_a_run(self):
        cases = [
            ("options size", {"struct_size": ctypes.sizeof(Options) - 8}, {}),
            ("options version", {"abi_version": ABI_VERSION + 1}, {}),
            ("result size", {}, {"struct_size": ctypes.sizeof(Result) + 8}),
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
        options = new_options(ipv6=1, port=3473, interface_name="lo", log_buffer=ctypes.addressof(buffer),
                              log_buffer_size=len(buffer), log_callback=callback, **lab_services())
        result = new_result()
        hint = LIB.natdetect_run(ctypes.byref(options), ctypes.byref(result))
        self.assertEqual(hint, 6)
        self.assertEqual((result.hint, result.nat, result.raw_nat, result.ipv6), (6, -1, -1, 1))
        self.assertEqual(result.public_ip, b"::1")
        self.assertEqual((result.listen_port, result.external_port), (3473, 3473))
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
