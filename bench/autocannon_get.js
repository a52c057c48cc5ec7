// One autocannon run of GETs of one target over a Unix socket, for the author service
// benchmarks: prints {"requests_per_s", "p99_ms", "non2xx", "errors"} as JSON.
//
//   node autocannon_get.js SOCKET TARGET CONNECTIONS SECONDS
'use strict'

const autocannon = require('autocannon')

const [socketPath, path, connections, seconds] = process.argv.slice(2)
autocannon({
  url: 'http://author.invalid' + path,
  socketPath,
  connections: Number(connections),
  duration: Number(seconds)
}, (error, result) => {
  if (error) {
    console.error(error)
    process.exit(1)
  }
  process.stdout.write(JSON.stringify({
    requests_per_s: result.requests.average,
    p99_ms: result.latency.p99,
    non2xx: result.non2xx,
    errors: result.errors + result.timeouts
  }))
})
