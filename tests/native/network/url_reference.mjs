// The reference for the URL parser's differential test: Node's URL and URLSearchParams.
// Reads one JSON request from stdin and writes one JSON answer to stdout.
//   {"urls": [[input, base-or-null], ...]}  -> {"urls": [components or {"failure": true}]}
//   {"targets": [text, ...]}                 -> {"targets": ["target=..." for each]}
//   {"queries": [text, ...]}                 -> {"queries": [[[name, value], ...] for each]}
import { readFileSync } from "node:fs";

const request = JSON.parse(readFileSync(0, "utf8"));
const answer = {};
if (request.urls) {
  answer.urls = request.urls.map(([input, base]) => {
    let url;
    try {
      url = base === null ? new URL(input) : new URL(input, base);
    } catch {
      return { failure: true };
    }
    const { href, protocol, username, password, host, hostname, port, pathname, search, hash } = url;
    return { href, protocol, username, password, host, hostname, port, pathname, search, hash };
  });
}
if (request.targets) {
  answer.targets = request.targets.map((text) => new URLSearchParams({ target: text }).toString());
}
if (request.queries) {
  answer.queries = request.queries.map((text) => [...new URLSearchParams(text)]);
}
process.stdout.write(JSON.stringify(answer));
