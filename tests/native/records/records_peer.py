#!/usr/bin/python3
"""python3-cbor2 and Python's json as independent implementations of the records' bytes.

  records_peer.py cbor-generate DIR SEED COUNT  writes COUNT random records of every kind,
                                                built here from the field tables and encoded
                                                canonically by cbor2, as DIR/<kind>-<n>.cbor
  records_peer.py cbor-check DIR                each DIR/<kind>-<n>.cbor (written by the C++
                                                side) must re-encode to itself and carry the
                                                kind's keys
  records_peer.py json-generate DIR SEED COUNT [KIND...]
                                                writes random argument and result records of
                                                every kind, or of the KINDs named, as compact
                                                JSON (json.dumps) as DIR/<kind>-<n>.json
  records_peer.py json-check DIR                each DIR/<name>.out.json (the C++ writer's text)
                                                must equal DIR/<name>.json byte for byte and
                                                member by member

The builders follow the record tables, not the C++ code: a 32-byte value is a list of 32
integers (a tuple as a map key), an amount above 2^64 a Python int (cbor2 writes tag 2).
"""
import json
import os
import random
import sys

import cbor2
from cbor2.types import FrozenDict

R = random.Random()

TRICKY = ["", "plain", "quote \" and \\ backslash", "tab\tline\nfeed\rcr\bbs\fff", "\x00\x01\x1f\x7f",
          "é 😀 \u2028 ü", "/slash"]


def text():
    if R.random() < 0.4:
        return R.choice(TRICKY)
    return "".join(R.choice("abcXYZ09-_ \"\\\n\té😀") for _ in range(R.randrange(0, 12)))


def ident():
    mode = R.randrange(3)
    if mode == 0:
        return [R.randrange(24) for _ in range(32)]
    if mode == 1:
        return [R.randrange(24, 256) for _ in range(32)]
    return [R.randrange(256) for _ in range(32)]


def key(value):
    return tuple(value)


def u(bits):
    return R.choice([v for v in [0, 1, 23, 24, 255, 256, 65535, 2 ** 32, 2 ** bits - 1, R.randrange(2 ** bits)]
                     if v < 2 ** bits])


def amount():
    return R.choice([0, 23, 2 ** 64 - 1, 2 ** 64, 2 ** 128 - 1, R.randrange(2 ** 128), R.randrange(2 ** 64)])


def maybe(make):
    return make() if R.random() < 0.5 else None


def canonical(value):
    return cbor2.dumps(value, canonical=True)


# ---- records, from their tables ------------------------------------------------------------

def access_request():
    return {"version": u(16), "publisher_id": ident(), "chapter_id": ident(), "offer_hash": ident(),
            "payment_proof": text(), "reader_public_key": ident(), "nonce": ident(), "created_at": u(64)}


def access_grant():
    return {"version": u(16), "publisher_id": ident(), "chapter_id": ident(), "offer_hash": ident(),
            "access_request_hash": ident(), "reader_public_key": ident(),
            "encapsulated_key": bytes(R.randrange(256) for _ in range(32)),
            "ciphertext": bytes(R.randrange(256) for _ in range(R.choice([0, 48, 100]))), "issued_at": u(64)}


RESERVATION_STATUS = ["reserved", "redeemable", "delivered", "superseded"]
OPERATION_STATUS = ["pending", "retryable", "completed"]
ERROR_CODES = ["invalid_address", "storage_unavailable", "payment_pending", "payment_unknown", "payment_rejected",
               "network_unavailable", "identity_locked", "unsupported"]


def reservation():
    r = {"reservation_id": ident(), "recipient_id": ident(), "status": R.choice(RESERVATION_STATUS)}
    if R.random() < 0.5:
        r["replaced_by"] = ident()
    return r


