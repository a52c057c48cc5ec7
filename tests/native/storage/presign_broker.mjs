// A presign broker over a real S3 implementation, for the presigned blob store's tests.
// s3rver keeps bucket "blobs"; in front of it on 127.0.0.1 a storage gate checks each V4
// presigned request (s3rver checks the expiry but not V4 signatures): it signs the same
// method, key, date and lifetime again with the AWS SDK and passes the request on only if
// its path and query are byte for byte what was signed, else 403. Two brokers, on 127.0.0.1
// and 127.0.0.2, sign URLs for the gate. Prints "ports <gate> <broker 127.0.0.1> <broker
// 127.0.0.2>" once all listen, and runs until it is killed.
//
// Usage: node presign_broker.mjs <data directory> <bearer token>
//
// GET /presign?hash=<hex>&method=PUT|GET|HEAD with "Authorization: Bearer <token>" (401
// otherwise, unless the query has open=1). The query's "case" says what to answer:
//   signed       the presigned URL (also when "case" is absent); newline=1 adds "\n"
//   expired      a URL signed two hours ago for 60 seconds
//   tampered     a URL whose signature has one hexadecimal digit changed
//   pad          the URL followed by spaces up to `bytes` bytes; chunked=1 sends it with
//                no Content-Length
//   status       status `code` with a short body
//   text         `value` verbatim; nonutf8 the bytes ff fe
//   target       a URL of this broker's /target?code=<code>, which answers with that status
// Every /presign and /target request is kept; GET /log gives them as JSON
// ({path, method, query, authorization}) and forgets them.
import { createServer, request as forward } from 'node:http';
import { once } from 'node:events';
import { S3Client, PutObjectCommand, GetObjectCommand, HeadObjectCommand } from '@aws-sdk/client-s3';
import { getSignedUrl } from '@aws-sdk/s3-request-presigner';
import S3rver from 's3rver';

const [directory, token] = process.argv.slice(2);
const bucket = 'blobs';

const s3 = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory, configureBuckets: [{ name: bucket }] });
const s3Address = await s3.run();
const gate = createServer();
gate.listen(0, '127.0.0.1');
await once(gate, 'listening');
const client = new S3Client({
  region: 'us-east-1',
  endpoint: `http://127.0.0.1:${gate.address().port}`,
  forcePathStyle: true,
  credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' },
  requestChecksumCalculation: 'WHEN_REQUIRED',
});

const commands = { PUT: PutObjectCommand, GET: GetObjectCommand, HEAD: HeadObjectCommand };
let log = [];

async function presign(query, options = {}) {
  const Command = commands[query.get('method')];
  if (!Command) throw new Error('unknown method');
  return getSignedUrl(client, new Command({ Bucket: bucket, Key: query.get('hash') }), { expiresIn: 300, ...options });
}

// "20261216T094505Z" as a Date.
function amzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text ?? '');
  return m ? new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6])) : null;
}

async function signedAsReceived(req) {
  const url = new URL(req.url, 'http://gate');
  const query = url.searchParams;
  const signingDate = amzDate(query.get('X-Amz-Date'));
  const key = url.pathname.startsWith(`/${bucket}/`) ? decodeURIComponent(url.pathname.slice(bucket.length + 2)) : '';
  if (!signingDate || !key || !commands[req.method]) return false;
  const again = new URL(
    await presign(new URLSearchParams({ method: req.method, hash: key }), {
      signingDate,
      expiresIn: Number(query.get('X-Amz-Expires')),
    }),
  );
  return again.pathname + again.search === req.url;
}

gate.on('request', async (req, res) => {
  if (!(await signedAsReceived(req).catch(() => false))) {
    req.resume();
    return send(res, 403, 'SignatureDoesNotMatch');
  }
  const onward = forward({ host: '127.0.0.1', port: s3Address.port, method: req.method, path: req.url, headers: req.headers });
  onward.on('response', (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  onward.on('error', () => res.destroy());
  req.pipe(onward);
});

function tamper(url) {
  const at = url.indexOf('X-Amz-Signature=') + 'X-Amz-Signature='.length;
  const digit = url[at] === '0' ? '1' : '0';
  return url.slice(0, at) + digit + url.slice(at + 1);
}

function send(res, status, body) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body);
  res.writeHead(status, { 'Content-Length': bytes.length });
  res.end(bytes);
}

async function answer(req, res, self) {
  const url = new URL(req.url, self);
  const query = url.searchParams;
  if (url.pathname === '/log') {
    const kept = log;
    log = [];
    return send(res, 200, JSON.stringify(kept));
  }
  log.push({ path: url.pathname, method: req.method, query: url.search.slice(1), authorization: req.headers.authorization ?? null });
  if (url.pathname === '/target') {
    req.resume();
    await once(req, 'end');
    return send(res, Number(query.get('code')), '');
  }
  if (url.pathname !== '/presign') return send(res, 404, 'not found');
  if (query.get('open') !== '1' && req.headers.authorization !== `Bearer ${token}`) return send(res, 401, 'unauthorised');

  switch (query.get('case') ?? 'signed') {
    case 'signed':
      return send(res, 200, (await presign(query)) + (query.get('newline') === '1' ? '\n' : ''));
    case 'expired':
      return send(res, 200, await presign(query, { expiresIn: 60, signingDate: new Date(Date.now() - 7_200_000) }));
    case 'tampered':
      return send(res, 200, tamper(await presign(query)));
    case 'pad': {
      const signed = await presign(query);
      const padded = signed + ' '.repeat(Math.max(0, Number(query.get('bytes')) - signed.length));
      if (query.get('chunked') !== '1') return send(res, 200, padded);
      res.writeHead(200);
      res.write(padded.slice(0, 100));
      return res.end(padded.slice(100));
    }
    case 'status':
      return send(res, Number(query.get('code')), 'refused');
    case 'text':
      return send(res, 200, query.get('value'));
    case 'nonutf8':
      return send(res, 200, Buffer.from([0xff, 0xfe]));
    case 'target':
      return send(res, 200, `${self}/target?code=${query.get('code')}`);
    default:
      return send(res, 400, 'unknown case');
  }
}

async function broker(host) {
  const server = createServer();
  server.listen(0, host);
  await once(server, 'listening');
  const self = `http://${host}:${server.address().port}`;
  server.on('request', (req, res) =>
    answer(req, res, self).catch((error) => {
      if (!res.headersSent) send(res, 500, String(error));
    }),
  );
  return server;
}

const local = await broker('127.0.0.1');
const remote = await broker('127.0.0.2');
process.stdout.write(`ports ${gate.address().port} ${local.address().port} ${remote.address().port}\n`);

