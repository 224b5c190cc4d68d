'use strict';
// As transaction_loop.c, through the Node.js binding: node transaction_loop.js ADDRESS N [WARMUP].
const fs = require('node:fs');
const path = require('node:path');
const qov = require(path.join(__dirname, '..', '..', 'bindings', 'node'));

const REQUEST = '{"amount":1250,"currency":"EUR"}';

async function main(address, n, warmup) {
  const times = [];
  const connection = new qov.IpConnection(address, fs.readFileSync(0));
  try {
    for (let i = 0; i < warmup + n; i++) {
      const start = process.hrtime.bigint();
      await connection.transact(REQUEST, 5000);
      if (i >= warmup) times.push(Number(process.hrtime.bigint() - start) / 1e3);
    }
  } finally {
    connection.close();
  }
  times.sort((a, b) => a - b);
  console.log(`${times[n >> 1].toFixed(0)} ${times[Math.floor((n * 9) / 10)].toFixed(0)}`);
}

main(process.argv[2], Number(process.argv[3]), Number(process.argv[4] || 20)).catch((e) => {
  console.error(e);
  process.exit(1);
});
