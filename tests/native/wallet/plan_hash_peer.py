"""Native-SEI transfer plan hashes computed independently with python3-cbor2.

Reads {"cases": [plan fields, numbers as decimal texts, plus "maximum_fee_wei"]} on stdin
and prints one line per case: the lower-case hex SHA-256 of the canonical CBOR of
[label as a list of its bytes, plan map, maximum fee].
"""
import hashlib
import json
import sys

import cbor2

LABEL = b"ruded-native-sei-transfer-plan-v1"

for case in json.load(sys.stdin)["cases"]:
    fee = case["fee"]
    plan = {
        "chain_id": int(case["chain_id"]),
        "nonce": int(case["nonce"]),
        "from": case["from"],
        "recipient": case["recipient"],
        "amount_wei": int(case["amount_wei"]),
        "data": case["data"],
        "fee": {
            "gas_limit": int(fee["gas_limit"]),
            "max_fee_per_gas_wei": int(fee["max_fee_per_gas_wei"]),
            "max_priority_fee_per_gas_wei": int(fee["max_priority_fee_per_gas_wei"]),
        },
    }
    encoded = cbor2.dumps([list(LABEL), plan, int(case["maximum_fee_wei"])], canonical=True)
    print(hashlib.sha256(encoded).hexdigest())
