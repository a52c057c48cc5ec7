// Keep-alive GETs of one target over a Unix socket from CONNECTIONS connections for SECONDS,
// for the author service benchmarks: prints {"requests_per_s", "p99_ms", "non2xx", "errors"}
// as JSON. Bodies are counted, not kept: autocannon appends every body to a string, which at
// 4 MiB a response makes the client the bottleneck.
//
//   node http_get_load.js SOCKET TARGET CONNECTIONS SECONDS
'use strict'

const net = require('net')

const [socketPath, target, connections, seconds] = process.argv.slice(2)
const request = Buffer.from(`GET ${target} HTTP/1.1\r\nHost: author.invalid\r\n\r\n`)
const latencies = []
let non2xx = 0
let errors = 0
let running = true

function client () {
  return new Promise((resolve) => {
    const socket = net.connect(socketPath)
    let head = Buffer.alloc(0)
    let remaining = -1 // body bytes still to come; -1 while reading the head
    let started = 0
    const send = () => {
      if (!running) { socket.end(); return }
      started = process.hrtime.bigint()
      socket.write(request)
    }
    socket.on('connect', send)
    socket.on('data', (chunk) => {
      while (chunk.length > 0) {
        if (remaining < 0) {
          head = Buffer.concat([head, chunk])
          const end = head.indexOf('\r\n\r\n')
          if (end < 0) {
            if (head.length > 16384) { errors++; socket.destroy() }
            return
          }
          const text = head.subarray(0, end).toString('latin1')
          const status = Number(text.slice(9, 12))
          const length = /\r\ncontent-length: *(\d+)/i.exec(text)
          if (status < 200 || status > 299) non2xx++
          if (!length) { errors++; socket.destroy(); return }
          remaining = Number(length[1])
          chunk = head.subarray(end + 4)
          head = Buffer.alloc(0)
        }
        const take = Math.min(remaining, chunk.length)
        remaining -= take
        chunk = chunk.subarray(take)
        if (remaining === 0) {
          remaining = -1
          if (running) latencies.push(Number(process.hrtime.bigint() - started) / 1e6)
          send()
        }
      }
    })
    socket.on('error', () => { errors++ })
    socket.on('close', resolve)
  })
}

const clients = Array.from({ length: Number(connections) }, client)
setTimeout(() => { running = false }, Number(seconds) * 1000)
Promise.all(clients).then(() => {
  latencies.sort((a, b) => a - b)
  const p99 = latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(latencies.length * 0.99))] : 0
  process.stdout.write(JSON.stringify({
    requests_per_s: latencies.length / Number(seconds),
    p99_ms: p99,
    non2xx,
    errors
  }))
})
