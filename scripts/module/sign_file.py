#!/usr/bin/env python3
"""Appends a module signature to a module object, in place.

    sign_file.py HASH KEY.pem CERT.der MODULE.ko

The trailer: the signer's name (the certificate's common name), the key
identifier (its subject key identifier), the signature (a big-endian
16-bit length and an RSA PKCS#1 v1.5 signature of the module's bytes made
by `openssl dgst`), the 12-byte signature block and the marker. A module
that already carries a marker is left alone.
"""
import struct
import subprocess
import sys

MARKER = b"~Module signature appended~\n"
HASH_INDEX = {"sha1": 2, "sha384": 5, "sha512": 6}
PKEY_ALGO_RSA = 1
PKEY_ID_X509 = 1


def der_element(data, pos):
    """Returns (tag, content start, content end) of the element at pos."""
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    return tag, pos, pos + length


def subject_key_id(cert):
    """The subject key identifier extension's bytes (OID 2.5.29.14)."""
    oid = bytes([0x06, 0x03, 0x55, 0x1D, 0x0E])
    at = cert.find(oid)
    if at < 0:
        sys.exit("sign_file: the certificate has no subject key identifier")
    pos = at + len(oid)
    tag, start, end = der_element(cert, pos)
    if tag == 0x01:  # critical flag
        tag, start, end = der_element(cert, end)
    if tag != 0x04:
        sys.exit("sign_file: malformed subject key identifier")
    tag, start, end = der_element(cert, start)
    if tag != 0x04:
        sys.exit("sign_file: malformed subject key identifier")
    return cert[start:end]


def common_name(cert_path):
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", cert_path, "-noout",
                          "-subject", "-nameopt", "RFC2253"],
                         check=True, capture_output=True, text=True).stdout.strip()
    for part in out.split("=", 1)[1].split(","):
        key, _, value = part.strip().partition("=")
        if key == "CN":
            return value.encode()
    sys.exit("sign_file: the certificate has no common name")


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    hash_name, key, cert_path, module = argv
    with open(module, "rb") as f:
        body = f.read()
    if body.endswith(MARKER):
        return 0
    with open(cert_path, "rb") as f:
        cert = f.read()
    signer = common_name(cert_path)
    key_id = subject_key_id(cert)
    sig = subprocess.run(["openssl", "dgst", "-" + hash_name, "-sign", key, "-binary"],
                         input=body, check=True, capture_output=True).stdout
    sig = struct.pack(">H", len(sig)) + sig
    block = struct.pack(">BBBBB3xI", PKEY_ALGO_RSA, HASH_INDEX[hash_name], PKEY_ID_X509,
                        len(signer), len(key_id), len(sig))
    with open(module, "wb") as f:
        f.write(body + signer + key_id + sig + block + MARKER)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
