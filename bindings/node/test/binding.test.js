'use strict';
// The binding against the simulated terminal, a separate process on the same (private)
// network. Needs QOV_POS_SDK_LIBRARY and QOV_TERMINAL_SIM, which the build sets.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const qov = require('..');

const KEY = 'node-binding-key';
const LOCAL = '127.0.0.1';
const SIMULATOR = process.env.QOV_TERMINAL_SIM || 'qov-terminal-sim';

/** Ends child and resolves once it has exited; SIGKILL if SIGTERM has not ended it in 5 s. */
function stopped(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const forced = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(forced);
      resolve();
    });
    child.kill();
  });
}

/** qov-terminal-sim in IP mode, answering request i with line i of script; stops at test end. */
async function terminal(t, script) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'terminal-'));
  fs.writeFileSync(path.join(dir, 'script.txt'), script);
  const child = spawn(SIMULATOR, ['ip', '--script', path.join(dir, 'script.txt')]);
  // Waits for the exit: a terminal still dying would take the next test's request on its port.
  t.after(async () => {
    await stopped(child);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  child.stdin.end(KEY);
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the simulated terminal did not start')), 5000);
    child.stdout.on('data', (data) => {
      if (data.toString().includes('listening')) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
}

/** A check for assert.rejects: a NoReplyError with code 0, this reason and this message. */
function noReply(reason, message) {
  return (e) => {
    assert.ok(e instanceof qov.NoReplyError, String(e));
    assert.deepEqual([e.code, e.reason, e.message], [0, reason, message]);
    return true;
  };
}

/** An IP connection to the local terminal, closed at test end. */
function connect(t) {
  const connection = new qov.IpConnection(LOCAL, KEY);
  t.after(() => connection.close());
  return connection;
}

test('reply, then a bad hash, then a time-out', async (t) => {
  await terminal(t, 'approve {"result":"APPROVED"}\nbad-hash\nnever\n');
  const connection = connect(t);
  assert.equal(await connection.transact('{"amount":1}', 3000), '{"result":"APPROVED"}');
  await assert.rejects(connection.transact('{"amount":2}', 3000), (e) =>
    e instanceof qov.QovError && e.code === 8 && e.message === 'Invalid hash.');
  await assert.rejects(connection.transact('{"amount":3}', 300),
    noReply(qov.NoReplyReason.TIMEOUT, 'no reply within 300 ms'));
});

test('bytes cross unchanged', async (t) => {
  await terminal(t, 'approve {"text":"caf\u00e9"}\n');
  const reply = await connect(t).transactBytes(Buffer.from('caf\u00e9'), 3000);
  assert.deepEqual(reply, Buffer.from('{"text":"caf\u00e9"}'));
});

test('a reply of unknown form leaves nothing awaited', async (t) => {
  await terminal(t, 'plain garbage\napprove\n');
  const connection = connect(t);
  await assert.rejects(connection.transact('first', 3000),
    noReply(qov.NoReplyReason.NOT_A_REPLY, "the terminal's answer was not a reply"));
  assert.equal(await connection.transact('second', 3000), '{"result":"APPROVED","code":"00"}');
});

test('cancel ends a pending transact, which keeps the event loop free', async (t) => {
  await terminal(t, 'never\n');
  const connection = connect(t);
  const started = Date.now();
  const pending = connection.transact('data', 60000);
  await assert.rejects(connection.transact('second', 3000), /already in progress/);
  let ticks = 0;
  const ticker = setInterval(() => ticks++, 10);
  // Repeated, so that a cancel that comes before the wait has begun cannot leave it waiting.
  const cancels = [];
  const canceller = setInterval(() => cancels.push(connection.cancel()), 300);
  try {
    await assert.rejects(pending, noReply(qov.NoReplyReason.CANCELLED, 'cancelled'));
  } finally {
    clearInterval(canceller);
    clearInterval(ticker);
    await Promise.all(cancels);  // one still on its way would end the next test's wait
  }
  assert.ok(Date.now() - started < 10000);
  assert.ok(ticks > 5, `the event loop ran ${ticks} times during the wait`);
});

test('close during the wait ends the transaction', async (t) => {
  await terminal(t, 'never\n');
  const connection = new qov.IpConnection(LOCAL, KEY);
  const started = Date.now();
  const pending = connection.transact('data', 60000);
  setTimeout(() => connection.close(), 300);
  await assert.rejects(pending, noReply(qov.NoReplyReason.CANCELLED, 'cancelled'));
  assert.ok(Date.now() - started < 10000);
  assert.equal(connection.isOpen, false);
});

test('no terminal is a connection error', async (t) => {
  await assert.rejects(connect(t).transact('x', 3000), (e) =>
    e instanceof qov.QovError && e.code === 4 && e.message.startsWith('Connection error.'));
});

test('argument errors carry the library\'s code', async (t) => {
  assert.throws(() => new qov.IpConnection('', KEY), (e) => e.code === -10001);
  const connection = connect(t);
  await assert.rejects(connection.transact('data', 0), (e) =>
    e.message === 'The data or timeout has invalid value');
  // Past 32 bits a time-out would wrap around to another one.
  await assert.rejects(connection.transact('data', 2 ** 32 + 5), RangeError);
});

test('one connection per transport per process', async () => {
  const first = new qov.IpConnection(LOCAL, KEY);
  assert.throws(() => new qov.IpConnection(LOCAL, KEY), /already open/);
  first.close();
  first.close();
  assert.equal(first.isOpen, false);
  await assert.rejects(first.transact('data', 3000), /closed/);
  const second = new qov.IpConnection(LOCAL, KEY);
  assert.equal(second.isOpen, true);
  second.close();
});

test('logs to hourly files', async (t) => {
  await terminal(t, 'ok\n');
  const logs = fs.mkdtempSync(path.join(os.tmpdir(), 'logs-'));
  t.after(() => fs.rmSync(logs, { recursive: true, force: true }));
  const directory = path.join(logs, 'a', 'b');
  const connection = connect(t);
  connection.setLogDirectory(directory);
  assert.equal(await connection.transact('data', 3000), 'OK');
  const names = fs.readdirSync(directory);
  assert.equal(names.length, 1);
  assert.match(names[0], /^QOV-POS-LOG-/);
});

test('the library is found by its SONAME, else by its link name, on the loader\'s path', () => {
  const library = process.env.QOV_POS_SDK_LIBRARY;
  const dir = path.dirname(library);
  const expected = fs.existsSync(path.join(dir, qov.SONAME)) ? qov.SONAME : qov.LINK_NAME;
  const env = { ...process.env, LD_LIBRARY_PATH: dir };
  delete env.QOV_POS_SDK_LIBRARY;
  const script = `console.log(require(${JSON.stringify(path.join(__dirname, '..'))}).Library.default().path)`;
  const found = execFileSync(process.execPath, ['-e', script], { env, encoding: 'utf8', timeout: 10000 });
  assert.equal(found.trim(), expected);
  // A path given by the host is the same library as the one the environment names.
  const connection = new qov.IpConnection(LOCAL, KEY, { library });
  connection.close();
  assert.equal(connection.lib, qov.Library.default());
});
