// A JSON-RPC proxy in front of a node on loopback that rewrites and delays answers by
// method, so tests can see a real node's answers with one thing wrong. Usage:
//   node anvil_proxy.mjs <upstream url> [port]   prints its port, serves on 127.0.0.1 until
//                                                ended (on `port` when given: a build's fixed
//                                                test endpoint)
// A POST is forwarded as is; the answer is passed back after the rule of its method:
//   {"delayMs": n}                                  answer after n ms (at most 35,000)
//   {"set": [{"path": [k, ...], "value": v}, ...]}  set values inside `result` (a path of
//                                                   member names and array indices;
//                                                   a null value with "delete": true removes)
//   {"result": v}                                   replace `result` with v
//   {"error": e, "times": n}                        answer with the JSON-RPC error e, not
//                                                   forwarded (the first n requests, if given)
//   {"status": n, "times": n}                       answer with HTTP status n and a JSON-RPC
//                                                   error body, not forwarded (as "error")
// The proxy's own method "proxy_setRules" with params [{"<method>": rule, ...}] replaces
// all rules and answers true; "proxy_counts" answers the requests seen per method;
// "proxy_params" with params ["<method>"] answers the params of its latest 100 requests.
import http from 'node:http';

const upstream = new URL(process.argv[2]);
if (!['127.0.0.1', 'localhost', '[::1]'].includes(upstream.hostname)) throw new Error('upstream must be loopback');
const kMaxBody = 4 * 1024 * 1024;
const kMaxDelayMs = 35000;

let rules = {};
const counts = {};
const seenParams = {};
const kSeenParams = 100;

function readBody(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    stream.on('data', (c) => {
      size += c.length;
      if (size > kMaxBody) { stream.destroy(); return reject(new Error('body too large')); }
      chunks.push(c);
    });
    stream.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    stream.on('error', reject);
  });
}

function forward(body) {
  return new Promise((resolve, reject) => {
    const request = http.request(upstream, { method: 'POST', headers: { 'Content-Type': 'application/json' }, timeout: 30000 },
      (response) => readBody(response).then(resolve, reject));
    request.on('timeout', () => request.destroy(new Error('upstream timed out')));
    request.on('error', reject);
    request.end(body);
  });
}

function apply(answer, rule) {
  if (!rule) return answer;
  if ('result' in rule) answer.result = rule.result;
  for (const { path, value, delete: remove } of rule.set ?? []) {
    let target = answer.result;
    for (const key of path.slice(0, -1)) target = target?.[key];
    if (target === null || typeof target !== 'object') continue;
    const last = path[path.length - 1];
    if (remove) delete target[last]; else target[last] = value;
  }
  return answer;
}

const server = http.createServer(async (req, res) => {
  try {
    const body = await readBody(req);
    const { id, method, params } = JSON.parse(body);
    counts[method] = (counts[method] ?? 0) + 1;
    if (!method.startsWith('proxy_')) {
      const list = (seenParams[method] ??= []);
      list.push(params);
      if (list.length > kSeenParams) list.shift();
    }
    const reply = (answer) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    };
    if (method === 'proxy_setRules') { rules = params[0]; return reply({ jsonrpc: '2.0', id, result: true }); }
    if (method === 'proxy_counts') return reply({ jsonrpc: '2.0', id, result: counts });
    if (method === 'proxy_params') return reply({ jsonrpc: '2.0', id, result: seenParams[params[0]] ?? [] });
    const rule = rules[method];
    if (rule && 'error' in rule && (rule.times === undefined || rule.times-- > 0)) {
      return reply({ jsonrpc: '2.0', id, error: rule.error });
    }
    if (rule && 'status' in rule && (rule.times === undefined || rule.times-- > 0)) {
      res.writeHead(rule.status, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ jsonrpc: '2.0', id, error: { code: -32603, message: 'proxy status' } }));
    }
    const answer = apply(JSON.parse(await forward(body)), rule);
    const delay = Math.min(Number(rule?.delayMs ?? 0), kMaxDelayMs);
    if (delay <= 0) return reply(answer);
    const timer = setTimeout(() => reply(answer), delay);
    res.on('close', () => clearTimeout(timer));
  } catch (error) {
    res.writeHead(502);
    res.end(String(error.message));
  }
});
server.listen(Number(process.argv[3] ?? 0), '127.0.0.1', () => console.log(server.address().port));