def gift_intents():
    return {key(ident()): {"intent_id": ident(), "ledger_id": ident(), "publisher_id": ident(),
                           "chapter_id": ident(), "selected_total": u(8), "committed_recipients": u(8),
                           "confirmed_total": u(8), "reservations": [reservation() for _ in range(R.randrange(3))]}
            for _ in range(R.randrange(3))}


def gift_ledgers():
    return {key(ident()): {"ledger_id": ident(), "publisher_id": ident(), "chapter_id": ident(),
                           "committed_recipients": u(8),
                           "reservations": [reservation() for _ in range(R.randrange(3))]}
            for _ in range(R.randrange(3))}


def gift_operations():
    return {key(ident()): {"operation_id": ident(), "intent_id": ident(), "publisher_id": ident(),
                           "chapter_id": ident(), "selected_total": u(8), "status": R.choice(OPERATION_STATUS),
                           "error": maybe(lambda: R.choice(ERROR_CODES))}
            for _ in range(R.randrange(3))}


def spend_policy():
    return {"allowed_networks": [u(64) for _ in range(R.randrange(4))],
            "allowed_assets": [text() for _ in range(R.randrange(3))],
            "per_transaction_max_minor": amount(), "per_transaction_max_fee_wei": amount(),
            "daily_max_minor": amount(), "session_max_minor": amount()}


def automatic_spend_state():
    return {"policy": spend_policy(), "day": u(64), "daily_spent_minor": amount()}


def evm_claim_binding():
    return {"commitment_scheme": R.choice(["legacy_sha256", "poseidon_v2"]), "chain_id": u(64),
            "contract_address": text(), "publisher_id": ident(), "chapter_id": ident(), "revision_id": ident(),
            "purchase_id": ident(), "claim_id": ident(), "offer_id": ident(), "reader_public_key": ident(),
            "key_commitment": ident()}


def data_request():
    if R.random() < 0.5:
        return {"ProbeKey": {"chapter_id": ident(), "key_commitment": ident()}}
    return {"FetchChunk": {"content_root": ident(), "blob_id": ident(), "size_bytes": u(64),
                           "request": {"index": u(32), "range": {"start": u(64), "end": u(64)}}}}


def holder_map():
    return {key(ident()): {key(ident()): u(64) for _ in range(R.randrange(3))} for _ in range(R.randrange(3))}


def provider_store():
    records = {}
    for _ in range(R.randrange(3)):
        root = ident()
        inner = {}
        for _ in range(R.randrange(3)):
            endpoint = ident()
            inner[key(endpoint)] = {"content_root": root, "endpoint_id": endpoint, "sequence": u(64),
                                    "issued_at": u(64), "expires_at": u(64)}
        records[key(root)] = inner
    return {"records": records, "verified_holders": holder_map()}


def prefetch_evidence():
    return {"observations": holder_map()}


def id_set():
    return [list(v) for v in sorted({key(ident()) for _ in range(R.randrange(4))})]


def cache_entry():
    return {"content_root": ident(), "additional_content_roots": id_set(), "blob_id": ident(),
            "size_bytes": u(64), "verified_at": u(64), "last_accessed_at": u(64), "served_count": u(64),
            "hints": {"retain_for_offline": R.random() < 0.5, "prefetched": R.random() < 0.5,
                      "under_replicated": R.random() < 0.5}}


def backup_stream():
    files = lambda: {R.choice(["manifests/", "delegations/", "chapter-imports/"]) + text() + ".cbor":
                     {"size": u(64), "hash": ident()} for _ in range(R.randrange(3))}
    return {"version": u(16), "author_vault": [R.randrange(256) for _ in range(R.randrange(40))],
            "public_files": files(), "draft_files": files()}


LOCALES = ["vi", "en", "zh-Hans", "ja", "ko"]
MODES = ["disabled", "wifi_only", "any_network"]


