// Well-formed load on the author service's Unix socket for its hostile-load test: autocannon
// (pinned in package.json) with CONNECTIONS keep-alive connections, each sending ROUNDS
// rounds of a catalogue GET and a blob GET, and beside them ten clients that POST the access
// request files, a new connection for each: the sales' vault seals run one after the other,
// and a connection waiting behind all of them would pass the service's 60-second connection
// deadline. Every body is hashed whole and counted as the catalogue, the blob or
// another (an access answer). Prints one JSON document of counts.
//
//   node autocannon_load.js SOCKET BLOB_TARGET BLOB_SHA256 CATALOG_SHA256 CONNECTIONS ROUNDS TIMEOUT_S REQUEST_FILE...
'use strict'

const crypto = require('node:crypto')
const fs = require('node:fs')
const http = require('node:http')
const autocannon = require('autocannon')
// autocannon decodes bodies as UTF-8 text, which loses binary bytes: keep the raw chunks
// instead, so that the bodies can be hashed (autocannon 9.0.0's queue of pending responses).
const PendingResponses = require('autocannon/lib/pipelinedRequestsQueue')
PendingResponses.prototype.addBody = function (data) {
  const pending = this.peek()
  if (!pending) return
  if (!Array.isArray(pending.body)) pending.body = []
  pending.body.push(Buffer.from(data))
}

const [socketPath, blobTarget, blobSha, catalogSha, connections, rounds, timeout, ...files] = process.argv.slice(2)
const unsent = files.map((file) => fs.readFileSync(file))
const counts = { catalog: 0, blob: 0, other: 0, wrong: [] }

// Bodies are told apart by their hash, not by the request autocannon says they answer (its
// bookkeeping of which request a response belongs to is not exact when the first requests
// of many connections cross): a body that is neither the catalogue nor the blob is an
// access answer, and the test checks their number.
const check = (status, body) => {
  const bytes = Array.isArray(body) ? Buffer.concat(body) : Buffer.alloc(0)
  const hash = crypto.createHash('sha256').update(bytes).digest('hex')
  if (status !== 200) {
    counts.wrong.push({ status, hash, length: bytes.length })
    return
  }
  counts[hash === catalogSha ? 'catalog' : hash === blobSha ? 'blob' : 'other']++
}

const run = (options) => new Promise((resolve, reject) => {
  const instance = autocannon({ url: 'http://author.invalid', socketPath, timeout: Number(timeout), ...options },
    (error, result) => (error ? reject(error) : resolve(result)))
  instance.on('error', reject)
})

const gets = run({
  connections: Number(connections),
  amount: Number(connections) * Number(rounds) * 2,
  requests: [
    { method: 'GET', path: '/v1/catalog', onResponse: check },
    { method: 'GET', path: blobTarget, onResponse: check }
  ]
})
// node's own client for the sales: autocannon records no response on a connection that it
// opens anew for each request.
const post = (body) => new Promise((resolve) => {
  const request = http.request({
    socketPath,
    path: '/v1/access',
    method: 'POST',
    agent: false,
    headers: { 'content-type': 'application/cbor', 'content-length': body.length }
  }, (response) => {
    const chunks = []
    response.on('data', (chunk) => chunks.push(chunk))
    response.on('end', () => {
      check(response.statusCode, chunks)
      resolve()
    })
  })
  request.setTimeout(Number(timeout) * 1000, () => request.destroy(new Error('timeout')))
  request.on('error', (error) => {
    counts.wrong.push({ error: String(error) })
    resolve()
  })
  request.end(body)
})
const sales = Promise.all(Array.from({ length: 10 }, async () => {
  for (let body = unsent.pop(); body; body = unsent.pop()) await post(body)
}))

Promise.all([gets, sales]).then(([result]) => {
  process.stdout.write(JSON.stringify({
    ...counts,
    unsent: unsent.length,
    requests: result.requests.total,
    errors: result.errors,
    timeouts: result.timeouts,
    non2xx: result.non2xx
  }))
}, (error) => {
  console.error(error)
  process.exit(1)
})
