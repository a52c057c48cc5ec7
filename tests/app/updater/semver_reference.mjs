// npm semver's order (compareBuild) of the versions on stdin (a JSON array): the matrix of
// -1/0/1 for every pair. "v1.4.0" is read too, as npm's parser does.
import { compareBuild } from "semver";
import { readFileSync } from "node:fs";

const versions = JSON.parse(readFileSync(0, "utf8"));
process.stdout.write(JSON.stringify(versions.map((a) => versions.map((b) => compareBuild(a, b)))));