def reader_preferences():
    return {"ui_locale": R.choice(LOCALES), "story_language": maybe(lambda: R.choice(LOCALES)),
            "prefetch": R.choice(MODES), "cache_limit_bytes": u(64), "retain_keys_offline": R.random() < 0.5,
            "reduced_motion": R.random() < 0.5,
            "seed_and_earn": {"enabled": R.random() < 0.5, "wifi_only": R.random() < 0.5,
                              "cache_limit_bytes": u(64), "invitation_suppressed_until": u(64)}}


def wallet_secret():
    # A valid secp256k1 scalar: 1 .. n - 1.
    n = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
    k = R.choice([1, n - 1, R.randrange(1, n)])
    return {"secret": list(k.to_bytes(32, "big"))}


def signed(kind, payload):
    return {"version": 1, "kind": kind, "signer_public_key": ident(), "payload": payload,
            "signature": bytes(R.randrange(256) for _ in range(64))}


def chapter_offer():
    o = {"version": R.choice([1, 2]), "publisher_id": ident(), "chapter_id": ident(), "rail": text(),
         "network": text(), "asset": text(), "amount_minor": amount(), "payee": text(), "nonce": ident()}
    if R.random() < 0.7:
        o["issued_at"] = u(64)
    o["expires_at"] = u(64)
    if R.random() < 0.7:
        o["offer_version"] = u(64)
    return signed("offer", o)


def access_product():
    fields = {"comic_id": ident(), "chapter_ids": [ident() for _ in range(R.randrange(3))]}
    variant = R.choice(["ComicBundle", "MonthlySubscription", "PrepaidBalance"])
    if variant == "MonthlySubscription":
        fields["duration_secs"] = u(64)
    if variant == "PrepaidBalance":
        fields["unlock_count"] = u(32)
    return {variant: fields}


def product_offer():
    return signed("product-offer", {"version": 1, "publisher_id": ident(), "product": access_product(),
                                    "rail": text(), "network": text(), "asset": text(), "amount_minor": amount(),
                                    "payee": text(), "nonce": ident(), "issued_at": u(64), "expires_at": u(64)})


def product_access_grant():
    g = {"version": u(16), "publisher_id": ident(), "reader_public_key": ident(), "product_offer": product_offer(),
         "issued_at": u(64)}
    if R.random() < 0.5:
        g["expires_at"] = u(64)
    return signed("access-grant", g)


def product_access_request():
    r = {"version": u(16), "publisher_id": ident(), "chapter_id": ident(), "product_offer_hash": ident(),
         "payment_proof": text(), "reader_public_key": ident(), "nonce": ident(), "created_at": u(64)}
    if R.random() < 0.5:
        r["grant"] = product_access_grant()
    return r


def product_access_response():
    return {"envelope": signed("key-envelope", access_grant()), "grant": product_access_grant()}


def content_descriptor():
    return {"content_root": ident(), "blob_id": ident(), "size_bytes": u(64), "chunk_size": u(32),
            "chunk_hashes": [ident() for _ in range(R.randrange(3))]}


def cache_index():
    index = {"entries": {key(ident()): cache_entry() for _ in range(R.randrange(3))}}
    roots = id_set()
    if roots:
        index["complete_content_roots"] = roots
    descriptors = {key(ident()): [content_descriptor() for _ in range(R.randrange(3))]
                   for _ in range(R.randrange(3))}
    if descriptors:
        index["complete_content_descriptors"] = descriptors
    return index


CAPABILITIES = ["SignCatalog", "SignChapter", "SignOffer", "IssueAccess"]


def delegation():
    return signed("key-delegation", {"version": 1, "publisher_id": ident(), "delegation_id": ident(),
                                     "delegate_public_key": ident(),
                                     "capabilities": [R.choice(CAPABILITIES) for _ in range(R.randrange(3))],
                                     "not_before": u(64), "expires_at": u(64)})


def revocation():
    return signed("revocation", {"version": 1, "publisher_id": ident(), "target_hash": ident(),
                                 "effective_at": u(64), "reason": text()})


