// A Reader's wallet for the payment rail tests, made with ethers v6 against anvil. Reads one
// JSON request on stdin, prints one JSON answer. Commands (argv[2]):
//   install-token {url, address}   compiles eip3009_token.sol with solc and places its
//                                  runtime code at `address` (anvil_setCode)
// Sending accounts are given gas money first (anvil_setBalance).
//   native {url, key, to, value, data, chainId}
//                                  sends a native transfer with `data` as input: {hash}
//   eip3009 {url, key, senderKey, token, to, value, validAfter, validBefore, nonce, chainId}
//                                  mints `value` to the key's account, signs a
//                                  TransferWithAuthorization (signTypedData) and has the
//                                  sender's account submit it: {hash}
// Numbers are decimal texts. A transaction is awaited when the node mines at once.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Contract, JsonRpcProvider, Signature, Wallet, Network } from 'ethers';
import solc from 'solc';

const request = JSON.parse(readFileSync(0, 'utf8'));
// Mixed case would be read as a checksum, which the offers never carry.
for (const name of ['to', 'token', 'address']) if (request[name]) request[name] = request[name].toLowerCase();
const here = dirname(fileURLToPath(import.meta.url));
const abi = [
  'function mint(address to, uint256 value)',
  'function transferWithAuthorization(address from, address to, uint256 value, uint256 validAfter, ' +
    'uint256 validBefore, bytes32 nonce, uint8 v, bytes32 r, bytes32 s)',
];

function provider() {
  const network = Network.from(Number(request.chainId ?? 1));
  return new JsonRpcProvider(request.url, network, { staticNetwork: network, pollingInterval: 50, cacheTimeout: -1 });
}

// 100 ether of gas money for each account that sends.
async function fund(rpc, ...wallets) {
  for (const w of wallets) await rpc.send('anvil_setBalance', [w.address, '0x56bc75e2d63100000']);
}

async function settled(tx) {
  if (request.mine === false) return tx.hash;
  await tx.wait(1, 30000);
  return tx.hash;
}

async function installToken() {
  const source = readFileSync(join(here, 'eip3009_token.sol'), 'utf8');
  const input = {
    language: 'Solidity',
    sources: { 'eip3009_token.sol': { content: source } },
    settings: { outputSelection: { '*': { Eip3009Token: ['evm.deployedBytecode.object'] } } },
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (output.errors ?? []).filter((e) => e.severity === 'error');
  if (errors.length > 0) throw new Error(errors.map((e) => e.formattedMessage).join('\n'));
  const code = '0x' + output.contracts['eip3009_token.sol'].Eip3009Token.evm.deployedBytecode.object;
  await provider().send('anvil_setCode', [request.address, code]);
  return { ok: true };
}

async function native() {
  const rpc = provider();
  const wallet = new Wallet(request.key, rpc);
  await fund(rpc, wallet);
  const tx = await wallet.sendTransaction({ to: request.to, value: BigInt(request.value), data: request.data });
  return { hash: await settled(tx) };
}

async function eip3009() {
  const rpc = provider();
  const payer = new Wallet(request.key, rpc);
  const sender = new Wallet(request.senderKey ?? request.key, rpc);
  await fund(rpc, payer, sender);
  await (await new Contract(request.token, abi, payer).mint(payer.address, BigInt(request.value))).wait(1, 30000);
  const domain = { name: 'Test USD', version: '1', chainId: BigInt(request.chainId), verifyingContract: request.token };
  const types = {
    TransferWithAuthorization: [
      { name: 'from', type: 'address' }, { name: 'to', type: 'address' }, { name: 'value', type: 'uint256' },
      { name: 'validAfter', type: 'uint256' }, { name: 'validBefore', type: 'uint256' }, { name: 'nonce', type: 'bytes32' },
    ],
  };
  const message = {
    from: payer.address, to: request.to, value: BigInt(request.value), validAfter: BigInt(request.validAfter),
    validBefore: BigInt(request.validBefore), nonce: request.nonce,
  };
  const signature = Signature.from(await payer.signTypedData(domain, types, message));
  const token = new Contract(request.token, abi, sender);
  const tx = await token.transferWithAuthorization(message.from, message.to, message.value, message.validAfter,
    message.validBefore, message.nonce, signature.v, signature.r, signature.s);
  return { hash: await settled(tx) };
}

const commands = { 'install-token': installToken, native, eip3009 };
try {
  console.log(JSON.stringify(await commands[process.argv[2]]()));
  process.exit(0);
} catch (error) {
  console.error(error.stack ?? String(error));
  process.exit(1);
}
