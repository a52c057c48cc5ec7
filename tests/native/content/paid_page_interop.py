"""Encrypted page blobs against independent implementations.

The blob format is rebuilt here from its description alone: the page AAD with python3-cbor2
(canonical), the page key with python3-cryptography's HKDF-SHA256, the AEAD with
python3-nacl's XChaCha20-Poly1305 (libsodium through its own bindings), the blob ID with
hashlib. Pages made by our tool are opened here, and pages made here are opened by our tool.

Usage: /usr/bin/python3 paid_page_interop.py <path of paid_content_tool>
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

import cbor2
import nacl.bindings
import nacl.utils
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

TOOL = None

LABEL = b"ruded-paid-page-v1"
SALT = b"ruded-page-key-v1"
MAGIC = b"ZAR\x01\x01"

HEADERS = [
    # (page index, variant)
    (0, "original"),
    (23, "original"),
    (24, "reader"),
    (65536, "original"),
    (2**32 - 1, "färg-ページ"),
]
MIB = 1024 * 1024
# Small pages, both sides of the 1 MiB pieces our side works in, and a page of unequal pieces.
PAGE_SIZES = [0, 1, 24, 70_000, MIB - 1, MIB, MIB + 1, 3 * MIB + 7]


def page_aad(publisher_id, comic_id, chapter_id, page_index, variant):
    return cbor2.dumps(
        [
            list(LABEL),
            1,
            {
                "publisher_id": list(publisher_id),
                "comic_id": list(comic_id),
                "chapter_id": list(chapter_id),
                "page_index": page_index,
                "variant": variant,
            },
        ],
        canonical=True,
    )


def page_key(chapter_key, aad):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=aad).derive(chapter_key)


class Ids:
    def __init__(self):
        self.chapter_key = os.urandom(32)
        self.publisher_id = os.urandom(32)
        self.comic_id = os.urandom(32)
        self.chapter_id = os.urandom(32)

    def args(self, page_index, variant):
        return [
            self.chapter_key.hex(),
            self.publisher_id.hex(),
            self.comic_id.hex(),
            self.chapter_id.hex(),
            str(page_index),
            variant,
        ]

    def aad(self, page_index, variant):
        return page_aad(self.publisher_id, self.comic_id, self.chapter_id, page_index, variant)


class PaidPageInterop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.ids = Ids()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def tool(self, *args, check=True):
        run = subprocess.run([TOOL, *args], capture_output=True, text=True)
        if check:
            self.assertEqual(run.returncode, 0, run.stderr)
            return json.loads(run.stdout)
        return run

    def test_our_blobs_open_here(self):
        for page_index, variant in HEADERS:
            for size in PAGE_SIZES:
                with self.subTest(page_index=page_index, variant=variant, size=size):
                    page = os.urandom(size)
                    with open(self.path("page"), "wb") as f:
                        f.write(page)
                    made = self.tool("encrypt-page", *self.ids.args(page_index, variant), self.path("page"),
                                     self.path("blob"))
                    with open(self.path("blob"), "rb") as f:
                        blob = f.read()
                    aad = self.ids.aad(page_index, variant)
                    self.assertEqual(made["aad"], aad.hex())
                    self.assertEqual(made["blobId"], hashlib.sha256(blob).hexdigest())
                    self.assertEqual(len(blob), size + 45)
                    self.assertEqual(blob[:5], MAGIC)
                    key = page_key(self.ids.chapter_key, aad)
                    opened = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(blob[29:], aad, blob[5:29], key)
                    self.assertEqual(opened, page)

    def test_blobs_made_here_open_with_us(self):
        cases = [(header, 100_000) for header in HEADERS] + [(HEADERS[0], size) for size in PAGE_SIZES[4:]]
        for (page_index, variant), size in cases:
            with self.subTest(page_index=page_index, variant=variant, size=size):
                page = os.urandom(size)
                aad = self.ids.aad(page_index, variant)
                nonce = nacl.utils.random(24)
                blob = MAGIC + nonce + nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(
                    page, aad, nonce, page_key(self.ids.chapter_key, aad))
                with open(self.path("blob"), "wb") as f:
                    f.write(blob)
                self.tool("decrypt-page", *self.ids.args(page_index, variant), hashlib.sha256(blob).hexdigest(),
                          self.path("blob"), self.path("page"))
                with open(self.path("page"), "rb") as f:
                    self.assertEqual(f.read(), page)

    def test_a_blob_under_another_header_is_refused(self):
        aad = self.ids.aad(0, "original")
        nonce = nacl.utils.random(24)
        blob = MAGIC + nonce + nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(
            b"page", aad, nonce, page_key(self.ids.chapter_key, aad))
        with open(self.path("blob"), "wb") as f:
            f.write(blob)
        blob_id = hashlib.sha256(blob).hexdigest()
        for page_index, variant, message in [
            (1, "original", "cryptographic operation failed"),
            (0, "reader", "cryptographic operation failed"),
        ]:
            run = self.tool("decrypt-page", *self.ids.args(page_index, variant), blob_id, self.path("blob"),
                            self.path("page"), check=False)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stderr.strip(), message)
        run = self.tool("decrypt-page", *self.ids.args(0, "original"), "00" * 32, self.path("blob"),
                        self.path("page"), check=False)
        self.assertEqual(run.stderr.strip(), "ciphertext hash does not match its blob id")


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