def id_map(make):
    return {key(ident()): make() for _ in range(R.randrange(3))}


def vault_payload():
    return {"root_secret": ident(), "chapter_keys": id_map(ident),
            "chapter_heads": id_map(lambda: {"sequence": u(64), "manifest_hash": ident()}),
            "delegations": [delegation() for _ in range(R.randrange(2))],
            "revocations": [revocation() for _ in range(R.randrange(2))],
            "offers": id_map(chapter_offer), "offer_versions": id_map(lambda: u(64)),
            "product_offers": id_map(product_offer), "used_requests": id_set(),
            "used_payments": sorted({text() for _ in range(R.randrange(4))}),
            "issued_envelopes": id_map(lambda: {"payment_id": text(), "envelope": signed("key-envelope", access_grant())}),
            "issued_product_access": id_map(lambda: {"payment_id": maybe(text), "response": product_access_response()}),
            "grant_claims": id_map(id_set), "payment_wallet": maybe(wallet_secret),
            "gift_intents": gift_intents(), "gift_ledgers": gift_ledgers(), "gift_operations": gift_operations()}


def reader_library():
    entitlement = lambda: {"chapter_id": ident(), "chapter_key": ident(), "envelope_hash": ident()}
    authority = lambda: {"root_public_key": ident(), "delegations": [delegation() for _ in range(R.randrange(2))],
                         "revocations": [revocation() for _ in range(R.randrange(2))],
                         "authorized_objects": [ident() for _ in range(R.randrange(3))]}
    pair = lambda: {"reader_secret": ident(), "reader_public": ident()}
    day = lambda: maybe(lambda: u(64))
    entitlement_key = lambda: FrozenDict({"publisher_id": key(ident()), "chapter_id": key(ident())})
    return {"entitlements": {entitlement_key(): entitlement() for _ in range(R.randrange(3))},
            "trusted_publishers": id_map(authority), "trusted_manifests": id_set(),
            "preferences": reader_preferences(),
            "pending_access": id_map(lambda: {"request": access_request(), **pair(),
                                              "offer": maybe(chapter_offer), "automatic_payment_day": day()}),
            "prepared_access": id_map(lambda: {**pair(), "request_nonce": ident(), "created_at": u(64),
                                               "offer": chapter_offer(), "payment_proof": maybe(text),
                                               "automatic_payment_day": day()}),
            "product_grants": id_map(lambda: {"grant": product_access_grant(), **pair()}),
            "pending_product_access": id_map(lambda: {"request": product_access_request(), **pair(),
                                                      "offer": product_offer(), "automatic_payment_day": day()}),
            "pending_fulfillments": id_map(lambda: {"context": evm_claim_binding(), **pair()}),
            "prepared_product_access": id_map(lambda: {**pair(), "request_nonce": ident(), "created_at": u(64),
                                                       "offer": product_offer(), "chapter_id": ident(),
                                                       "payment_proof": maybe(text),
                                                       "automatic_payment_day": day()}),
            "payment_wallet": maybe(wallet_secret), "automatic_spend": maybe(automatic_spend_state)}


CBOR_KINDS = {
    "access_request": access_request,
    "access_grant": access_grant,
    "gift_intents": gift_intents,
    "gift_ledgers": gift_ledgers,
    "gift_operations": gift_operations,
    "automatic_spend_state": automatic_spend_state,
    "evm_claim_binding": evm_claim_binding,
    "data_request": data_request,
    "provider_store": provider_store,
    "prefetch_evidence": prefetch_evidence,
    "cache_entry": cache_entry,
    "backup_stream": backup_stream,
    "reader_preferences": reader_preferences,
    "wallet_secret": wallet_secret,
    "product_access_request": product_access_request,
    "product_access_response": product_access_response,
    "cache_index": cache_index,
    "vault_payload": vault_payload,
    "reader_library": reader_library,
}

