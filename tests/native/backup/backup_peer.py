#!/usr/bin/python3
"""An independent reader and writer of publisher backups on python3-nacl and python3-cbor2,
written from the format notes (src/native/vault/format.md, src/native/backup/format.md).

  backup_peer.py split <backup> <out dir>
      Decrypts a streamed backup (streaming vault, version 4) with the key in BACKUP_KEY,
      checks the layout (manifest length, canonical manifest, files back to back, nothing
      after the last one, the terminator), writes every file below <out dir> under its
      manifest path, checks each one's size and SHA-256, opens the manifest's author vault
      copy with the same key and writes its plaintext to <out dir>/author-vault.payload.
      Prints a JSON summary on standard output.

  backup_peer.py legacy <out> <container version 1|2> <record version> <author vault> <namespace dir>
      Writes an older single-container backup: a vault container sealed with BACKUP_KEY whose
      plaintext is the PublisherNamespaceBackup record (version, author_vault as a byte
      string, public_files and draft_files mapping paths to byte strings), with the keys in
      a non-canonical order. Public files are the .cbor files of the five object directories
      of <namespace dir>, draft files its author-drafts.json and chapter-imports/*.page.

Exit status 0 on success; 2 with a message on standard error when a check fails.
"""
import hashlib
import json
import os
import struct
import sys

import cbor2
import nacl.bindings as sodium
import nacl.pwhash
import nacl.utils

MAGIC = b"ZARVAULT"
CHUNK = 1048576
OBJECT_DIRS = ["manifests", "comic-manifests", "publisher-manifests", "delegations", "revocations"]


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(2)


def key_text():
    return os.environ["BACKUP_KEY"].encode()


def derive(salt):
    return nacl.pwhash.argon2id.kdf(32, key_text(), salt, opslimit=3, memlimit=64 * 1024 * 1024)


def container_ad(version):
    return MAGIC if version == 1 else MAGIC + b"\x02"


def open_container(data):
    if len(data) <= 64 or data[:8] != MAGIC or data[8] not in (1, 2):
        fail("invalid vault header")
    return sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(bytes(data[49:]), container_ad(data[8]), bytes(data[25:49]),
                                                            derive(bytes(data[9:25])))


def seal_container(version, plaintext):
    salt, nonce = nacl.utils.random(16), nacl.utils.random(24)
    sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, container_ad(version), nonce, derive(salt))
    return MAGIC + bytes([version]) + salt + nonce + sealed


def chunk_nonce(base, counter):
    tail = struct.pack(">Q", counter)
    return base[:16] + bytes(a ^ b for a, b in zip(base[16:], tail))


def chunk_ad(version, counter, length):
    return MAGIC + bytes([version]) + struct.pack(">QI", counter, length)


def decrypt_stream(data):
    """The plaintext of a version-4 streaming vault, every rule of the format checked."""
    if len(data) < 49 or data[:8] != MAGIC or data[8] != 4:
        fail("not a version-4 streaming vault")
    key = derive(data[9:25])
    base = data[25:49]
    at, counter, out, lengths = 49, 0, bytearray(), []
    while True:
        if at + 4 > len(data):
            fail("stream ends inside a length field")
        (length,) = struct.unpack(">I", data[at:at + 4])
        at += 4
        if length > CHUNK:
            fail("chunk length over 1 MiB")
        sealed = data[at:at + length + 16]
        if len(sealed) != length + 16:
            fail("stream ends inside a chunk")
        at += length + 16
        plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, chunk_ad(4, counter, length),
                                                                 chunk_nonce(base, counter), key)
        if length == 0:
            break
        if len(plain) != length:
            fail("chunk decrypts to the wrong length")
        out += plain
        lengths.append(length)
        counter += 1
    if at != len(data):
        fail("bytes after the terminator")
    if any(length != CHUNK for length in lengths[:-1]):
        fail("a data chunk before the last is not full")
    expected = 49 + len(out) + 20 * ((len(out) + CHUNK - 1) // CHUNK) + 20
    if expected != len(data):
        fail("stream length differs from the formula")
    return bytes(out)


def safe_join(root, path):
    parts = path.split("/")
    if not parts or any(p in ("", ".", "..") for p in parts):
        fail("unsafe path " + repr(path))
    return os.path.join(root, *parts)


def split(backup, out_dir):
    with open(backup, "rb") as f:
        data = f.read()
    plain = decrypt_stream(data)
    (n,) = struct.unpack(">I", plain[:4])
    manifest_bytes = plain[4:4 + n]
    manifest = cbor2.loads(manifest_bytes)
    if cbor2.dumps(manifest, canonical=True) != manifest_bytes:
        fail("the manifest is not canonical CBOR")
    if sorted(manifest) != ["author_vault", "draft_files", "public_files", "version"] or manifest["version"] != 2:
        fail("unexpected manifest keys or version")
    at = 4 + n
    listed = {}
    for group in ("public_files", "draft_files"):
        paths = list(manifest[group])
        if paths != sorted(paths, key=lambda p: p.encode()):
            fail(group + " not in ascending path order")
        for path in paths:
            entry = manifest[group][path]
            if sorted(entry) != ["hash", "size"]:
                fail("unexpected digest keys")
            body = plain[at:at + entry["size"]]
            at += entry["size"]
            if len(body) != entry["size"] or hashlib.sha256(body).digest() != bytes(entry["hash"]):
                fail("file " + path + " does not match its manifest entry")
            target = safe_join(out_dir, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(body)
            listed[path] = hashlib.sha256(body).hexdigest()
    if at != len(plain):
        fail("plaintext continues after the last file")
    vault = open_container(bytes(manifest["author_vault"]))
    with open(os.path.join(out_dir, "author-vault.payload"), "wb") as f:
        f.write(vault)
    json.dump({
        "plaintext_bytes": len(plain),
        "manifest_sha256": hashlib.sha256(manifest_bytes).hexdigest(),
        "public_files": list(manifest["public_files"]),
        "draft_files": list(manifest["draft_files"]),
        "files": listed,
        "author_vault_version": manifest["author_vault"][8],
    }, sys.stdout)


def namespace_files(root):
    public, drafts = {}, {}
    for directory in OBJECT_DIRS:
        folder = os.path.join(root, directory)
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                if name.endswith(".cbor") and os.path.isfile(os.path.join(folder, name)):
                    with open(os.path.join(folder, name), "rb") as f:
                        public[directory + "/" + name] = f.read()
    drafts_file = os.path.join(root, "author-drafts.json")
    if os.path.isfile(drafts_file):
        with open(drafts_file, "rb") as f:
            drafts["author-drafts.json"] = f.read()
    pages = os.path.join(root, "chapter-imports")
    if os.path.isdir(pages):
        for name in sorted(os.listdir(pages)):
            if name.endswith(".page"):
                with open(os.path.join(pages, name), "rb") as f:
                    drafts["chapter-imports/" + name] = f.read()
    return public, drafts


def legacy(out, container_version, record_version, author_vault, namespace_dir):
    with open(author_vault, "rb") as f:
        vault = f.read()
    public, drafts = namespace_files(namespace_dir)
    # Reversed key order, so the reader cannot be relying on canonical form.
    record = {"draft_files": drafts, "public_files": public, "author_vault": vault, "version": record_version}
    with open(out, "wb") as f:
        f.write(seal_container(container_version, cbor2.dumps(record)))


def main(argv):
    if len(argv) == 4 and argv[1] == "split":
        split(argv[2], argv[3])
    elif len(argv) == 7 and argv[1] == "legacy":
        legacy(argv[2], int(argv[3]), int(argv[4]), argv[5], argv[6])
    else:
        fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)
