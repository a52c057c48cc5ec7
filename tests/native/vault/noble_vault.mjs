// An independent implementation of the vault container and the streaming vault on
// @noble/hashes (Argon2id) and @noble/ciphers (XChaCha20-Poly1305), written from the format
// description (src/native/vault/format.md), for the interoperability test.
//   node noble_vault.mjs seal-container <out> <version 1|2> <plaintext file>
//   node noble_vault.mjs open-container <in> <plaintext out>
//   node noble_vault.mjs write-stream <out> <version 3|4> <plaintext file>
//   node noble_vault.mjs read-stream <in> <plaintext out>
// The passphrase comes from the environment variable VAULT_PASSPHRASE (its UTF-8 bytes).
import { randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { argon2id } from '@noble/hashes/argon2.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';

const MAGIC = new TextEncoder().encode('ZARVAULT');
const CHUNK = 1048576;
const passphrase = new TextEncoder().encode(process.env.VAULT_PASSPHRASE ?? '');

const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const deriveKey = (salt) => argon2id(passphrase, salt, { t: 3, m: 65536, p: 1, dkLen: 32, version: 0x13 });
const be32 = (n) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, n); return b; };
const be64 = (n) => { const b = new Uint8Array(8); new DataView(b.buffer).setBigUint64(0, BigInt(n)); return b; };
const chunkNonce = (base, counter) => {
  const nonce = Uint8Array.from(base);  // a copy: Buffer.slice would be a view
  const c = be64(counter);
  for (let i = 0; i < 8; i++) nonce[16 + i] ^= c[i];
  return nonce;
};
const chunkAd = (version, counter, length) => concat(MAGIC, Uint8Array.of(version), be64(counter), be32(length));
const fail = (message) => { console.error(message); process.exit(2); };
const checkMagic = (bytes) => MAGIC.every((b, i) => bytes[i] === b);

function sealContainer(out, version, plaintext) {
  const salt = randomBytes(16), nonce = randomBytes(24);
  const ad = version === 1 ? MAGIC : concat(MAGIC, Uint8Array.of(2));
  const sealed = xchacha20poly1305(deriveKey(salt), nonce, ad).encrypt(plaintext);
  writeFileSync(out, concat(MAGIC, Uint8Array.of(version), salt, nonce, sealed));
}

function openContainer(bytes) {
  const version = bytes[8];
  if (bytes.length < 65 || !checkMagic(bytes) || (version !== 1 && version !== 2)) fail('invalid vault header');
  const ad = version === 1 ? MAGIC : concat(MAGIC, Uint8Array.of(2));
  return xchacha20poly1305(deriveKey(bytes.subarray(9, 25)), bytes.subarray(25, 49), ad).decrypt(bytes.subarray(49));
}

function writeStream(out, version, plaintext) {
  const salt = randomBytes(16), base = randomBytes(24);
  const key = deriveKey(salt);
  const parts = [MAGIC, Uint8Array.of(version), salt, base];
  let counter = 0;
  for (let at = 0; at < plaintext.length; at += CHUNK, counter++) {
    const chunk = plaintext.subarray(at, Math.min(at + CHUNK, plaintext.length));
    parts.push(be32(chunk.length),
               xchacha20poly1305(key, chunkNonce(base, counter), chunkAd(version, counter, chunk.length)).encrypt(chunk));
  }
  parts.push(be32(0));
  if (version === 4) {
    parts.push(xchacha20poly1305(key, chunkNonce(base, counter), chunkAd(4, counter, 0)).encrypt(new Uint8Array()));
  }
  writeFileSync(out, concat(...parts));
}

function readStream(bytes) {
  const version = bytes[8];
  if (bytes.length < 49 || !checkMagic(bytes) || (version !== 3 && version !== 4)) fail('invalid streaming vault header');
  const key = deriveKey(bytes.subarray(9, 25));
  const base = bytes.subarray(25, 49);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const parts = [];
  let at = 49;
  for (let counter = 0; ; counter++) {
    if (at + 4 > bytes.length) fail('truncated');
    const length = view.getUint32(at);
    at += 4;
    if (length === 0) {
      if (version === 4) {
        xchacha20poly1305(key, chunkNonce(base, counter), chunkAd(4, counter, 0)).decrypt(bytes.subarray(at, at + 16));
        at += 16;
      }
      if (at !== bytes.length) fail('trailing data');
      return concat(...parts);
    }
    if (length > CHUNK || at + length + 16 > bytes.length) fail('bad chunk');
    parts.push(xchacha20poly1305(key, chunkNonce(base, counter), chunkAd(version, counter, length))
                   .decrypt(bytes.subarray(at, at + length + 16)));
    at += length + 16;
  }
}

const [command, path, ...rest] = process.argv.slice(2);
try {
  switch (command) {
    case 'seal-container': sealContainer(path, Number(rest[0]), readFileSync(rest[1])); break;
    case 'open-container': writeFileSync(rest[0], openContainer(readFileSync(path))); break;
    case 'write-stream': writeStream(path, Number(rest[0]), readFileSync(rest[1])); break;
    case 'read-stream': writeFileSync(rest[0], readStream(readFileSync(path))); break;
    default: fail(`unknown command ${command}`);
  }
} catch (error) {
  fail(`${command} failed: ${error.message}`);
}
