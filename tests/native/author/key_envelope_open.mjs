// A key envelope the author workflow issued, opened by an independent HPKE implementation
// (npm's @hpke/core with @hpke/dhkem-x25519 and @hpke/chacha20poly1305, pinned in
// package-lock.json), with the key-envelope associated data built here from the envelope's
// own fields: the canonical CBOR array [label, publisher, chapter, offer hash, request hash,
// reader key], each value an array of its byte values.
// Usage: node key_envelope_open.mjs <envelope.json>
//   {"readerSecretKey", "chapterKey", "publisherId", "chapterId", "offerHash",
//    "accessRequestHash", "readerPublicKey", "encapsulatedKey", "ciphertext"}  (hex)
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { CipherSuite } from "@hpke/core";
import { DhkemX25519HkdfSha256, HkdfSha256 } from "@hpke/dhkem-x25519";
import { Chacha20Poly1305 } from "@hpke/chacha20poly1305";

const fromHex = (text) => new Uint8Array(Buffer.from(text, "hex"));
const envelope = JSON.parse(readFileSync(process.argv[2], "utf8"));

// RFC 8949 heads for arrays (major type 4) and unsigned integers (major type 0), shortest form.
const head = (major, n) => (n < 24 ? [(major << 5) | n] : [(major << 5) | 24, n]);
const byteArray = (bytes) => [...head(4, bytes.length), ...[...bytes].flatMap((b) => head(0, b))];
const aad = new Uint8Array([
  ...head(4, 6),
  ...byteArray(new TextEncoder().encode("ruded-key-envelope-aad-v1")),
  ...["publisherId", "chapterId", "offerHash", "accessRequestHash", "readerPublicKey"].flatMap((k) =>
    byteArray(fromHex(envelope[k])),
  ),
]);

const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Chacha20Poly1305() });
const recipientKey = await suite.kem.deserializePrivateKey(fromHex(envelope.readerSecretKey));
const opened = await suite.open(
  { recipientKey, enc: fromHex(envelope.encapsulatedKey).buffer, info: new TextEncoder().encode("ruded-chapter-key-envelope-v1") },
  fromHex(envelope.ciphertext).buffer,
  aad.buffer,
);
assert.equal(Buffer.from(new Uint8Array(opened)).toString("hex"), envelope.chapterKey);

// One byte of other associated data and the envelope does not open.
aad[aad.length - 1] ^= 1;
await assert.rejects(
  suite.open(
    { recipientKey, enc: fromHex(envelope.encapsulatedKey).buffer, info: new TextEncoder().encode("ruded-chapter-key-envelope-v1") },
    fromHex(envelope.ciphertext).buffer,
    aad.buffer,
  ),
);
console.log("opened");
