// npm semver's order (compareBuild) of the versions on stdin (a JSON array): the matrix of
// -1/0/1 for every pair, null where npm cannot read a version (numbers above 2^53 - 1).
import { compareBuild, valid } from "semver";
import { readFileSync } from "node:fs";

const versions = JSON.parse(readFileSync(0, "utf8"));
process.stdout.write(JSON.stringify(versions.map((a) => versions.map((b) => (valid(a) && valid(b) ? compareBuild(a, b) : null)))));
