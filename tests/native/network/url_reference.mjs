// The references for the URL parser's differential test: Node's own URL and URLSearchParams,
// and whatwg-url (pinned in package-lock.json), the URL Standard's reference implementation.
// Node 20's URL lags the Standard in a few places (it leaves "^" in paths unescaped; it
// resolves references against an opaque-path base), so each URL is read by both.
// Reads one JSON request from stdin and writes one JSON answer to stdout.
//   {"urls": [[input, base-or-null], ...]}
//       -> {"urls": [{"node": components or {"failure": true}, "standard": the same}, ...]}
//   {"targets": [text, ...]}  -> {"targets": ["target=..." for each]}
//   {"queries": [text, ...]}  -> {"queries": [[[name, value], ...] for each]}
import { readFileSync } from "node:fs";
import { URL as StandardUrl } from "whatwg-url";

function read(Url, input, base) {
  let url;
  try {
    url = base === null ? new Url(input) : new Url(input, base);
  } catch {
    return { failure: true };
  }
  const { href, protocol, username, password, host, hostname, port, pathname, search, hash } = url;
  return { href, protocol, username, password, host, hostname, port, pathname, search, hash };
}

const request = JSON.parse(readFileSync(0, "utf8"));
const answer = {};
if (request.urls) {
  answer.urls = request.urls.map(([input, base]) => ({
    node: read(URL, input, base),
    standard: read(StandardUrl, input, base),
  }));
}
if (request.targets) {
  answer.targets = request.targets.map((text) => new URLSearchParams({ target: text }).toString());
}
if (request.queries) {
  answer.queries = request.queries.map((text) => [...new URLSearchParams(text)]);
}
process.stdout.write(JSON.stringify(answer));