# The top-level keys every record of a kind carries (maps keyed by identifiers: none).
CBOR_KEYS = {name: None for name in CBOR_KINDS}
for name in ["access_request", "access_grant", "automatic_spend_state", "evm_claim_binding", "provider_store",
             "prefetch_evidence", "cache_entry", "backup_stream", "reader_preferences", "wallet_secret",
             "product_access_response", "vault_payload", "reader_library"]:
    R.seed(0)
    CBOR_KEYS[name] = set(CBOR_KINDS[name]().keys())


def cbor_generate(directory, seed, count):
    R.seed(seed)
    os.makedirs(directory, exist_ok=True)
    for name, make in CBOR_KINDS.items():
        for i in range(count):
            with open(os.path.join(directory, f"{name}-{i}.cbor"), "wb") as f:
                f.write(canonical(make()))


def cbor_check(directory):
    failures = 0
    names = sorted(n for n in os.listdir(directory) if n.endswith(".cbor"))
    for name in names:
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        kind = name.rsplit("-", 1)[0]
        try:
            value = cbor2.loads(data)
            if canonical(value) != data:
                raise ValueError("re-encodes differently: " + canonical(value).hex())
            expected = CBOR_KEYS.get(kind)
            if expected is not None and set(value.keys()) != expected:
                raise ValueError(f"keys {sorted(value.keys())}")
        except Exception as e:  # a finding, reported with its file
            print(f"{name}: {e}", file=sys.stderr)
            failures += 1
    print(f"{len(names)} records checked")
    return failures == 0 and len(names) > 0


# ---- JSON -----------------------------------------------------------------------------------

def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def author_draft():
    return {"id": text(), "comicId": text(), "comicTitle": text(), "comicSummary": text(),
            "contentLanguage": text(), "publisherIsAuthor": R.random() < 0.5, "authorName": text(),
            "chapterTitle": text(), "chapterNumber": u(64), "accessRail": text(), "amountMinor": text(),
            "stagedPages": [text() for _ in range(R.randrange(3))], "pageCount": u(64), "updatedAt": u(64)}


def comic_offer():
    return {"comicId": text(), "accessProducts": [text() for _ in range(R.randrange(3))],
            "bundleAmountMinor": text(), "subscriptionAmountMinor": text(), "subscriptionDurationSecs": text()}


def service_payment():
    return {"rail": text(), "rpcUrl": text(), "chainId": text(), "tokenAddress": text(), "amountMinor": text(),
            "confirmations": text(), "accessProducts": [text() for _ in range(R.randrange(3))],
            "bundleAmountMinor": text(), "subscriptionAmountMinor": text(), "subscriptionDurationSecs": text(),
            "comicOffers": [comic_offer() for _ in range(R.randrange(3))]}


def discovery():
    return {"indexUrl": text(), "tags": [text() for _ in range(R.randrange(3))]}


def comic_summary():
    return {"comicId": text(), "title": text(), "summary": text(), "contentLanguage": text(),
            "publisherIsAuthor": R.random() < 0.5, "authorName": maybe(text),
            "chapters": [{"chapterId": text(), "title": text(), "rail": text(), "paymentAsset": text(),
                          "amountMinor": text(), "pagesMissing": R.choice([False, True])}
                         for _ in range(R.randrange(3))]}


def update_preferences():
    return {"lastCheckedAt": maybe(lambda: u(64)), "skippedVersion": maybe(text), "highestSeenVersion": maybe(text),
            "rolloutSeed": maybe(text),
            "cachedManifest": maybe(lambda: {"manifest": text(), "signature": text()})}


