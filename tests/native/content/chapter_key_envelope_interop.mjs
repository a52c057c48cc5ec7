// Chapter key envelopes against an independent HPKE implementation: npm's @hpke/core with
// @hpke/dhkem-x25519 and @hpke/chacha20poly1305 (versions pinned in package-lock.json).
//   1. @hpke makes the reader's key pair; our tool seals a chapter key to it; @hpke opens it.
//   2. @hpke seals a chapter key to a key pair it made; our tool opens it.
//   3. An envelope opened under other associated data or another reader key is refused.
// Usage: node chapter_key_envelope_interop.mjs <path of paid_content_tool>
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { test } from "node:test";

import { CipherSuite } from "@hpke/core";
import { DhkemX25519HkdfSha256, HkdfSha256 } from "@hpke/dhkem-x25519";
import { Chacha20Poly1305 } from "@hpke/chacha20poly1305";

const tool = process.argv[2];
assert.ok(tool, "path of paid_content_tool expected");

const info = new TextEncoder().encode("ruded-chapter-key-envelope-v1");
const hex = (bytes) => Buffer.from(bytes).toString("hex");
const fromHex = (text) => new Uint8Array(Buffer.from(text, "hex"));
const suite = () =>
  new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Chacha20Poly1305() });
const runTool = (...args) => JSON.parse(execFileSync(tool, args, { encoding: "utf8" }));

// Associated data shaped like the key-envelope AAD: a label and five 32-byte values.
const keyEnvelopeAad = () =>
  new Uint8Array(Buffer.concat([Buffer.from("ruded-key-envelope-aad-v1"), randomBytes(160)]));

test("an envelope sealed by us opens with @hpke", async () => {
  const s = suite();
  const reader = await s.kem.generateKeyPair();
  const readerPublic = new Uint8Array(await s.kem.serializePublicKey(reader.publicKey));
  const aad = keyEnvelopeAad();
  for (let i = 0; i < 8; i++) {
    const sealed = runTool("seal-chapter-key", hex(readerPublic), hex(aad));
    assert.equal(sealed.encapsulatedKey.length, 64);
    assert.equal(sealed.ciphertext.length, 96);
    const opened = await s.open(
      { recipientKey: reader, enc: fromHex(sealed.encapsulatedKey), info },
      fromHex(sealed.ciphertext),
      aad,
    );
    assert.equal(hex(new Uint8Array(opened)), sealed.chapterKey);
  }
});

test("an envelope sealed by @hpke opens with us", async () => {
  const s = suite();
  const reader = await s.kem.deriveKeyPair(randomBytes(32));
  const readerSecret = new Uint8Array(await s.kem.serializePrivateKey(reader.privateKey));
  const chapterKey = randomBytes(32);
  const aad = keyEnvelopeAad();
  const { enc, ct } = await s.seal({ recipientPublicKey: reader.publicKey, info }, chapterKey, aad);
  const opened = runTool(
    "open-chapter-key",
    hex(readerSecret),
    hex(new Uint8Array(enc)),
    hex(new Uint8Array(ct)),
    hex(aad),
  );
  assert.equal(opened.chapterKey, hex(chapterKey));
});

test("other associated data or another reader key is refused on both sides", async () => {
  const s = suite();
  const reader = await s.kem.generateKeyPair();
  const stranger = await s.kem.generateKeyPair();
  const readerPublic = new Uint8Array(await s.kem.serializePublicKey(reader.publicKey));
  const aad = keyEnvelopeAad();
  const sealed = runTool("seal-chapter-key", hex(readerPublic), hex(aad));
  const otherAad = Uint8Array.from(aad);
  otherAad[otherAad.length - 1] ^= 1;
  const params = (key) => ({ recipientKey: key, enc: fromHex(sealed.encapsulatedKey), info });
  await assert.rejects(s.open(params(reader), fromHex(sealed.ciphertext), otherAad));
  await assert.rejects(s.open(params(stranger), fromHex(sealed.ciphertext), aad));

  const readerSecret = new Uint8Array(await s.kem.serializePrivateKey(reader.privateKey));
  const refused = spawnSync(
    tool,
    ["open-chapter-key", hex(readerSecret), sealed.encapsulatedKey, sealed.ciphertext, hex(otherAad)],
    { encoding: "utf8" },
  );
  assert.equal(refused.status, 1);
  assert.equal(refused.stderr.trim(), "cryptographic operation failed");
});
