// The wallet history benchmark's anchor: the same scans written against ethers v6's
// JsonRpcProvider with its default batching, asking the node the same queries in the same
// order. Run as `node wallet_history_ethers.mjs <node url>`; it prints the port of a small
// JSON-RPC control endpoint on 127.0.0.1, whose methods run one scan each and answer
// {"nanoseconds", "peakRssKib", "count", "first", "partial"}:
//   bench_token  [token address, wallet address]: chain ID, latest block, then per page of
//                2,000 blocks (newest first, 10,000 at most) the incoming and outgoing
//                Transfer logs together; one transfer per (hash, log index), 500 at most.
//   bench_native [wallet address]: chain ID, latest block, then batches of at most 32
//                blocks (512 at most) read together with full transactions, each wallet
//                transfer confirmed by its receipt, one after another within a block.
// Both stop once they hold 100 transfers and keep the newest 100.
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { JsonRpcProvider } from 'ethers';

const provider = new JsonRpcProvider(process.argv[2]);
const transferTopic = '0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef';
const window = 10000n;

const hex = (n) => '0x' + n.toString(16);
const lowerBound = (latest) => (latest < window - 1n ? 0n : latest - (window - 1n));
const newestFirst = (transfers) => transfers.sort((a, b) => (a.block < b.block ? 1 : a.block > b.block ? -1 : 0)).slice(0, 100);
const addressOfTopic = (topic) => '0x' + topic.slice(26).toLowerCase();

async function start(chainId) {
  if (BigInt(await provider.send('eth_chainId', [])) !== chainId) throw new Error('chain ID does not match');
  return BigInt(await provider.send('eth_blockNumber', []));
}

async function tokenScan(token, wallet) {
  const latest = await start(8453n);
  const low = lowerBound(latest);
  const walletTopic = '0x' + wallet.slice(2).toLowerCase().padStart(64, '0');
  const kept = new Map();
  for (let to = latest; ;) {
    const from = to < 1999n ? low : (to - 1999n > low ? to - 1999n : low);
    const range = { address: token, fromBlock: hex(from), toBlock: hex(to) };
    const pages = await Promise.all([
      provider.send('eth_getLogs', [{ ...range, topics: [transferTopic, null, walletTopic] }]),
      provider.send('eth_getLogs', [{ ...range, topics: [transferTopic, walletTopic, null] }]),
    ]);
    for (const logs of pages) {
      if (!Array.isArray(logs)) throw new Error('invalid token history');
      for (const log of logs) {
        if (log.removed || log.address.toLowerCase() !== token || log.topics[0] !== transferTopic) {
          throw new Error('invalid token log');
        }
        const sender = addressOfTopic(log.topics[1]);
        const recipient = addressOfTopic(log.topics[2]);
        if (sender !== wallet && recipient !== wallet) throw new Error('token log does not involve the wallet');
        const block = BigInt(log.blockNumber);
        const outgoing = sender === wallet;
        const index = BigInt(log.logIndex);
        kept.set(`${log.transactionHash.toLowerCase()} ${index}`, {
          hash: log.transactionHash.toLowerCase(),
          index,
          block,
          amount: BigInt(log.data),
          counterparty: outgoing ? recipient : sender,
          outgoing,
          confirmations: latest - block + 1n,
        });
        if (kept.size > 500) throw new Error('token history exceeds its limit');
      }
    }
    if (from <= low || kept.size >= 100) break;
    to = from - 1n;
  }
  // (hash text, log index) order before the stable sort by block.
  const byKey = [...kept.values()].sort((a, b) => (a.hash !== b.hash ? (a.hash < b.hash ? -1 : 1)
    : (a.index < b.index ? -1 : a.index > b.index ? 1 : 0)));
  return { transfers: newestFirst(byKey), partial: false };
}

async function nativeBlock(wallet, number, latest) {
  const block = await provider.send('eth_getBlockByNumber', [hex(number), true]);
  if (block === null || BigInt(block.number) !== number || !Array.isArray(block.transactions)) {
    throw new Error('invalid native history block');
  }
  const found = { transfers: [], skipped: 0 };
  for (const tx of block.transactions) {
    if (typeof tx !== 'object') throw new Error('block did not include full transactions');
    const from = tx.from.toLowerCase();
    const to = tx.to ? tx.to.toLowerCase() : null;
    const value = BigInt(tx.value);
    if (value === 0n || (from !== wallet && to !== wallet)) continue;
    const outgoing = from === wallet;
    const hash = tx.hash.toLowerCase();
    const receipt = await provider.send('eth_getTransactionReceipt', [hash]);
    const status = receipt && receipt.transactionHash.toLowerCase() === hash && receipt.status ? BigInt(receipt.status) : 2n;
    if (status === 1n) {
      found.transfers.push({ hash, block: number, amount: value, counterparty: outgoing ? to : from, outgoing,
        confirmations: latest - number + 1n });
    } else if (status !== 0n) {
      found.skipped += 1;
    }
  }
  return found;
}

async function nativeScan(wallet) {
  const latest = await start(1329n);
  const low = lowerBound(latest);
  const transfers = [];
  let covered = 0n, completed = 0, failed = 0, skipped = 0;
  let windowComplete = false, limitReached = false;
  for (let end = latest; covered < 512n;) {
    const size = 512n - covered < 32n ? 512n - covered : 32n;
    const batchLow = end < size - 1n ? low : (end - (size - 1n) > low ? end - (size - 1n) : low);
    covered += end - batchLow + 1n;
    const tasks = [];
    for (let n = batchLow; n <= end; n += 1n) {
      tasks.push(nativeBlock(wallet, n, latest).then((found) => {
        completed += 1;
        skipped += found.skipped;
        transfers.push(...found.transfers);
      }, () => { failed += 1; }));
    }
    await Promise.all(tasks);
    if (transfers.length >= 100) { limitReached = true; break; }
    if (batchLow === low) { windowComplete = true; break; }
    end = batchLow - 1n;
  }
  if (completed === 0) throw new Error('native history scan did not cover any blocks');
  const partial = failed !== 0 || skipped !== 0 || (!windowComplete && !limitReached);
  return { transfers: newestFirst(transfers), partial };
}

function peakRssKib() {
  const line = readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith('VmHWM:'));
  return Number(line.split(/\s+/)[1]);
}

const scans = {
  bench_token: ([token, wallet]) => tokenScan(token.toLowerCase(), wallet.toLowerCase()),
  bench_native: ([wallet]) => nativeScan(wallet.toLowerCase()),
};

const server = createServer((request, response) => {
  let body = '';
  request.on('data', (chunk) => { body += chunk; });
  request.on('end', async () => {
    const { id, method, params } = JSON.parse(body);
    let answer;
    try {
      writeFileSync('/proc/self/clear_refs', '5');  // the peak starts again from now
      const began = process.hrtime.bigint();
      const history = await scans[method](params);
      const nanoseconds = Number(process.hrtime.bigint() - began);
      answer = { jsonrpc: '2.0', id, result: { nanoseconds, peakRssKib: peakRssKib(), count: history.transfers.length,
        first: history.transfers[0]?.hash ?? '', partial: history.partial } };
    } catch (error) {
      answer = { jsonrpc: '2.0', id, error: { code: -32000, message: String(error.message ?? error) } };
    }
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify(answer));
  });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
