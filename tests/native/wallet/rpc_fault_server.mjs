// A JSON-RPC endpoint that misbehaves on purpose, on 127.0.0.1 only. Prints its port, then
// serves until it is ended. Every request's method, headers and body are
// kept; GET /last returns the last POST as JSON, GET /closed the number of connections
// the client has closed.
//   POST /answer/<name>      a fixed answer (see `answers`)
//   POST /size/<n>/<mode>    a valid JSON answer of exactly n bytes; mode "length" declares
//                            it, "chunked" does not, "declared" declares n and sends nothing
//   POST /stream             64 MiB of a JSON string, chunked
//   POST /status/<code>      that status with a JSON-RPC error body
//   POST /redirect/<body|empty>  302 to /answer/chain
//   POST /slow-head          the head after 31 s
//   POST /trickle            the head at once, then a byte every second for 40 s
//   POST /hang               never answers
//   POST /broadcast/<code>[/<result>|/error]  chain 1329, then any other method answered
//                            with that status (302: a redirect) and that result, or an error
//   POST /node/<status>/<latest>[/<block>]  a node by method: chain 1329, a receipt of block
//                            <block> (0x10 if not given) whose "status" is <status> ("none":
//                            no member), that latest block
import http from 'node:http';

const answers = {
  chain: '{"jsonrpc":"2.0","id":1,"result":"0x531"}',
  'chain-padded': '{"jsonrpc":"2.0","id":1,"result":"0x' + '0'.repeat(60) + '531"}',
  'null-result': '{"jsonrpc":"2.0","id":1,"result":null}',
  'null-error': '{"jsonrpc":"2.0","id":1,"error":null,"result":"0x531"}',
  'error-object': '{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"nonce too low"}}',
  'error-empty-message': '{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":""}}',
  'error-text': '{"jsonrpc":"2.0","id":1,"error":"broken"}',
  'error-number-message': '{"jsonrpc":"2.0","id":1,"error":{"code":1,"message":7}}',
  'error-no-message': '{"jsonrpc":"2.0","id":1,"error":{"code":1}}',
  array: '[]',
  object: '{}',
  number: '5',
  string: '"0x531"',
  empty: '',
  html: '<html>bad gateway</html>',
  trailing: '{"result":"0x531"} x',
  deep: '['.repeat(2 * 1024 * 1024),
  'deep-128': '{"result":' + '['.repeat(127) + ']'.repeat(127) + '}',
  'deep-129': '{"result":' + '['.repeat(128) + ']'.repeat(128) + '}',
  'bad-before-deep': '{"result":x' + '['.repeat(200) + '}',
  'chain-wide': '{"result":"0x10000000000000000"}',
};

let last = null;
let closed = 0;
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const parts = req.url.split('/').filter(Boolean);
    if (req.method === 'GET' && parts[0] === 'last') return res.end(JSON.stringify(last));
    if (req.method === 'GET' && parts[0] === 'closed') return res.end(String(closed));
    last = { method: req.method, url: req.url, headers: req.rawHeaders, body: Buffer.concat(chunks).toString('latin1') };
    req.socket.once('close', () => { closed += 1; });
    switch (parts[0]) {
      case 'answer': {
        const body = answers[parts[1]];
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
        return res.end(body);
      }
      case 'size': {
        const n = Number(parts[1]);
        const body = '{"result":"' + 'a'.repeat(n - 13) + '"}';
        if (parts[2] === 'declared') {
          res.writeHead(200, { 'Content-Length': n });
          res.flushHeaders();  // the head alone; the body never comes
          return setTimeout(() => res.socket.destroy(), 2000);
        }
        res.writeHead(200, parts[2] === 'length' ? { 'Content-Length': n } : {});
        return res.end(body);
      }
      case 'stream': {
        res.writeHead(200);
        const block = Buffer.alloc(65536, 0x61);
        let sent = 0;
        const pump = () => {
          while (sent < 1024) {
            sent += 1;
            if (!res.write(sent === 1 ? Buffer.concat([Buffer.from('"'), block]) : block)) return res.once('drain', pump);
          }
          res.end('"');
        };
        res.on('close', () => { sent = 1024; });
        return pump();
      }
      case 'status':
        res.writeHead(Number(parts[1]), { 'Content-Type': 'application/json' });
        return res.end('{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"server says no"}}');
      case 'redirect':
        res.writeHead(302, { Location: '/answer/chain' });
        return res.end(parts[1] === 'body' ? answers.chain : '');
      case 'slow-head': {
        const timer = setTimeout(() => res.end(answers.chain), 31000);
        return res.on('close', () => clearTimeout(timer));
      }
      case 'trickle': {
        res.writeHead(200);
        res.write('{"result":"');
        let n = 0;
        const timer = setInterval(() => {
          n += 1;
          if (n > 40) { clearInterval(timer); return res.end('"}'); }
          res.write('a');
        }, 1000);
        return res.on('close', () => clearInterval(timer));
      }
      case 'hang':
        return;
      case 'broadcast': {
        if (JSON.parse(last.body).method === 'eth_chainId') return res.end(answers.chain);
        const code = Number(parts[1]);
        if (code === 302) {
          res.writeHead(302, { Location: '/answer/chain' });
          return res.end();
        }
        res.writeHead(code, { 'Content-Type': 'application/json' });
        if (parts[2] === 'error') return res.end('{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"known"}}');
        return res.end(JSON.stringify({ jsonrpc: '2.0', id: 1, result: parts[2] ?? null }));
      }
      case 'node': {
        const { method, params } = JSON.parse(last.body);
        const receipt = { transactionHash: params && params[0], blockNumber: parts[3] ?? '0x10' };
        if (parts[1] !== 'none') receipt.status = parts[1];
        const result = { eth_chainId: '0x531', eth_getTransactionReceipt: receipt, eth_blockNumber: parts[2] }[method];
        return res.end(JSON.stringify({ jsonrpc: '2.0', id: 1, result }));
      }
      default:
        res.writeHead(404);
        return res.end();
    }
  });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
