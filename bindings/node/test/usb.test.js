'use strict';
// Over USB: usb_host.js runs under `qov-terminal-sim serial --run`, which makes the simulator's
// line a supported USB device at /dev/ttyUSB0 for that program alone.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { before, test } = require('node:test');

const KEY = 'node-binding-key';
const SIMULATOR = process.env.QOV_TERMINAL_SIM || 'qov-terminal-sim';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'usb-'));
const keyFile = path.join(dir, 'key');
fs.writeFileSync(keyFile, KEY);
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

/** The simulator in serial mode with options; bounded, then killed. */
function serial(options) {
  const result = spawnSync(SIMULATOR, ['serial', '--key-file', keyFile, ...options],
    { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8', timeout: 60000, killSignal: 'SIGKILL' });
  if (result.error) throw result.error;
  return result;
}

// The simulator's own words when the system cannot give --run its private namespace.
let namespaceProblem = null;
before(() => {
  const probe = serial(['--run', '--', 'true']);
  if (probe.status === 125) namespaceProblem = probe.stderr.trim();
});

test('over USB: a reply, a bad hash, a time-out, a cancel while pending', (t) => {
  if (namespaceProblem) {
    if (process.env.CI !== undefined) assert.fail(namespaceProblem);
    t.skip(namespaceProblem);
    return;
  }
  // Each row: the terminal's answer (a line of its script), the host's step, the outcome.
  const cases = [
    ['approve {"result":"APPROVED"}', '3000', 'reply {"result":"APPROVED"}'],
    ['bad-hash', '3000', 'failure 8 Invalid hash.'],
    ['never', '300', 'no-reply'],
    ['never', 'cancel', 'no-reply'],
    ['ok', '3000', 'reply OK'],
  ];
  const script = path.join(dir, 'script.txt');
  fs.writeFileSync(script, cases.map(([answer]) => `${answer}\n`).join(''));
  const host = [process.execPath, path.join(__dirname, 'usb_host.js'), keyFile];
  const result = serial(['--script', script, '--run', '--', ...host, ...cases.map((c) => c[1])]);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.stdout.split('\n').filter(Boolean), cases.map((c) => c[2]),
    result.stderr);
  const signed = result.stderr.split('\n').filter((l) => l.includes('signature: valid'));
  assert.equal(signed.length, cases.length, result.stderr);
});