def app_status():
    preset = lambda: {"id": text(), "networkLabel": text(), "chainId": text(), "tokenAddress": text(),
                      "tokenSymbol": text(), "assetDecimals": u(8), "nativeSymbol": text(), "rpcUrl": text(),
                      "confirmations": text()}
    config = preset()
    config = {"environment": text(), **{k: v for k, v in config.items() if k != "id"},
              "legacyWalletNetworks": [preset() for _ in range(R.randrange(3))]}
    sharing = {"state": R.choice(["connecting", "reconnecting", "attention", "verified"]), "startedAt": u(64),
               "lastVerifiedAt": maybe(lambda: u(64)), "lastError": maybe(text), "requestError": maybe(text),
               "transport": text(), "rendezvousRequests": u(64), "streamRequests": u(64),
               "discovery": R.choice(["disabled", "updating", "listed", "failed"]), "discoveryError": maybe(text),
               "service": {"publisherId": text(), "paymentWalletAddress": text(), "publisherLink": text(),
                           "chapterLinks": [{"title": text(), "chapterId": text(), "chapterLink": text(),
                                             "launcherUrl": text()} for _ in range(R.randrange(3))],
                           "onionAddress": text(), "chapterCount": u(64)},
               "displayName": text(), "payment": service_payment(), "revision": u(64),
               "discoveryInput": maybe(discovery)}
    return {"publisherExists": R.random() < 0.5, "dataDirectory": text(), "torEnabled": R.random() < 0.5,
            "authorOnion": maybe(text), "authorLastError": maybe(text), "authorRendezvousRequests": u(64),
            "authorStreamRequests": u(64), "sharing": maybe(lambda: sharing), "paymentConfig": config,
            "protocolVersion": 1}


JSON_KINDS = {
    "author_draft": author_draft,
    "service_payment": service_payment,
    "discovery": discovery,
    "comic_summary": comic_summary,
    "update_preferences": update_preferences,
    "app_status": app_status,
}

def json_generate(directory, seed, count, kinds):
    R.seed(seed)
    os.makedirs(directory, exist_ok=True)
    for name, make in JSON_KINDS.items():
        if kinds and name not in kinds:
            continue
        for i in range(count):
            with open(os.path.join(directory, f"{name}-{i}.json"), "w", encoding="utf-8") as f:
                f.write(dumps(make()))


def keys_in_order(value):
    """The object keys of a value, depth first, in their order: a check of member order."""
    if isinstance(value, dict):
        return [k for k in value] + [x for v in value.values() for x in keys_in_order(v)]
    if isinstance(value, list):
        return [x for v in value for x in keys_in_order(v)]
    return []


def json_check(directory):
    failures = 0
    outputs = sorted(n for n in os.listdir(directory) if n.endswith(".out.json"))
    for name in outputs:
        with open(os.path.join(directory, name), "rb") as f:
            ours = f.read()
        with open(os.path.join(directory, name[: -len(".out.json")] + ".json"), "rb") as f:
            theirs = f.read()
        try:
            a, b = json.loads(ours.decode("utf-8")), json.loads(theirs.decode("utf-8"))
            if a != b or keys_in_order(a) != keys_in_order(b):
                raise ValueError("members differ")
            if ours != theirs:
                raise ValueError("bytes differ: " + repr(ours[:200]))
        except Exception as e:
            print(f"{name}: {e}", file=sys.stderr)
            failures += 1
    print(f"{len(outputs)} JSON texts checked")
    return failures == 0 and len(outputs) > 0


def main(argv):
    command = argv[1]
    if command == "cbor-generate":
        cbor_generate(argv[2], int(argv[3]), int(argv[4]))
        return 0
    if command == "cbor-check":
        return 0 if cbor_check(argv[2]) else 1
    if command == "json-generate":
        unknown = [kind for kind in argv[5:] if kind not in JSON_KINDS]
        if unknown:
            print("unknown kinds: " + " ".join(unknown), file=sys.stderr)
            return 2
        json_generate(argv[2], int(argv[3]), int(argv[4]), argv[5:])
        return 0
    if command == "json-check":
        return 0 if json_check(argv[2]) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
