// Compiles a Solidity file with the npm solc compiler and prints the runtime code of its
// one contract as "0x" and hex. Usage: node compile_token.mjs <file.sol>
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import solc from 'solc';

const file = process.argv[2];
const input = {
  language: 'Solidity',
  sources: { [basename(file)]: { content: readFileSync(file, 'utf8') } },
  settings: { optimizer: { enabled: true, runs: 200 }, outputSelection: { '*': { '*': ['evm.deployedBytecode.object'] } } },
};
const output = JSON.parse(solc.compile(JSON.stringify(input)));
const errors = (output.errors ?? []).filter((e) => e.severity === 'error');
if (errors.length > 0) {
  console.error(errors.map((e) => e.formattedMessage).join('\n'));
  process.exit(1);
}
const contracts = Object.values(output.contracts[basename(file)]);
console.log('0x' + contracts[0].evm.deployedBytecode.object);
