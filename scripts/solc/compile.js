// Compiles every .sol file of a folder with the pinned solc (standard JSON, optimizer on,
// Cancun) and writes beside them one <Contract>.json per contract ({"abi", "bytecode",
// "deployedBytecode"}) and combined.json in the shape of the compiler's
// `--combined-json abi,bin` output. Usage: node compile.js <folder>
'use strict';
const fs = require('fs');
const path = require('path');
const solc = require('solc');

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node compile.js <folder of .sol files>');
  process.exit(2);
}

const files = fs.readdirSync(dir).filter((f) => f.endsWith('.sol')).sort();
const sources = {};
for (const f of files) sources[f] = { content: fs.readFileSync(path.join(dir, f), 'utf8') };

const input = {
  language: 'Solidity',
  sources,
  settings: {
    optimizer: { enabled: true, runs: 200 },
    evmVersion: 'cancun',
    outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object', 'evm.deployedBytecode.object'] } },
  },
};
const output = JSON.parse(solc.compile(JSON.stringify(input)));

let failed = false;
for (const e of output.errors || []) {
  console.error(e.formattedMessage || e.message);
  if (e.severity === 'error') failed = true;
}
if (failed) process.exit(1);

const write = (name, value) => fs.writeFileSync(path.join(dir, name), JSON.stringify(value, null, 2) + '\n');
const combined = { contracts: {}, version: solc.version() };
for (const file of files) {
  for (const [name, c] of Object.entries(output.contracts[file] || {})) {
    write(`${name}.json`, {
      abi: c.abi,
      bytecode: '0x' + c.evm.bytecode.object,
      deployedBytecode: '0x' + c.evm.deployedBytecode.object,
    });
    combined.contracts[`${file}:${name}`] = { abi: c.abi, bin: c.evm.bytecode.object };
    console.log(`${file}:${name}: ${c.evm.bytecode.object.length / 2} bytes of init code`);
  }
}
write('combined.json', combined);
