// Checks signed EIP-1559 transactions with ethers v6. Reads {"key": hex secret, "cases":
// [{chainId, nonce, maxPriorityFeePerGas, maxFeePerGas, gasLimit, to, value, data,
// accessList, raw, hash}]} (numbers as decimal texts) on stdin. For each case:
// Transaction.from(raw) must give every field, the sender of the key and the hash, and
// Wallet.signTransaction of the same fields must give identical bytes. A case signed elsewhere
// (a prepared withdrawal) may leave out the three fee fields and give "maximumFee" instead:
// ethers' reading of them is then held to gasLimit × maxFeePerGas = maximumFee. Prints "ok",
// or one line per mismatch.
import { Transaction, Wallet } from 'ethers';

const input = JSON.parse(await new Promise((resolve) => {
  let text = '';
  process.stdin.on('data', (c) => { text += c; });
  process.stdin.on('end', () => resolve(text));
}));
const wallet = new Wallet(input.key);
const problems = [];
for (const [i, c] of input.cases.entries()) {
  const tx = Transaction.from(c.raw);
  const fee = (name) => (c[name] == null ? tx[name] : BigInt(c[name]));
  const fields = {
    type: 2,
    chainId: BigInt(c.chainId),
    nonce: Number(c.nonce),
    maxPriorityFeePerGas: fee('maxPriorityFeePerGas'),
    maxFeePerGas: fee('maxFeePerGas'),
    gasLimit: fee('gasLimit'),
    // Mixed case would be read as a checksum, which the wallet never writes.
    to: c.to.toLowerCase(),
    value: BigInt(c.value),
    data: c.data,
    accessList: c.accessList.map((e) => ({ address: e.address.toLowerCase(), storageKeys: e.storageKeys })),
  };
  const same = (name, a, b) => { if (String(a) !== String(b)) problems.push(`case ${i}: ${name} ${a} != ${b}`); };
  same('type', tx.type, 2);
  for (const name of ['chainId', 'maxPriorityFeePerGas', 'maxFeePerGas', 'gasLimit', 'value']) same(name, tx[name], fields[name]);
  same('nonce', tx.nonce, fields.nonce);
  if (c.maximumFee != null) same('maximumFee', tx.gasLimit * tx.maxFeePerGas, BigInt(c.maximumFee));
  same('to', tx.to.toLowerCase(), c.to.toLowerCase());
  same('data', tx.data, c.data.toLowerCase());
  same('accessList', JSON.stringify(tx.accessList.map((e) => [e.address.toLowerCase(), e.storageKeys])),
    JSON.stringify(c.accessList.map((e) => [e.address.toLowerCase(), e.storageKeys.map((k) => k.toLowerCase())])));
  same('from', tx.from, wallet.address);
  same('hash', tx.hash, c.hash);
  same('low s', BigInt(tx.signature.s) <= 0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A0n, true);
  const theirs = await wallet.signTransaction(fields);
  same('signTransaction', theirs, c.raw);
}
console.log(problems.length === 0 ? 'ok' : problems.join('\n'));
